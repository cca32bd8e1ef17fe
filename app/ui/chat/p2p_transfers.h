#pragma once
#include <QObject>
#include <QString>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "state/chat_message.h"
#include "state/message_content.h"

namespace pelk {

// The transfer engine as the screens see it: start-up adapts the engine of app/p2p, which sits
// below nothing the interface may include.
class P2pTransfers : public QObject {
  Q_OBJECT
 public:
  enum class Status { idle, connecting, waiting, receiving, paused, done, failed };
  struct Download {
    Status status = Status::idle;
    qint64 received = 0;
    qint64 wireBytes = 0;
    qint64 savedBytes = 0;
    double speed = 0;  // bytes per second
    std::optional<QString> message;
    std::optional<QString> savedPath;
    bool lan = false;
    std::optional<qint64> eta;  // whole seconds left
  };
  struct Upload {
    qint64 offset = 0;
    qint64 size = 0;
    qint64 wireBytes = 0;
    qint64 savedBytes = 0;
  };

  using QObject::QObject;

  // The download of the file the message offers (its chat, sender and device with the file's
  // id name it: another member's file of the same id is another download).
  virtual Download stateOf(const ChatMessage& message) = 0;
  // Starts or resumes the download of the message's file; a finished one opens its saved copy
  // when openExisting is set.
  virtual QCoro::Task<void> startDownload(ChatMessagePtr message, bool openExisting = true) = 0;
  virtual QCoro::Task<void> pause(ChatMessagePtr message) = 0;
  virtual QCoro::Task<void> cancel(ChatMessagePtr message) = 0;
  virtual bool sharing(const QString& id) const = 0;
  virtual std::vector<Upload> uploads(const QString& id) const = 0;
  virtual QCoro::Task<void> stopSharing(QString id) = 0;
  // Picks a file and offers it in the chat; false when nothing was picked.
  virtual QCoro::Task<bool> shareFile(qint64 chat, std::optional<qint64> replyTo) = 0;
  // The user's own file that this computer offered under an earlier sign-in (a device no peer
  // can reach any more): still here to share again, or not.
  enum class Earlier { none, here, gone };
  virtual Earlier earlierShare(const ChatMessage&) const { return Earlier::none; }
  // Offers the file of such a message again from this device, in a new message.
  virtual QCoro::Task<void> shareAgain(ChatMessagePtr) { co_return; }

 signals:
  void changed();
};

}  // namespace pelk
