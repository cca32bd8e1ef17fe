#pragma once
#include <QObject>
#include <QStringList>

#include "platform/native_channel.h"

namespace pelk {

// The "pelk/share" channel: "pending" answers one queued share not yet acknowledged (or
// null) as {"id", "error", "files": [{"name", "path"}], "text"}; "ack" {"id"} removes it.
class ShareChannel : public QObject, public NativeChannel {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  // Shares were handed over by another copy of the program: a return to the foreground.
  void handedOver();
  // Another copy started on this profile asks this one to come forward, with the activation
  // token its desktop gave it (empty when none, or when what came was no token).
  void raiseAsked(const QString& activationToken);
};

// The queue in the profile folder: one record per share, written atomically and named so
// that the oldest comes first. A record names the shared files where they are; nothing is
// copied. A record that cannot be read, or whose files are gone, is answered with "error",
// so it never blocks the queue.
class ShareQueue final : public ShareChannel {
  Q_OBJECT
 public:
  // `dir` is made (private) when missing.
  explicit ShareQueue(QString dir, QObject* parent = nullptr);

  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override;

  // Queues a share of local files (absolute paths) and a text; false when the record could
  // not be written. Nothing is queued for neither files nor text.
  bool enqueue(const QStringList& paths, const QString& text = {});
  // Queues and announces a hand-over (the session bus service calls this).
  bool handOver(const QStringList& paths);
  const QString& dir() const { return _dir; }
  // The ids of the queued records, oldest first.
  QStringList ids() const;

  // The profile's queue folder.
  static QString folderIn(const QString& profileDir);

 private:
  QVariant pending() const;
  QString _dir;
  quint32 _serial = 0;
};

// The local files among a program's arguments, as absolute paths (file: URLs included,
// relative paths resolved against `cwd`).
QStringList shareArguments(const QStringList& args, const QString& cwd);

// The session bus name of the copy that holds a profile folder.
QString shareBusName(const QString& profileDir);

// Serves the hand-over under `busName` on the session bus: shared files, and the request of
// a later copy to come forward; false when the bus or the name is not available (another
// process owns it, or there is no session bus).
bool serveShareHandover(ShareQueue& queue, const QString& busName);
// Hands paths to the copy that serves `busName`; false when nobody answers.
QCoro::Task<bool> handOverShare(QString busName, QStringList paths);
// Asks the copy that serves `busName` to bring its window forward, passing this process's
// activation token (XDG_ACTIVATION_TOKEN) so that the desktop lets it; false when nobody
// answers.
QCoro::Task<bool> raiseRunningCopy(QString busName);
// How long a later copy waits for the running one to answer.
inline constexpr int kHandOverAnswerMs = 5000;

}  // namespace pelk
