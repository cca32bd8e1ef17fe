#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "errors.h"

namespace pelk {

// A failure of an SSH connection, by what went wrong.
class SshError : public PelkError {
 public:
  enum class Kind { hostKey, auth, timeout, handshake, socket, other };
  SshError(Kind kind, QString message) : PelkError(std::move(message)), _kind(kind) {}
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

// A command running on the host: its two output streams as signals, its standard input
// and its exit status.
class SshExec : public QObject {
  Q_OBJECT
 public:
  enum Stream { stdoutStream = 1, stderrStream = 2 };

  // Resolves with the exit status, or nothing when the command ended on a signal or the
  // channel closed without one.
  virtual std::shared_ptr<SharedResult<std::optional<int>>> exitStatus() = 0;
  // The last exit status the channel received, if any.
  virtual std::optional<int> lastExitStatus() const = 0;
  // Queues bytes for the command's standard input; closeInput() sends its end after them.
  virtual void write(const QByteArray& bytes) = 0;
  virtual void closeInput() = 0;
  virtual void close() = 0;

 signals:
  void output(int stream, const QByteArray& bytes);
  void failed(int stream, const QString& error);
  void ended(int stream);
};

// Answers whether to trust the host key: its type name and its "SHA256:..." fingerprint.
using SshHostKeyCheck = std::function<QCoro::Task<bool>(const QString& keyType, const QByteArray& fingerprint)>;

// An SSH client with password login; one connection per object.
class SshClient {
 public:
  virtual ~SshClient() = default;
  // Connects, shows the host key to hostKey (a no fails with Kind::hostKey) and logs in.
  virtual QCoro::Task<void> connect(QString host, int port, QString user, std::function<QString()> password,
                                    SshHostKeyCheck hostKey) = 0;
  // Starts command on the host.
  virtual QCoro::Task<SshExec*> exec(QString command) = 0;
  virtual QCoro::Task<void> close() = 0;
};

using SshClientFactory = std::function<std::unique_ptr<SshClient>()>;

// The client over libssh, from the module pelk_ssh (libssh is not linked). Without the module
// the client fails to connect with SshError::Kind::other.
std::unique_ptr<SshClient> makeLibsshClient();

// "SHA256:" + base64 of the digest without padding, as the host-key check is given it.
QByteArray sshFingerprint(const QByteArray& sha256);

}  // namespace pelk
