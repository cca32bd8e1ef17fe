/*
 * Chooses the SSH client at run time: the one made by the module or, when that gives null, a
 * substitute that carries the reason and throws it from connect() and exec(). Callers therefore
 * get a client either way.
 */
#include "host/ssh_client.h"

#include "modules.h"

namespace pelk {

namespace {

// In place of the module's client when the module is missing: every connection fails.
class MissingSshClient final : public SshClient {
 public:
  explicit MissingSshClient(QString why) : _why(std::move(why)) {}
  QCoro::Task<void> connect(QString, int, QString, std::function<QString()>, SshHostKeyCheck) override {
    throw SshError(SshError::Kind::other, _why);
    // Never reached, but it makes this a coroutine, so the error surfaces where the task is
    // awaited.
    co_return;
  }
  QCoro::Task<SshExec*> exec(QString) override {
    throw SshError(SshError::Kind::other, _why);
    co_return nullptr;
  }
  QCoro::Task<void> close() override { co_return; }

 private:
  QString _why;
};

}  // namespace

std::unique_ptr<SshClient> makeLibsshClient() {
  QString missing;
  if (SshClient* client = modules::make<SshClient>(QStringLiteral("pelk_ssh"), "pelk_ssh_client", &missing)) {
    return std::unique_ptr<SshClient>(client);
  }
  return std::make_unique<MissingSshClient>(missing);
}

QByteArray sshFingerprint(const QByteArray& sha256) {
  // A 32-byte digest gives 43 characters once the padding is dropped.
  return "SHA256:" + sha256.toBase64(QByteArray::OmitTrailingEquals);
}

}  // namespace pelk
