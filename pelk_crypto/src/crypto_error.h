#pragma once
#include <QString>

#include "errors.h"

namespace pelk {

// Every cryptographic and binary-format failure the user can be shown. The texts are fixed;
// callers that must tell one failure from another compare fault(), never the text.
enum class CryptoFault {
  DamagedData,                // "Повреждённые данные"
  DecryptFailed,              // "Не расшифровывается: другой ключ или данные повреждены"
  X25519KeyLength,            // "Открытый ключ X25519 — 32 байта"
  InvalidPublicKey,           // "Недопустимый открытый ключ"
  DamagedIdentity,            // "Повреждённый ключ личности"
  PeerSignatureMismatch,      // "Подпись ключа собеседника не сходится — сервер мог его подменить"
  DamagedMessage,             // "Повреждённое сообщение"
  TooManySkipped,             // "Слишком много пропущенных сообщений"
  NotSessionMessage,          // "Это не сообщение сеанса Pelk или версия новее приложения"
  UnknownSessionMessageType,  // "Неизвестный вид сообщения сеанса"
  NoSession,                  // "Нет сеанса с этим устройством"
  SignedPreKeyReplaced,       // "Подписанный ключ этого устройства уже заменён"
  OneTimePreKeySpent,         // "Одноразовый ключ уже истрачен"
  DamagedOrNewerMessage,      // "Повреждённое сообщение или версия новее приложения"
  DamagedHistoryRecord,       // "Повреждённая запись истории"
  DamagedMessageKey,          // "Повреждённый ключ сообщения"
  MediaDamagedOrNewer,        // "Файл повреждён или создан более новой версией Pelk"
  MediaDamaged,               // "Файл повреждён"
  MediaTruncated,             // "Файл обрезан"
  MediaChangedWhileReading,   // "Файл изменился во время чтения"
  MediaBadFormat,             // "Неверный формат файла"
  MediaSizeMismatch,          // "Размер файла не совпал"
  VaultDamaged,               // "Сейф повреждён"
  VaultOldKind,               // "Сейф старого образца — его нужно создать заново"
  DamagedReaction,            // "Повреждённая реакция"
  KeyForOtherMessage,         // "Ключ пришёл не к этому сообщению"
  DamagedMediaCopy,           // "Повреждённая копия файла"
  LocalCopyUnavailable,       // "Локальная копия недоступна"
  VideoBadFormat,             // "Неверный формат видео"
};

// The Russian sentence of a fault.
QString cryptoFaultText(CryptoFault fault);

// The one error of cryptographic and binary-format failures: one fixed Russian sentence.
class PelkCryptoException : public PelkError {
 public:
  explicit PelkCryptoException(CryptoFault fault) : PelkError(cryptoFaultText(fault)), _fault(fault) {}
  CryptoFault fault() const noexcept { return _fault; }

 private:
  CryptoFault _fault;
};

}  // namespace pelk
