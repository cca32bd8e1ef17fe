/*
 * Maps each fault code to the fixed Russian sentence shown to the user. PelkCryptoException calls
 * this while constructing its base class, so the sentence is settled at the moment of the throw
 * and the code travels beside it for callers that need to branch. The function keeps no state and
 * returns a sentence for any value it is given.
 */
#include "crypto_error.h"

namespace pelk {

QString cryptoFaultText(CryptoFault fault) {
  // There is no default label, so a compiler that checks enum switches can warn when a new
  // enumerator has no sentence here.
  switch (fault) {
    case CryptoFault::DamagedData: return QStringLiteral("Повреждённые данные");
    case CryptoFault::DecryptFailed: return QStringLiteral("Не расшифровывается: другой ключ или данные повреждены");
    case CryptoFault::X25519KeyLength: return QStringLiteral("Открытый ключ X25519 — 32 байта");
    case CryptoFault::InvalidPublicKey: return QStringLiteral("Недопустимый открытый ключ");
    case CryptoFault::DamagedIdentity: return QStringLiteral("Повреждённый ключ личности");
    // The wording tells the user that the server may have substituted the key, which a plain
    // damage message would hide.
    case CryptoFault::PeerSignatureMismatch:
      return QStringLiteral("Подпись ключа собеседника не сходится — сервер мог его подменить");
    case CryptoFault::DamagedMessage: return QStringLiteral("Повреждённое сообщение");
    case CryptoFault::TooManySkipped: return QStringLiteral("Слишком много пропущенных сообщений");
    case CryptoFault::NotSessionMessage:
      return QStringLiteral("Это не сообщение сеанса Pelk или версия новее приложения");
    case CryptoFault::UnknownSessionMessageType: return QStringLiteral("Неизвестный вид сообщения сеанса");
    case CryptoFault::NoSession: return QStringLiteral("Нет сеанса с этим устройством");
    case CryptoFault::SignedPreKeyReplaced: return QStringLiteral("Подписанный ключ этого устройства уже заменён");
    case CryptoFault::OneTimePreKeySpent: return QStringLiteral("Одноразовый ключ уже истрачен");
    case CryptoFault::DamagedOrNewerMessage:
      return QStringLiteral("Повреждённое сообщение или версия новее приложения");
    case CryptoFault::DamagedHistoryRecord: return QStringLiteral("Повреждённая запись истории");
    case CryptoFault::DamagedMessageKey: return QStringLiteral("Повреждённый ключ сообщения");
    // Kept apart from MediaDamaged: this sentence also allows for a file made by a newer version,
    // where updating may help.
    case CryptoFault::MediaDamagedOrNewer:
      return QStringLiteral("Файл повреждён или создан более новой версией Pelk");
    case CryptoFault::MediaDamaged: return QStringLiteral("Файл повреждён");
    case CryptoFault::MediaTruncated: return QStringLiteral("Файл обрезан");
    case CryptoFault::MediaChangedWhileReading: return QStringLiteral("Файл изменился во время чтения");
    case CryptoFault::MediaBadFormat: return QStringLiteral("Неверный формат файла");
    case CryptoFault::MediaSizeMismatch: return QStringLiteral("Размер файла не совпал");
    case CryptoFault::VaultDamaged: return QStringLiteral("Сейф повреждён");
    case CryptoFault::VaultOldKind: return QStringLiteral("Сейф старого образца — его нужно создать заново");
    case CryptoFault::DamagedReaction: return QStringLiteral("Повреждённая реакция");
    case CryptoFault::KeyForOtherMessage: return QStringLiteral("Ключ пришёл не к этому сообщению");
    case CryptoFault::DamagedMediaCopy: return QStringLiteral("Повреждённая копия файла");
    case CryptoFault::LocalCopyUnavailable: return QStringLiteral("Локальная копия недоступна");
    case CryptoFault::VideoBadFormat: return QStringLiteral("Неверный формат видео");
  }
  // Reached only by a value outside the enumerators, such as a cast integer. It repeats the
  // DamagedData sentence, so the text alone does not tell the two apart.
  return QStringLiteral("Повреждённые данные");
}

}  // namespace pelk
