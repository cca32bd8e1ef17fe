#include "server_listener.h"

#include <algorithm>
#include <climits>
#include <functional>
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
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "server_limits.h"
#include "server_outbox.h"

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
  // What must be let go so that the cost finds room: in the whole server, or in the
  // address's share.
  qint64 lacking(const Limits& limits, const QString& address, qint64 cost, bool share) const {
    return share ? bufferedOf.value(address) + cost - limits.bufferedPerAddress : buffered + cost - limits.bufferedBytes;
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

// Closes the socket once what waits to be written went out, or cuts it off when that takes
// longer than `ms`: no close waits on the client.
void closeWithin(QAbstractSocket* socket, qint64 ms) {
  socket->disconnectFromHost();
  if (socket->state() == QAbstractSocket::UnconnectedState) return;
  QTimer::singleShot(int(std::clamp<qint64>(ms, 0, INT_MAX)), socket, [socket] { socket->abort(); });
}

// A connection's socket that tells what was written to it, whoever writes: the HTTP server,
// a route's answer or a realtime channel.
class WatchedSocket : public QTcpSocket {
 public:
  using QTcpSocket::QTcpSocket;
  // Bytes the system took from it that the client has not taken yet (0 where it does not
  // tell): with what the socket still holds, what is on its way to the client.
  qint64 inSystem() const {
#ifdef __linux__
    int queued = 0;
    if (state() == ConnectedState && ::ioctl(int(socketDescriptor()), SIOCOUTQ, &queued) == 0) return queued;
#endif
    return 0;
  }
  // Its children (and whoever watches it go) are told as it goes, though it was paused.
  ~WatchedSocket() override {
    onWrite = nullptr;
    blockSignals(false);
  }
  std::function<void(qint64 bytes)> onWrite;

 protected:
  qint64 writeData(const char* data, qint64 size) override {
    const qint64 written = QTcpSocket::writeData(data, size);
    if (onWrite && written > 0) onWrite(written);
    return written;
  }
};

// Bytes a holder moved lately (into a request or a message, or out of an answer), over
// slices of paceMs: its pace is what the present slice and the one before brought per
// second, and a holder younger than that is measured over its own life.
struct Pace {
  static constexpr qint64 kShortestMs = 100;
  qint64 sliceStart = 0;
  qint64 slice = 0;
  qint64 previous = 0;
  qint64 previousMs = 0;
  qint64 lastAt = 0;  // when it last moved a byte

  void add(qint64 bytes, qint64 now, qint64 spanMs) {
    roll(now, spanMs);
    slice += bytes;
    if (bytes > 0) lastAt = now;
  }
  void roll(qint64 now, qint64 spanMs) {
    const qint64 age = now - sliceStart;
    if (age < std::max<qint64>(spanMs, 1)) return;
    previous = age < 2 * spanMs ? slice : 0;
    previousMs = age < 2 * spanMs ? age : spanMs;
    slice = 0;
    sliceStart = now;
  }
  double perSecond(qint64 now, qint64 spanMs) const {
    Pace p = *this;
    p.roll(now, spanMs);
    const qint64 ms = std::max<qint64>(now - p.sliceStart + p.previousMs, kShortestMs);
    return double(p.slice + p.previous) * 1000.0 / double(ms);
  }
};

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
  QObject::connect(drainer, &QTcpSocket::readyRead, drainer, [drainer, seen, inWindow, left, closeMs = limits.closeMs] {
    const qint64 n = drainer->readAll().size();
    *seen += n;
    *inWindow += n;
    if (*seen >= left) closeWithin(drainer, closeMs);
  });
  QObject::connect(window, &QTimer::timeout, drainer, [drainer, inWindow, floor = limits.bodyFloorBytes] {
    if (std::exchange(*inWindow, 0) < floor) drainer->abort();
  });
  QObject::connect(drainer, &QTcpSocket::disconnected, drainer, &QObject::deleteLater);
  window->start(int(std::min<qint64>(std::max<qint64>(limits.bodyWindowMs, 1), INT_MAX)));
  drainer->write(busyAnswer());
  if (left <= 0) closeWithin(drainer, limits.closeMs);
}

// What one connection's current request has brought so far, and how long it takes; once
// the connection is a realtime channel, what its unfinished message holds and how long it
// takes; and what waits to be written to it, and how fast that goes out. Its slot runs
// before the HTTP server's, which reads everything that came.
class Intake : public QObject {
 public:
  Intake(WatchedSocket* socket, Listener::Cap cap, std::shared_ptr<Listener::State> state, const Limits& limits,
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
    connect(&_drainWindow, &QTimer::timeout, this, [this] { onDrainWindow(); });
    connect(&_poll, &QTimer::timeout, this, [this] { measureOut(0); });
    _connection = connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    socket->onWrite = [this](qint64 bytes) { measureOut(bytes); };
    watchClose();
    _pace.sliceStart = _pace.lastAt = now();
    begin(Phase::head, _limits.headMs);
  }
  ~Intake() override {
    leave();
    release();
    releaseOut();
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
  // The channel on the socket: the frames of a message not yet whole are held by it, and a
  // close it starts has the close's time.
  void watchMessages(QWebSocket* channel) {
    connect(channel, &QWebSocket::textFrameReceived, this,
            [this](const QString& frame, bool last) { onFrame(frame.size() * 2, last); });
    connect(channel, &QWebSocket::binaryFrameReceived, this,
            [this](const QByteArray& frame, bool last) { onFrame(frame.size(), last); });
    connect(channel, &QWebSocket::aboutToClose, this, [this] {
      QTimer::singleShot(int(std::clamp<qint64>(_limits.closeMs, 0, INT_MAX)), this, [this] { cutOff(); });
    });
  }
  // Closes the connection once its answer went out, within the close's time.
  void close() {
    if (_socket->state() == QAbstractSocket::UnconnectedState) return;
    unpause();
    closeWithin(_socket, _limits.closeMs);
  }

  // What waits to be written changed without a write (an answer queued behind another).
  void remeasure() { measureOut(0); }

  // How fast it moves bytes.
  double pace() const { return _pace.perSecond(now(), _limits.paceMs); }
  qint64 lastMoved() const { return _pace.lastAt; }

 private:
  enum class Phase { head, body, routed, idle, channel };
  // What bytes need room: what came in (a request's, a channel's message) or what waits to
  // be written.
  enum class Bytes { request, answer };

  void watchClose() {
    // A closed connection holds nothing from now on.
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
      _timer.stop();
      _drainWindow.stop();
      _poll.stop();
      leave();
      release();
      releaseOut();
    });
    disconnect(_written);
    _written = connect(_socket, &QTcpSocket::bytesWritten, this, [this] { measureOut(0); });
  }

  qint64 now() const { return _state->clock.elapsed(); }

  // A new time bound.
  void begin(Phase phase, qint64 ms) {
    _phase = phase;
    _windowBytes = 0;
    _completed = false;
    if (ms > 0) _timer.start(int(std::min<qint64>(ms, INT_MAX)));
    else _timer.stop();
  }

  void release() {
    _state->give(_address, _held);
    _held = 0;
  }
  void releaseOut() {
    _state->give(_address, _out);
    _out = 0;
  }

  // Among what holds request bytes that may be let go.
  void join() {
    _state->coming.insert(this);
    _joined = true;
  }
  void leave() {
    _state->coming.erase(this);
    _joined = false;
  }

  // Takes the cost of bytes into the bounds, making room when there is none. Room comes only
  // from what brings bytes in (a request whose bytes are coming, a channel's unfinished
  // message), never from a connection whose answer or frames wait to be written: those go by
  // the drain floor, or when their own bytes find no room. Of the holders whose going makes
  // the room needed, the one that moved the fewest bytes lately goes (of those that moved
  // none, the one silent longest), so that one that keeps its pace is not cut for one that
  // went silent after a burst; request bytes slower than all of them are refused themselves.
  // Past its address's share, among that address's only. False when this one is the one to go.
  bool take(qint64 cost, Bytes bytes) {
    auto taken = _state->take(_limits, _address, cost);
    while (taken != Listener::State::Taken::yes) {
      const bool pastShare = taken == Listener::State::Taken::pastShare;
      const qint64 needed = _state->lacking(_limits, _address, cost, pastShare);
      Intake* slowest = bytes == Bytes::request ? this : nullptr;
      double least = bytes == Bytes::request ? pace() : 0;
      for (Intake* other : _state->coming) {
        if (other == this || other->_out > 0 || other->_held < needed) continue;
        if (pastShare && other->_address != _address) continue;
        const double p = other->pace();
        if (!slowest || p < least || (p == least && other->lastMoved() < slowest->lastMoved())) {
          least = p;
          slowest = other;
        }
      }
      if (!slowest || slowest == this) return false;
      slowest->drop();
      taken = _state->take(_limits, _address, cost);
    }
    return true;
  }

  // Request bytes that came, at their cost.
  void hold(qint64 cost) {
    if (!take(cost, Bytes::request)) return drop();
    _held += cost;
  }

  // What waits to be written changed: `written` bytes were just added. Counted at its size;
  // what went out since is the answer's pace. Past unsentBytes nothing more is read, and
  // what stays unsent must go out at the floor's pace.
  void measureOut(qint64 written) {
    if (_closing) return;
    const bool connected = _socket->state() != QAbstractSocket::UnconnectedState;
    const qint64 inSocket = connected ? _socket->bytesToWrite() : 0;
    // Answers queued behind one still going out are unsent too, though not on their way.
    const qint64 unsent = inSocket + (connected ? Outbox::held(_socket) : 0);
    // What went out is what the client took, the system's buffer being no client.
    const qint64 onWay = inSocket + (connected ? _socket->inSystem() : 0);
    const qint64 wentOut = std::max<qint64>(0, _onWay + written - onWay);
    _onWay = onWay;
    _drained += wentOut;
    _pace.add(wentOut, now(), _limits.paceMs);
    if (unsent < _out) {
      _state->give(_address, _out - unsent);
      _out = unsent;
    } else if (unsent > _out) {
      if (!take(unsent - _out, Bytes::answer)) {
        // Not under the writer's feet.
        _closing = true;
        releaseOut();
        leave();
        release();
        QMetaObject::invokeMethod(this, [this] { cutOff(); }, Qt::QueuedConnection);
        return;
      }
      _out = unsent;
    }
    if (_out > 0) {
      if (!_drainWindow.isActive()) {
        _drained = 0;
        _drainWindow.start(int(std::clamp<qint64>(_limits.bodyWindowMs, 1, INT_MAX)));
      }
    } else {
      _drainWindow.stop();
    }
    if (!connected) return unpause();
    if (_out > _limits.unsentBytes) pause();
    else unpause();
  }

  // Reads nothing more from the connection: its socket keeps at most a little of what comes
  // and tells no one of it. What it would tell (the bytes written, a close) is looked at here.
  void pause() {
    if (_paused) return;
    _paused = true;
    _socket->setReadBufferSize(kPausedBuffer);
    _socket->blockSignals(true);
    _poll.start(100);
  }
  void unpause() {
    if (!_paused) return;
    _paused = false;
    _poll.stop();
    _socket->blockSignals(false);
    _socket->setReadBufferSize(0);
    // Bytes written meanwhile were told to no one: a body fed as the client reads goes on.
    Outbox::resume(_socket);
    // What it could not tell meanwhile.
    if (_socket->state() == QAbstractSocket::UnconnectedState) {
      emit _socket->disconnected();
    } else if (_socket->bytesAvailable() > 0) {
      QMetaObject::invokeMethod(
          _socket, [socket = _socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
    }
  }

  void cutOff() {
    unpause();
    _socket->abort();
  }

  // An answer (or a channel's frames) went out slower than the floor over a whole window:
  // the connection is cut off and what it held let go.
  void onDrainWindow() {
    measureOut(0);
    if (_out > 0 && _drained < _limits.bodyFloorBytes) return cutOff();
    _drained = 0;
  }

  // The head took too long, the body came slower than the floor, the connection stayed
  // quiet too long, or a channel's unfinished message grew slower than the floor: it goes,
  // with what it held.
  void onTimer() {
    if (_phase == Phase::body && _windowBytes >= _limits.bodyFloorBytes) return begin(Phase::body, _limits.bodyWindowMs);
    if (_phase == Phase::channel) {
      measure();
      // A channel read nothing while its frames did not go out; that has its own floor.
      if (_paused || _pending == 0 || _completed || _windowBytes >= _limits.bodyFloorBytes)
        return begin(Phase::channel, _limits.bodyWindowMs);
    }
    if (_phase == Phase::routed) return;
    // Quiet from when the answer went out; until then the answer's floor holds.
    if (_phase == Phase::idle && (_out > 0 || Outbox::busy(_socket))) return begin(Phase::idle, _limits.idleMs);
    if (_phase == Phase::idle) return close();
    cutOff();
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
    const qint64 grew = std::max<qint64>(0, pending - _pending);
    _windowBytes += grew;
    _pace.add(grew, now(), _limits.paceMs);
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
    if (_phase == Phase::idle) begin(Phase::head, _limits.headMs);
    _seen += available;
    _windowBytes += available;
    _pace.add(available, now(), _limits.paceMs);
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

  // Lets what it holds go. A request whose bytes are coming is refused busy: its connection
  // goes over to a drainer at once, so that the HTTP server's socket, and the request bytes
  // it holds, go now. A channel, or a connection whose answer waits, is cut off.
  void drop() {
    const bool request = (_phase == Phase::head || _phase == Phase::body) && _out == 0;
    leave();
    release();
    releaseOut();
    if (!request) {
      // Not under the feet of whoever reads or writes it now.
      _closing = true;
      QMetaObject::invokeMethod(this, [this] { cutOff(); }, Qt::QueuedConnection);
      return;
    }
    _answered = true;
    drain(_socket, _end > 0 ? _end - _seen : 0, _state, _limits, _address);
  }

  void refuse() {
    if (_answered) return;
    _answered = true;
    _socket->write(_answer);
    close();
  }

  // What a paused socket keeps of what comes.
  static constexpr qint64 kPausedBuffer = 64 * 1024;

  WatchedSocket* _socket;
  Listener::Cap _cap;
  std::shared_ptr<Listener::State> _state;
  const Limits& _limits;
  QString _address;
  quint16 _port = 0;  // of the client, once the connection is a channel
  QMetaObject::Connection _connection;
  QMetaObject::Connection _written;
  QTimer _timer;
  QTimer _drainWindow;  // while something waits to be written
  QTimer _poll;         // while the socket tells nothing
  Phase _phase = Phase::head;
  Pace _pace;
  qint64 _windowBytes = 0;  // bytes that came in it (of a channel: that its unfinished message grew)
  qint64 _seen = 0;
  QByteArray _head;
  qint64 _limit = -1;  // -1 until the head is read
  qint64 _end = 0;     // where the announced body ends, 0 when none was announced
  qint64 _held = 0;    // cost of the bytes of this request the HTTP server holds
  qint64 _out = 0;     // bytes waiting to be written, counted
  qint64 _onWay = 0;   // and with them those the system holds for the client
  qint64 _drained = 0; // bytes that went out in the present drain window
  bool _paused = false;
  bool _joined = false;  // among what holds request bytes that may be let go
  QByteArray _answer;  // the refusal, once the request is refused
  bool _answered = false;
  qint64 _discardUntil = 0;  // what the connection will have brought when the refused body ended
  qint64 _fragments = 0;     // of a channel: the frames of its unfinished message
  qint64 _pending = 0;       // and with them the frame still coming
  bool _completed = false;   // a message of the channel became whole in the present window
  bool _closing = false;     // let go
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

void Listener::measure(QTcpSocket* socket) {
  if (Intake* intake = intakeOf(socket)) intake->remeasure();
}

void Listener::close(QTcpSocket* socket) {
  if (Intake* intake = intakeOf(socket)) return intake->close();
  socket->disconnectFromHost();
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
  auto* socket = new WatchedSocket(this);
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
    connect(socket, &QTcpSocket::readyRead, socket, [socket, closeMs = _limits.closeMs] {
      socket->readAll();
      if (socket->property("refused").toBool()) return;
      socket->setProperty("refused", true);
      socket->write(busyAnswer());
      closeWithin(socket, closeMs);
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
