// The SSH client over libssh (the program's module pelk_ssh) in its non-blocking mode, driven from the interface thread:
// each step is retried on a short timer until libssh stops answering "again".
#include <QPointer>
#include <QTimer>
#include <functional>
#include <algorithm>
#include <chrono>

#include <libssh/libssh.h>
#include <qcoro/qcorotimer.h>

#include "host/ssh_client.h"

namespace pelk {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(15);

// Gives the event loop a turn between two tries of a libssh call; the timer lives in the
// coroutine's frame until it fires.
QCoro::Task<void> pause() {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(kPoll);
  co_await timer;
}

QString errorOf(ssh_session session) { return QString::fromUtf8(ssh_get_error(session)); }

// Runs one open channel by polling. It owns the channel and frees it in close(), but only borrows
// the session, which must outlive it.
class LibsshExec : public SshExec {
 public:
  LibsshExec(ssh_session session, ssh_channel channel) : _session(session), _channel(channel) {
    _pump.setInterval(kPoll);
    QObject::connect(&_pump, &QTimer::timeout, this, [this] { pump(); });
    _pump.start();
  }
  ~LibsshExec() override { close(); }

  std::shared_ptr<SharedResult<std::optional<int>>> exitStatus() override { return _status; }
  std::optional<int> lastExitStatus() const override { return _last; }
  // Only queues the bytes; pump() sends them on a later tick, so the caller is not held up by a
  // slow host.
  void write(const QByteArray& bytes) override { _input += bytes; }
  void closeInput() override { _closeInput = true; }
  // May be called again, as the destructor does: the cleared channel pointer ends the second call
  // early. Waiters on the exit status get the last one received, or nothing.
  void close() override {
    _pump.stop();
    if (!_channel) return;
    ssh_channel_close(_channel);
    ssh_channel_free(_channel);
    _channel = nullptr;
    _status->setValue(_last);
  }

 private:
  // One tick: send queued input, then its end, read both outputs, and last look at the exit status
  // and the channel's state. Reading before the closed check lets output that has already arrived
  // go out ahead of ended().
  void pump() {
    if (!_channel) return;
    while (!_input.isEmpty()) {
      // At most 32768 bytes go into one call, and libssh may take fewer. With 40000 queued and
      // 32768 taken, 7232 stay for the next round; a result of zero or "again" leaves the rest for
      // the next tick.
      const int n = ssh_channel_write(_channel, _input.constData(), uint32_t(std::min<qsizetype>(_input.size(), 32768)));
      if (n == SSH_ERROR) {
        _input.clear();
        break;
      }
      if (n <= 0) break;
      _input.remove(0, n);
    }
    // The end of input waits for an empty queue, or the command would see its input cut short. The
    // flag makes it go out once.
    if (_input.isEmpty() && _closeInput && !_eofSent) {
      _eofSent = true;
      ssh_channel_send_eof(_channel);
    }
    for (int stream : {int(stdoutStream), int(stderrStream)}) {
      bool& done = stream == stdoutStream ? _outEnded : _errEnded;
      if (done) continue;
      char buffer[16384];
      for (;;) {
        // Up to 16384 bytes are taken at a time, until nothing more is waiting on this stream.
        const int n = ssh_channel_read_nonblocking(_channel, buffer, sizeof buffer, stream == stderrStream);
        if (n > 0) {
          emit output(stream, QByteArray(buffer, n));
          continue;
        }
        if (n == SSH_ERROR) {
          done = true;
          emit failed(stream, errorOf(_session));
          emit ended(stream);
        } else if (ssh_channel_is_eof(_channel) && ssh_channel_poll(_channel, stream == stderrStream) <= 0) {
          done = true;
          emit ended(stream);
        }
        break;
      }
    }
    // The status is negative until the host has sent one, so a later tick picks it up.
    const int status = ssh_channel_get_exit_status(_channel);
    if (status >= 0) _last = status;
    if (_last && !_status->done()) _status->setValue(_last);
    // A closed channel or a lost connection ends the streams that have not ended yet. The flags
    // keep ended() to one signal per stream, and the status resolves empty if none ever came.
    if (ssh_channel_is_closed(_channel) || !ssh_is_connected(_session)) {
      if (!_outEnded) emit ended(stdoutStream);
      if (!_errEnded) emit ended(stderrStream);
      _outEnded = _errEnded = true;
      _pump.stop();
      _status->setValue(_last);
    }
  }

  ssh_session _session;
  ssh_channel _channel;
  QTimer _pump;
  QByteArray _input;
  bool _closeInput = false, _eofSent = false, _outEnded = false, _errEnded = false;
  std::optional<int> _last;
  std::shared_ptr<SharedResult<std::optional<int>>> _status = SharedResult<std::optional<int>>::make();
};

class LibsshClient : public SshClient {
 public:
  LibsshClient() : _session(ssh_new()) {}
  ~LibsshClient() override {
    // The command closes its channel first, while the session it belongs to still exists.
    _exec.reset();
    if (_session) {
      ssh_disconnect(_session);
      ssh_free(_session);
    }
  }

  // The order carries the guarantee: connect, hash the host key, ask about it, and only after a
  // yes call password() and log in. A no throws before the password is fetched.
  QCoro::Task<void> connect(QString host, int port, QString user, std::function<QString()> password,
                            SshHostKeyCheck hostKey) override {
    if (!_session) throw SshError(SshError::Kind::other, QStringLiteral("libssh"));
    const QByteArray hostBytes = host.toUtf8(), userBytes = user.toUtf8();
    unsigned int portValue = unsigned(port);
    ssh_options_set(_session, SSH_OPTIONS_HOST, hostBytes.constData());
    ssh_options_set(_session, SSH_OPTIONS_PORT, &portValue);
    ssh_options_set(_session, SSH_OPTIONS_USER, userBytes.constData());
    // Only what the caller gives: no config files, no agent, no known-hosts files.
    bool no = false;
    ssh_options_set(_session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // From here on libssh calls return "again" instead of blocking, which is why they are repeated
    // in loops with a pause.
    ssh_set_blocking(_session, 0);
    for (;;) {
      const int rc = ssh_connect(_session);
      if (rc == SSH_OK) break;
      if (rc == SSH_ERROR) throw failure(SshError::Kind::handshake);
      auto waiting = pause();
      co_await waiting;
    }
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(_session, &key) != SSH_OK) throw failure(SshError::Kind::handshake);
    unsigned char* hash = nullptr;
    size_t length = 0;
    const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
    const QString type = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(key)));
    ssh_key_free(key);
    if (hashed != 0) throw failure(SshError::Kind::handshake);
    // Copies the digest, so libssh's own buffer can be released before the question is awaited.
    const QByteArray digest(reinterpret_cast<const char*>(hash), qsizetype(length));
    ssh_clean_pubkey_hash(&hash);
    auto asking = hostKey(type, sshFingerprint(digest));
    const bool accepted = co_await asking;
    if (!accepted) throw SshError(SshError::Kind::hostKey, QStringLiteral("host key not accepted"));

    QByteArray secret = password().toUtf8();
    int rc = SSH_AUTH_AGAIN;
    for (;;) {
      rc = ssh_userauth_password(_session, nullptr, secret.constData());
      if (rc != SSH_AUTH_AGAIN) break;
      auto waiting = pause();
      co_await waiting;
    }
    // Overwrites this UTF-8 copy of the password before the result is judged, so both throws below
    // come after it.
    secret.fill('\0');
    // An error here means that the exchange itself broke; an answer other than success, such as a
    // denial, is reported as a failed login.
    if (rc == SSH_AUTH_ERROR) throw failure(SshError::Kind::socket);
    if (rc != SSH_AUTH_SUCCESS) throw SshError(SshError::Kind::auth, errorOf(_session));
  }

  // Repeats a non-blocking channel step until it is done; a failed step frees the channel.
  QCoro::Task<void> untilDone(ssh_channel channel, std::function<int()> step) {
    for (;;) {
      const int rc = step();
      if (rc == SSH_OK) co_return;
      if (rc == SSH_ERROR) {
        ssh_channel_free(channel);
        throw failure(SshError::Kind::other);
      }
      auto waiting = pause();
      co_await waiting;
    }
  }

  QCoro::Task<SshExec*> exec(QString command) override {
    ssh_channel channel = ssh_channel_new(_session);
    if (!channel) throw failure(SshError::Kind::other);
    // On failure untilDone() has already freed the channel, so exec() must not free it again.
    auto opening = untilDone(channel, [channel] { return ssh_channel_open_session(channel); });
    co_await opening;
    const QByteArray line = command.toUtf8();
    // The step refers to line, which stays alive in this coroutine's frame while the request is
    // retried.
    auto requesting = untilDone(channel, [channel, &line] { return ssh_channel_request_exec(channel, line.constData()); });
    co_await requesting;
    // The channel now belongs to the new object. A command from an earlier call is destroyed here,
    // so the returned pointer is good only until the next exec() or the client's end.
    _exec = std::make_unique<LibsshExec>(_session, channel);
    co_return _exec.get();
  }

  QCoro::Task<void> close() override {
    if (_exec) _exec->close();
    if (_session) ssh_disconnect(_session);
    co_return;
  }

 private:
  SshError failure(SshError::Kind kind) const { return SshError(kind, errorOf(_session)); }

  ssh_session _session;
  std::unique_ptr<LibsshExec> _exec;
};

}  // namespace

}  // namespace pelk

// The program's module pelk_ssh: a new client, which the caller owns.
extern "C" Q_DECL_EXPORT pelk::SshClient* pelk_ssh_client() { return new pelk::LibsshClient(); }
