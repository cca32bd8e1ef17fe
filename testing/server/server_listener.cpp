#include "server_listener.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <optional>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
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
  // Requests whose bytes are coming before their route runs, and channels with an
  // unfinished message: what holds request bytes that may be let go.
  std::set<Intake*> coming;
  // Upgraded connections whose channel is not open yet, by client address and port.
  std::map<std::pair<QString, quint16>, Intake*> upgrading;
  QElapsedTimer clock;  // for paces

  State() { clock.start(); }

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
const QString kTicket = QStringLiteral("pelk.ticket");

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

// One connection on the counts of the listener, from the moment it is counted in to the
// moment it is counted out, once, whichever way it leaves: it closes, or its socket goes.
// Being a child of the socket, it sees the socket go even when its signals were taken away
// (the HTTP server takes all of them when it hands a socket over to a realtime channel).
class Ticket : public QObject {
 public:
  Ticket(QTcpSocket* socket, std::shared_ptr<Listener::State> state, QString address)
      : QObject(socket), _socket(socket), _state(std::move(state)), _address(std::move(address)) {
    setObjectName(kTicket);
    ++_state->open;
    ++_state->perAddress[_address];
    watch();
  }
  ~Ticket() override { out(); }

  // Counts the connection out when it closes (again after its signals were taken away).
  void watch() {
    connect(_socket, &QTcpSocket::disconnected, this, &Ticket::out, Qt::UniqueConnection);
    if (_socket->state() == QAbstractSocket::UnconnectedState) out();
  }

 private:
  void out() {
    if (std::exchange(_out, true)) return;
    --_state->open;
    if (--_state->perAddress[_address] <= 0) _state->perAddress.remove(_address);
  }

  QTcpSocket* _socket;
  std::shared_ptr<Listener::State> _state;
  QString _address;
  bool _out = false;
};

// Answers busy on a copy of the socket's connection and reads what the client still sends
// of its body (`left` bytes, or none) to drop it, so that the client reads the answer; the
// socket itself is closed now. The copy is counted in before the socket goes, and goes
// once the body came or when it comes slower than the floor.
void drain(QTcpSocket* socket, qint64 left, const std::shared_ptr<Listener::State>& state, const Limits& limits,
           const QString& address) {
  const int copy = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  QObject* parent = socket->parent();
  auto* drainer = new QTcpSocket(parent);
  if (copy < 0 || !drainer->setSocketDescriptor(copy)) {
    if (copy >= 0) ::close(copy);
    delete drainer;
    socket->abort();
    return;
  }
  new Ticket(drainer, state, address);
  socket->abort();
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
  QObject::connect(drainer, &QTcpSocket::disconnected, drainer, &QObject::deleteLater);
  window->start(int(std::min<qint64>(std::max<qint64>(limits.bodyWindowMs, 1), INT_MAX)));
  drainer->write(busyAnswer());
  if (left <= 0) drainer->disconnectFromHost();
}

// What one connection's current request has brought so far, and how long it takes; once
// the connection is a realtime channel, what its unfinished message holds and how long it
// takes. Its slot runs before the HTTP server's, which reads everything that came.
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
    watchClose();
    _windowStart = now();
    begin(Phase::head, _limits.headMs);
  }
  ~Intake() override {
    leave();
    release();
    if (auto it = _state->upgrading.find({_address, _port}); it != _state->upgrading.end() && it->second == this)
      _state->upgrading.erase(it);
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
  // The HTTP server hands the socket over to a realtime channel: no request is coming any
  // more. It takes the socket's signals away as it does, so they are made again after.
  void upgraded() {
    leave();
    release();
    _timer.stop();
    disconnect(_connection);
    _phase = Phase::channel;
    _port = _socket->peerPort();
    _state->upgrading[{_address, _port}] = this;
    QTimer::singleShot(0, this, [this] {
      if (auto* ticket = _socket->findChild<QObject*>(kTicket, Qt::FindDirectChildrenOnly))
        static_cast<Ticket*>(ticket)->watch();
      if (_socket->state() != QAbstractSocket::ConnectedState) return;
      watchClose();
      // Measured once the channel read what came.
      connect(_socket, &QTcpSocket::readyRead, this,
              [this] { QMetaObject::invokeMethod(this, [this] { measure(); }, Qt::QueuedConnection); });
      begin(Phase::channel, _limits.bodyWindowMs);
      measure();
    });
  }
  // The channel on the socket: the frames of a message not yet whole are held by it.
  void watchMessages(QWebSocket* channel) {
    connect(channel, &QWebSocket::textFrameReceived, this,
            [this](const QString& frame, bool last) { onFrame(frame.size() * 2, last); });
    connect(channel, &QWebSocket::binaryFrameReceived, this,
            [this](const QByteArray& frame, bool last) { onFrame(frame.size(), last); });
  }

 private:
  enum class Phase { head, body, routed, idle, channel };

  void watchClose() {
    // A closed connection holds nothing from now on.
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
      _timer.stop();
      leave();
      release();
    });
  }

  qint64 now() const { return _state->clock.elapsed(); }

  // A new time bound; the bytes of the window that ends are kept for the pace.
  void begin(Phase phase, qint64 ms) {
    _phase = phase;
    _lastBytes = _windowBytes;
    _lastSpanMs = now() - _windowStart;
    _windowBytes = 0;
    _windowStart = now();
    _completed = false;
    if (ms > 0) _timer.start(int(std::min<qint64>(ms, INT_MAX)));
    else _timer.stop();
  }

  // How long the pace of the present window and the one before it would take to bring
  // what is held: the time a slow sender keeps memory for each byte of it.
  double slowness(qint64 held) const {
    const qint64 span = std::max<qint64>(_lastSpanMs + now() - _windowStart, 1);
    return double(held) * double(span) / double(std::max<qint64>(_lastBytes + _windowBytes, 1));
  }

  void release() {
    _state->give(_address, _held);
    _held = 0;
  }

  // Among what holds bytes that may be let go.
  void join() { _state->coming.insert(this); }
  void leave() { _state->coming.erase(this); }

  // Takes the cost of bytes that came into the bounds, making room when there is none.
  void hold(qint64 cost) {
    auto taken = _state->take(_limits, _address, cost);
    while (taken != Listener::State::Taken::yes) {
      // The slowest of what holds bytes that may be let go is refused: an old slow request
      // keeps no newer one out, and a fast one is not cut for the bytes of a slow one. Past
      // its address's share, among that address's only.
      Intake* slowest = this;
      double most = slowness(_held + cost);
      for (Intake* other : _state->coming) {
        if (other == this || other->_held == 0) continue;
        if (taken == Listener::State::Taken::pastShare && other->_address != _address) continue;
        if (const double s = other->slowness(other->_held); s > most) {
          most = s;
          slowest = other;
        }
      }
      if (slowest == this) return drop();
      slowest->drop();
      taken = _state->take(_limits, _address, cost);
    }
    _held += cost;
  }

  // The head took too long, the body came slower than the floor, the connection stayed
  // quiet too long, or a channel's unfinished message grew slower than the floor: it goes,
  // with what it held.
  void onTimer() {
    if (_phase == Phase::body && _windowBytes >= _limits.bodyFloorBytes) return begin(Phase::body, _limits.bodyWindowMs);
    if (_phase == Phase::channel) {
      measure();
      if (_pending == 0 || _completed || _windowBytes >= _limits.bodyFloorBytes)
        return begin(Phase::channel, _limits.bodyWindowMs);
    }
    if (_phase == Phase::routed) return;
    if (_phase == Phase::idle) return _socket->disconnectFromHost();
    _socket->abort();
  }

  // A frame of a message came: the message is whole with its last frame.
  void onFrame(qint64 bytes, bool last) {
    if (last) {
      _fragments = 0;
      _completed = true;
    } else {
      _fragments += bytes;
    }
    measure();
  }

  // What the channel holds of a message not yet whole: the frame still coming, unread on
  // the socket, and the frames before it. It is counted at its cost as a request's bytes.
  void measure() {
    if (_phase != Phase::channel || _closing || _socket->state() != QAbstractSocket::ConnectedState) return;
    const qint64 pending = _socket->bytesAvailable() + _fragments;
    _windowBytes += std::max<qint64>(0, pending - _pending);
    _pending = pending;
    const qint64 cost = pending * Limits::kByteCost;
    if (cost < _held) {
      _state->give(_address, _held - cost);
      _held = cost;
    }
    if (pending > 0) join();
    else leave();
    if (cost > _held) hold(cost - _held);
  }

  void onReadyRead() {
    if (!_socket->isOpen()) return;
    const qint64 available = _socket->bytesAvailable();
    if (_phase == Phase::idle) {
      begin(Phase::head, _limits.headMs);
      _lastBytes = _lastSpanMs = 0;
    }
    _seen += available;
    _windowBytes += available;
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
    hold(available * Limits::kByteCost);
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
  // HTTP server's socket, and the request bytes it holds, go now; a channel just closes.
  void drop() {
    leave();
    release();
    if (_phase == Phase::channel) {
      // Not under the channel's feet while it reads a frame.
      _closing = true;
      QMetaObject::invokeMethod(_socket, &QTcpSocket::abort, Qt::QueuedConnection);
      return;
    }
    _answered = true;
    drain(_socket, _end > 0 ? _end - _seen : 0, _state, _limits, _address);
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
  quint16 _port = 0;  // of the client, once the connection is a channel
  QMetaObject::Connection _connection;
  QTimer _timer;
  Phase _phase = Phase::head;
  qint64 _windowStart = 0;  // when the present window began
  qint64 _windowBytes = 0;  // bytes that came in it (of a channel: that its unfinished message grew)
  qint64 _lastBytes = 0;    // those of the window before, and its length
  qint64 _lastSpanMs = 0;
  qint64 _seen = 0;
  QByteArray _head;
  qint64 _limit = -1;  // -1 until the head is read
  qint64 _end = 0;     // where the announced body ends, 0 when none was announced
  qint64 _held = 0;    // cost of the bytes of this request the HTTP server holds
  QByteArray _answer;  // the refusal, once the request is refused
  bool _answered = false;
  qint64 _discardUntil = 0;  // what the connection will have brought when the refused body ended
  qint64 _fragments = 0;     // of a channel: the frames of its unfinished message
  qint64 _pending = 0;       // and with them the frame still coming
  bool _completed = false;   // a message of the channel became whole in the present window
  bool _closing = false;     // the channel is let go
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

void Listener::upgraded(QTcpSocket* socket) {
  if (Intake* intake = intakeOf(socket)) intake->upgraded();
}

void Listener::channelOpened(QWebSocket* channel) {
  const auto it = _state->upgrading.find({channel->peerAddress().toString(), channel->peerPort()});
  if (it == _state->upgrading.end()) return;
  it->second->watchMessages(channel);
  _state->upgrading.erase(it);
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
  new Ticket(socket, _state, address);
  new Intake(socket, _cap, _state, _limits, address);
  addPendingConnection(socket);
}

}  // namespace pelk::testserver
