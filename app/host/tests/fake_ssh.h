#pragma once
// A scripted SSH client: the host key it shows, how the login ends, what the command prints
// and how it exits. What the installer sent is recorded in Seen.
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "host/ssh_client.h"
#include "spawn.h"

namespace pelk::test {

struct SshScript {
  std::optional<SshError::Kind> connectFails;
  QString connectMessage = QStringLiteral("Connection refused");
  QList<QPair<int, QByteArray>> output;
  std::optional<int> exit = 0;              // none: the channel closes without a status
  bool hang = false;                        // the command never ends
  std::shared_ptr<Completion> gate;         // when set, the command runs once it completes
};

struct SshSeen {
  bool connected = false, asked = false, execed = false, closed = false;
  QString host, user, password, command;
  int port = 0;
  QByteArray input;
};

class FakeExec : public SshExec {
 public:
  FakeExec(const SshScript& s, SshSeen& seen) : _script(s), _seen(seen) {}
  std::shared_ptr<SharedResult<std::optional<int>>> exitStatus() override { return _status; }
  std::optional<int> lastExitStatus() const override { return _last; }
  void write(const QByteArray& bytes) override { _seen.input += bytes; }
  void closeInput() override {
    if (_script.hang) return;
    spawn(run(this, _script.gate), QStringLiteral("fake ssh"));
  }
  void close() override { _status->setValue(std::nullopt); }

 private:
  // The command runs once its input has ended (and the gate, if any, opened).
  static QCoro::Task<void> run(QPointer<FakeExec> self, std::shared_ptr<Completion> gate) {
    if (gate) {
      auto waiting = gate->wait();
      co_await waiting;
    } else {
      QTimer timer;
      timer.setSingleShot(true);
      timer.start(0);
      co_await timer;
    }
    if (!self) co_return;
    for (const auto& [stream, bytes] : self->_script.output) emit self->output(stream, bytes);
    self->_last = self->_script.exit;
    self->_status->setValue(self->_script.exit);
    emit self->ended(stdoutStream);
    emit self->ended(stderrStream);
  }

  SshScript _script;
  SshSeen& _seen;
  std::optional<int> _last;
  std::shared_ptr<SharedResult<std::optional<int>>> _status = SharedResult<std::optional<int>>::make();
};

class FakeSsh : public SshClient {
 public:
  FakeSsh(SshScript s, SshSeen& seen) : _script(std::move(s)), _seen(seen) {}
  static QByteArray fingerprint() { return sshFingerprint(QByteArray(32, '\x01')); }

  QCoro::Task<void> connect(QString host, int port, QString user, std::function<QString()> password,
                            SshHostKeyCheck hostKey) override {
    _seen.host = host;
    _seen.port = port;
    _seen.user = user;
    _seen.asked = true;
    auto asking = hostKey(QStringLiteral("ssh-ed25519"), fingerprint());
    const bool ok = co_await asking;
    if (!ok) throw SshError(SshError::Kind::hostKey, QStringLiteral("rejected"));
    if (_script.connectFails) throw SshError(*_script.connectFails, _script.connectMessage);
    _seen.password = password();
    _seen.connected = true;
  }
  QCoro::Task<SshExec*> exec(QString command) override {
    _seen.execed = true;
    _seen.command = command;
    _exec = std::make_unique<FakeExec>(_script, _seen);
    co_return _exec.get();
  }
  QCoro::Task<void> close() override {
    _seen.closed = true;
    co_return;
  }

 private:
  SshScript _script;
  SshSeen& _seen;
  std::unique_ptr<FakeExec> _exec;
};

}  // namespace pelk::test
