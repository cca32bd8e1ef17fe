#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace pelk {

// Binds bodies, history records and key payloads to one message.
struct MessageContext {
  qint64 chatId = 0;
  qint64 senderId = 0;
  QString clientId;

  // u64be(chatId), u64be(senderId), UTF-8 of clientId.
  QByteArray bytes() const;
};

// A message body sealed once under a fresh 32-byte message key: 0x01, nonce, ciphertext.
class MessageCrypto {
 public:
  MessageCrypto() = delete;
  static constexpr qsizetype kMinSize = 1 + 12 + 16;

  static QByteArray seal(QByteArrayView key, QByteArrayView plaintext, const MessageContext& context);
  // "Повреждённое сообщение или версия новее приложения" for a short or newer body.
  static QByteArray open(QByteArrayView key, QByteArrayView sealed, const MessageContext& context);
};

// The message key sealed under the account's history key: always 61 bytes.
class HistoryCrypto {
 public:
  HistoryCrypto() = delete;
  static constexpr qsizetype kSize = 61;

  static QByteArray seal(QByteArrayView historyKey, QByteArrayView messageKey, const MessageContext& context);
  // "Повреждённая запись истории" unless 61 bytes of version 1.
  static QByteArray open(QByteArrayView historyKey, QByteArrayView record, const MessageContext& context);
};

// What travels to each device: 0x01, the message key, SHA-256 of the sealed body.
struct MessageKeyPayload {
  static constexpr qsizetype kSize = 65;

  QByteArray key;         // 32 bytes
  QByteArray bodyDigest;  // 32 bytes

  QByteArray bytes() const;
  // "Повреждённый ключ сообщения" unless 65 bytes of version 1.
  static MessageKeyPayload parse(QByteArrayView bytes);
  // Whether the digest is the sealed body's; never throws.
  bool matches(QByteArrayView sealedBody) const;
};

}  // namespace pelk
