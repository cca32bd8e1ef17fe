#include "server_listener.h"

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "server_limits.h"

namespace pelk::testserver {

namespace {
class Intake;
}

// Counts shared by the listener and its connections; a connection may outlive the listener.
struct Listener::State {
  int open = 0;
  QHash<QString, int> perAddress;
  qint64 buffered = 0;
  QHash<QString, qint64> bufferedOf;  // by client address, real ones only
  qint64 bufferedPeak = 0;
  // Requests whose bytes are coming, oldest first.
  qint64 nextRequest = 0;
  std::map<qint64, Intake*> coming;

  // Takes the cost of bytes that came from the address, unless it would pass the bound of
  // the whole server or the address's share.
  enum class Taken { yes, pastAll, pastShare };
  Taken take(const Limits& limits, const QString& address, qint64 cost) {
    if (realAddress(address) && bufferedOf.value(address) + cost > limits.bufferedPerAddress) return Taken::pastShare;
    if (buffered + cost > limits.bufferedBytes) return Taken::pastAll;
    add(address, cost);
    return Taken::yes;
  }
  void add(const QString& address, qint64 cost) {
    if (realAddress(address)) bufferedOf[address] += cost;
    buffered += cost;
    bufferedPeak = std::max(bufferedPeak, buffered);
  }
  void give(const QString& address, qint64 cost) {
    if (cost == 0) return;
    buffered -= cost;
    auto it = bufferedOf.find(address);
    if (it != bufferedOf.end() && (*it -= cost) <= 0) bufferedOf.erase(it);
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
QByteArray tooLargeAnswer() {
  return errorAnswer("413 Payload Too Large", "too_large", QStringLiteral("Запрос слишком большой"));
}

// The body length a head announces: nullopt when it announces none, -1 when the length is
// not one plain decimal number given once.
std::optional<qint64> announcedLength(const QByteArray& lowerHead) {
  std::optional<qint64> length;
  for (const QByteArray& line : lowerHead.split('\n')) {
    if (!line.startsWith("content-length:")) continue;
    if (length) return -1;
    const QByteArray value = line.mid(15).trimmed();
    const bool digits = !value.isEmpty() && value.size() <= 18 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return -1;
    length = value.toLongLong();
  }
  return length;
}

// Answers busy on a copy of the socket's connection and reads what the client still sends
// of its body (`left` bytes, or none) to drop it, so that the client reads the answer; the
// socket itself is closed now. The copy counts as a connection, and goes once the body
// came or when it comes slower than the floor.
void drain(QTcpSocket* socket, qint64 left, const std::shared_ptr<Listener::State>& state, const Limits& limits) {
  const int copy = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  QObject* parent = socket->parent();
  socket->abort();
  if (copy < 0) return;
  auto* drainer = new QTcpSocket(parent);
  if (!drainer->setSocketDescriptor(copy)) {
    ::close(copy);
    delete drainer;
    return;
  }
  ++state->open;
  auto* window = new QTimer(drainer);
  auto seen = std::make_shared<qint64>(0);
  auto inWindow = std::make_shared<qint64>(0);
  QObject::connect(drainer, &QTcpSocket::readyRead, drainer, [drainer, seen, inWindow, left] {
    const qint64 n = drainer->readAll().size();
    *seen += n;
    *inWindow += n;
    if (*seen >= left) drainer->disconnectFromHost();
  });
  QObject::connect(window, &QTimer::timeout, drainer, [drainer, inWindow, floor = limits.bodyFloorBytes] {
    if (std::exchange(*inWindow, 0) < floor) drainer->abort();
  });
  QObject::connect(drainer, &QTcpSocket::disconnected, drainer, [drainer, state] {
    --state->open;
    drainer->deleteLater();
  });
  window->start(int(std::min<qint64>(std::max<qint64>(limits.bodyWindowMs, 1), INT_MAX)));
  drainer->write(busyAnswer());
  if (left <= 0) drainer->disconnectFromHost();
}

// What one connection's current request has brought so far, and how long it takes. Its
// slot runs before the HTTP server's, which reads everything that came.
class Intake : public QObject {
 public:
  Intake(QTcpSocket* socket, Listener::Cap cap, std::shared_ptr<Listener::State> state, const Limits& limits,
         QString address)
      : QObject(socket),
        _socket(socket),
        _cap(std::move(cap)),
        _state(std::move(state)),
        _limits(limits),
        _address(std::move(address)) {
    setObjectName(kName);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] { onTimer(); });
    _connection = connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    // A closed connection holds nothing from now on.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
      _timer.stop();
      leave();
      release();
    });
    begin(Phase::head, _limits.headMs);
  }
  ~Intake() override {
    leave();
    release();
  }

  void dispatched() {
    leave();
    _phase = Phase::routed;
    _timer.stop();
  }
  void answered() {
    leave();
    release();
    _seen = 0;
    _head.clear();
    _limit = -1;
    _end = 0;
    begin(Phase::idle, _limits.idleMs);
  }

 private:
  enum class Phase { head, body, routed, idle };

  void begin(Phase phase, qint64 ms) {
    _phase = phase;
    _windowBytes = 0;
    if (ms > 0) _timer.start(int(std::min<qint64>(ms, INT_MAX)));
    else _timer.stop();
  }

  void release() {
    _state->give(_address, _held);
    _held = 0;
  }

  // Among the requests whose bytes are coming while their route has not run.
  void join() {
    if (_order < 0) _state->coming.emplace(_order = _state->nextRequest++, this);
  }
  void leave() {
    if (_order >= 0) _state->coming.erase(std::exchange(_order, -1));
  }

  // Bytes of the size of cost came and the bounds have no room for them: the newest
  // request whose bytes are coming is refused, so that the older ones can end. A request
  // past its address's share is refused itself.
  void overflow(Listener::State::Taken taken, qint64 cost) {
    Intake* newest = _state->coming.empty() ? this : _state->coming.rbegin()->second;
    if (taken == Listener::State::Taken::pastShare || newest == this || _order < 0 || newest->_order < _order)
      return drop();
    newest->drop();
    if (_state->take(_limits, _address, cost) == Listener::State::Taken::yes) _held += cost;
    else overflow(Listener::State::Taken::pastAll, cost);
  }

  // The head took too long, the body came slower than the floor, or the connection stayed
  // quiet too long: it goes, with what it held.
  void onTimer() {
    if (_phase == Phase::body && _windowBytes >= _limits.bodyFloorBytes) return begin(Phase::body, _limits.bodyWindowMs);
    if (_phase == Phase::routed) return;
    if (_phase == Phase::idle) return _socket->disconnectFromHost();
    _socket->abort();
  }

  void onReadyRead() {
    const qint64 available = _socket->bytesAvailable();
    _seen += available;
    _windowBytes += available;
    if (_phase == Phase::idle) begin(Phase::head, _limits.headMs);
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
        // A realtime channel takes the connection over with its own frame caps; its
        // upgrade still has the head's time until the server takes it.
        if (end >= 0 && lower.contains("\r\nupgrade: websocket")) {
          disconnect(_connection);
          release();
          return;
        }
        _limit = _cap(_head) + kHeadBytes;
        const std::optional<qint64> length = end >= 0 ? announcedLength(lower) : std::nullopt;
        if (length && *length < 0) {
          return stop(errorAnswer("400 Bad Request", "bad_request", QStringLiteral("Неверная длина тела запроса")), 0);
        }
        if (length) {
          _end = end + 4 + *length;
          if (*length > _limit - kHeadBytes) return stop(tooLargeAnswer(), _end);
        }
        if (_phase == Phase::head) begin(Phase::body, _limits.bodyWindowMs);
        join();
      }
    }
    // More than the cap without an announced length: no answer can wait for its end.
    if (_seen > (_limit < 0 ? kHeadBytes : _limit)) return stop(tooLargeAnswer(), 0);
    // What came is counted at its cost while the HTTP server holds it.
    const qint64 cost = available * Limits::kByteCost;
    if (const auto taken = _state->take(_limits, _address, cost); taken != Listener::State::Taken::yes)
      return overflow(taken, cost);
    _held += cost;
  }

  // Refuses the request with the answer, once the bytes up to `until` have come. What the
  // HTTP server took of it stays counted until the connection goes.
  void stop(const QByteArray& answer, qint64 until) {
    leave();
    _answer = answer;
    _discardUntil = until;
    if (_phase == Phase::head) begin(Phase::body, _limits.bodyWindowMs);
    discard();
    if (_seen >= _discardUntil) refuse();
  }

  // Drops what came. The HTTP server reads a request inside a transaction of the socket,
  // which would keep every byte read since; a refused request's connection ends anyway.
  void discard() {
    if (_socket->isTransactionStarted()) _socket->commitTransaction();
    _socket->readAll();
  }

  // Refuses the request busy. Its connection goes over to a drainer at once, so that the
  // HTTP server's socket, and the request bytes it holds, go now.
  void drop() {
    leave();
    release();
    _answered = true;
    drain(_socket, _end > 0 ? _end - _seen : 0, _state, _limits);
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
  const Limits& _limits;
  QString _address;
  QMetaObject::Connection _connection;
  QTimer _timer;
  Phase _phase = Phase::head;
  qint64 _windowBytes = 0;  // bytes that came in the body's present window
  qint64 _seen = 0;
  QByteArray _head;
  qint64 _limit = -1;  // -1 until the head is read
  qint64 _end = 0;     // where the announced body ends, 0 when none was announced
  qint64 _held = 0;    // cost of the bytes of this request the HTTP server holds
  qint64 _order = -1;  // its place among the requests whose bytes are coming, -1 when not one
  QByteArray _answer;  // the refusal, once the request is refused
  bool _answered = false;
  qint64 _discardUntil = 0;  // what the connection will have brought when the refused body ended
};

Intake* intakeOf(QTcpSocket* socket) {
  auto* intake = socket ? socket->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly) : nullptr;
  return static_cast<Intake*>(intake);
}

}  // namespace

Listener::Listener(Cap cap, const Limits& limits, QObject* parent)
    : QTcpServer(parent), _cap(std::move(cap)), _limits(limits), _state(std::make_shared<State>()) {}

Listener::~Listener() = default;

void Listener::dispatched(QTcpSocket* socket) {
  if (Intake* intake = intakeOf(socket)) intake->dispatched();
}

void Listener::answered(QTcpSocket* socket) {
  if (Intake* intake = intakeOf(socket)) intake->answered();
}

int Listener::connections() const { return _state->open; }
qint64 Listener::buffered() const { return _state->buffered; }
qint64 Listener::bufferedPeak() const { return _state->bufferedPeak; }

void Listener::incomingConnection(qintptr handle) {
  auto* socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(handle)) {
    delete socket;
    return;
  }
  const QString address = socket->peerAddress().toString();
  const bool tooMany = _state->open >= _limits.connections ||
                       (realAddress(address) && _state->perAddress.value(address) >= _limits.connectionsPerAddress);
  if (tooMany) {
    // Answered once its request came, so that the client reads the answer; never served,
    // and closed when nothing came within the head's time.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      if (socket->property("refused").toBool()) return;
      socket->setProperty("refused", true);
      socket->write(busyAnswer());
      socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (_limits.headMs > 0) QTimer::singleShot(int(_limits.headMs), socket, [socket] { socket->abort(); });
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
  new Intake(socket, _cap, _state, _limits, address);
  addPendingConnection(socket);
}

}  // namespace pelk::testserver
