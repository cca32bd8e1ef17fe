#pragma once
#include <QByteArray>
#include <QString>

#include "json.h"

namespace pelk {

// A device-to-device signal after the end-to-end layer opened it.
struct PeerSignal {
  qint64 chat = 0;
  qint64 peer = 0;    // sender's user id
  qint64 device = 0;  // sender's device id
  Json payload = Json::object();  // without its "chat" key

  // The payload's "k", or "" when absent.
  QString kind() const;

  // The plaintext sealed for each device: the payload with "chat" set to chatId.
  static QByteArray encode(const Json& payload, qint64 chatId);
  // The payload of an opened envelope; FormatError "Сигнал из другого чата" when its
  // "chat" is not chatId.
  static Json decode(const QByteArray& bytes, qint64 chatId);
};

}  // namespace pelk
