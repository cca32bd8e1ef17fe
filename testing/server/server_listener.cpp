#include "server_listener.h"

#include <algorithm>
#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <utility>

#include "server_limits.h"

namespace pelk::testserver {

// Counts shared by the listener and its connections; a connection may outlive the listener.
struct Listener::State {
  int open = 0;
  QHash<QString, int> perAddress;
  qint64 buffered = 0;
  qint64 bufferedPeak = 0;
  qint64 bufferedMost = 0;

  bool take(qint64 bytes) {
    if (buffered + bytes > bufferedMost) return false;
    buffered += bytes;
    bufferedPeak = std::max(bufferedPeak, buffered);
    return true;
  }
};

namespace {

const QString kName = QStringLiteral("pelk.intake");

// Bytes a request's head may take beside its body.
constexpr qint64 kHeadBytes = 64 * 1024;

QByteArray errorAnswer(const QByteArray& statusLine, const QByteArray& code, const QString& message) {
  const QByteArray body = R"({"code":")" + code + R"(","message":")" + message.toUtf8() + R"(","details":null})";
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray busyAnswer() {
  return errorAnswer("503 Service Unavailable", "busy", QStringLiteral("Сервер занят, повторите позже"));
}

// What one connection's current request has brought so far. Its slot runs before the HTTP
// server's, which reads everything that came.
class Intake : public QObject {
 public:
  Intake(QTcpSocket* socket, Listener::Cap cap, std::shared_ptr<Listener::State> state)
      : QObject(socket), _socket(socket), _cap(std::move(cap)), _state(std::move(state)) {
    setObjectName(kName);
    _connection = connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
  }
  ~Intake() override { release(); }
  void answered() {
    release();
    _seen = 0;
    _head.clear();
    _limit = -1;
    _end = 0;
    _reserved = false;
  }

 private:
  void release() {
    _state->buffered -= _held;
    _held = 0;
  }

  void onReadyRead() {
    const qint64 available = _socket->bytesAvailable();
    _seen += available;
    if (!_answer.isEmpty()) {
      discard();
      // The announced body is read to its end, so that the client reads the answer.
      if (_seen >= _discardUntil) refuse();
      return;
    }
    if (_limit < 0) {
      _head += _socket->peek(std::min<qint64>(available, kHeadBytes - _head.size()));
      const qsizetype end = _head.indexOf("\r\n\r\n");
      if (end >= 0 || _head.size() >= kHeadBytes) {
        const QByteArray lower = _head.left(end).toLower();
        // A realtime channel takes the connection over with its own frame caps.
        if (end >= 0 && lower.contains("\r\nupgrade: websocket")) {
          disconnect(_connection);
          release();
          return;
        }
        _limit = _cap(_head) + kHeadBytes;
        const qsizetype at = lower.indexOf("\r\ncontent-length:");
        if (at >= 0) {
          const qsizetype eol = lower.indexOf("\r\n", at + 2);
          bool ok = false;
          const qint64 length = lower.mid(at + 17, (eol < 0 ? lower.size() : eol) - at - 17).trimmed().toLongLong(&ok);
          if (ok) _end = end + 4 + length;
          if (ok && length > _limit - kHeadBytes) {
            return stop(errorAnswer("413 Payload Too Large", "too_large", QStringLiteral("Запрос слишком большой")), _end);
          }
          // An announced body is let in whole or not at all, so what is let in can finish.
          if (ok && !_state->take(length)) return stop(busyAnswer(), _end);
          if (ok) {
            _held += length;
            _reserved = true;
          }
        }
      }
    }
    // More than the cap without an announced length: no answer can wait for its end.
    if (_seen > (_limit < 0 ? kHeadBytes : _limit))
      return stop(errorAnswer("413 Payload Too Large", "too_large", QStringLiteral("Запрос слишком большой")), 0);
    // A body of no announced length is counted as it comes.
    if (_reserved) return;
    if (!_state->take(available)) return stop(busyAnswer(), _end);
    _held += available;
  }

  // Refuses the request with the answer, once the bytes up to `until` have come. What the
  // HTTP server took of it stays counted until the connection goes.
  void stop(const QByteArray& answer, qint64 until) {
    _answer = answer;
    _discardUntil = until;
    discard();
    if (_seen >= _discardUntil) refuse();
  }

  // Drops what came. The HTTP server reads a request inside a transaction of the socket,
  // which would keep every byte read since; a refused request's connection ends anyway.
  void discard() {
    if (_socket->isTransactionStarted()) _socket->commitTransaction();
    _socket->readAll();
  }

  void refuse() {
    if (_answered) return;
    _answered = true;
    _socket->write(_answer);
    _socket->disconnectFromHost();
  }

  QTcpSocket* _socket;
  Listener::Cap _cap;
  std::shared_ptr<Listener::State> _state;
  QMetaObject::Connection _connection;
  qint64 _seen = 0;
  QByteArray _head;
  qint64 _limit = -1;  // -1 until the head is read
  qint64 _end = 0;     // where the announced body ends, 0 when none was announced
  qint64 _held = 0;    // bytes of this request the HTTP server holds or may hold
  bool _reserved = false;  // its announced body is counted already
  QByteArray _answer;  // the refusal, once the request is refused
  bool _answered = false;
  qint64 _discardUntil = 0;  // what the connection will have brought when the refused body ended
};

}  // namespace

Listener::Listener(Cap cap, const Limits& limits, QObject* parent)
    : QTcpServer(parent), _cap(std::move(cap)), _limits(limits), _state(std::make_shared<State>()) {}

Listener::~Listener() = default;

void Listener::answered(QTcpSocket* socket) {
  if (auto* intake = socket ? socket->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly) : nullptr)
    static_cast<Intake*>(intake)->answered();
}

int Listener::connections() const { return _state->open; }
qint64 Listener::bufferedPeak() const { return _state->bufferedPeak; }

void Listener::incomingConnection(qintptr handle) {
  auto* socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(handle)) {
    delete socket;
    return;
  }
  const QString address = socket->peerAddress().toString();
  _state->bufferedMost = _limits.bufferedBytes;
  const bool tooMany = _state->open >= _limits.connections ||
                       (realAddress(address) && _state->perAddress.value(address) >= _limits.connectionsPerAddress);
  if (tooMany) {
    // Answered once its request came, so that the client reads the answer; never served.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      if (socket->property("refused").toBool()) return;
      socket->setProperty("refused", true);
      socket->write(busyAnswer());
      socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    return;
  }
  ++_state->open;
  ++_state->perAddress[address];
  // Counted out once, when it closes or goes (a realtime channel takes the socket over).
  auto closed = [state = _state, address, once = std::make_shared<bool>(false)] {
    if (std::exchange(*once, true)) return;
    --state->open;
    if (--state->perAddress[address] <= 0) state->perAddress.remove(address);
  };
  connect(socket, &QTcpSocket::disconnected, closed);
  connect(socket, &QObject::destroyed, closed);
  new Intake(socket, _cap, _state);
  addPendingConnection(socket);
}

}  // namespace pelk::testserver
