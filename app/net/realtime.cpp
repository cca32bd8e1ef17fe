/*
 * Keeps one WebSocket going through a cycle of states. connectNow opens a channel and arms a
 * watchdog; "hello" in onMessage marks it online and starts the pings; an error, a close or a
 * missed deadline leads to lost, which tears the channel down and schedules the next connectNow.
 * Channel callbacks carry the pointer they were made for, and comparing it with _channel discards
 * what an earlier connection still delivers. _deadline serves two waits in turn: first for
 * "hello", then for each pong.
 */
#include "net/realtime.h"

#include <QWebSocket>

#include "awaitables.h"
#include "platform/server_rules.h"

namespace pelk {

namespace {
constexpr qint64 kBackoffS[] = {1, 2, 4, 8, 15, 30};
// The largest frame taken; a larger one closes the channel.
constexpr quint64 kMaxFrameBytes = 16 << 20;

QString textOf(const Json& frame) { return QString::fromStdString(frame.dump()); }
}  // namespace

// Counts beyond the table stay on its last entry: 0 gives 1000 ms, 3 gives 8000, and 5 or more
// gives 30000.
qint64 Realtime::backoffMs(int failed) { return kBackoffS[std::clamp(failed, 0, 5)] * 1000; }

Realtime::Realtime(QString token, DevCa devCa, QUrl uri, bool notifications, QObject* parent)
    : QObject(parent), _uri(std::move(uri)), _token(std::move(token)), _devCa(std::move(devCa)),
      _notifications(notifications) {}

Realtime::~Realtime() {
  _stopped = true;
  disconnectChannel();
}

void Realtime::setState(RealtimeState state) {
  if (_state == state) return;
  _state = state;
  emit stateChanged(state);
}

void Realtime::start() {
  if (!_stopped || _disposed) return;
  _stopped = false;
  connectNow();
}

void Realtime::stop() {
  _stopped = true;
  _reconnect.stop();
  disconnectChannel();
  setState(RealtimeState::offline);
}

void Realtime::dispose() {
  stop();
  _disposed = true;
}

void Realtime::kick() {
  if (_stopped || _state != RealtimeState::offline) return;
  _attempt = 0;
  _reconnect.stop();
  connectNow();
}

void Realtime::connectNow() {
  if (_stopped) return;
  // A plain channel to another computer is never opened; the API refuses that server too.
  if (plainTextRefusal(_uri)) {
    // No retry is scheduled: _uri stays the same, so the next try would be refused too.
    setState(RealtimeState::offline);
    return;
  }
  _reconnect.stop();
  setState(RealtimeState::connecting);
  QWebSocket* channel = connectWebSocket(_uri, _devCa);
  channel->setParent(this);
  // A message may be split over several frames, so the whole and the parts are both bounded.
  channel->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
  channel->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
  _channel = channel;
  _deadline.start(watchdogMs, [this, channel] { lost(channel); });
  connect(channel, &QWebSocket::textMessageReceived, this,
          [this, channel](const QString& text) { onMessage(channel, text); });
  connect(channel, &QWebSocket::disconnected, this, [this, channel] { lost(channel); });
  // One failure can raise both error and disconnected; the second call finds _channel already
  // changed, so the failure counts once in the backoff.
  connect(channel, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, channel] { lost(channel); });
  // The auth frame goes out as soon as the connection is open.
  connect(channel, &QWebSocket::connected, this, [this, channel] {
    if (channel != _channel) return;
    Json auth = Json::object();
    auth["t"] = "auth";
    auth["token"] = ss(_token);
    if (_notifications) auth["notifications"] = true;
    channel->sendTextMessage(textOf(auth));
  });
}

void Realtime::onMessage(QWebSocket* channel, const QString& text) {
  if (channel != _channel) return;
  std::optional<J> frame;
  try {
    frame.emplace(J::decode(text));
  } catch (const FormatError&) {
    return;
  }
  if (auto id = frame->raw("eventId"); id && id->is_string()) {
    const QString eventId = qs(id->get<std::string>());
    // The ack precedes the duplicate check, so a repeated event is acked again even though it is
    // not emitted again.
    send(Json{{"t", "event_ack"}, {"eventId", ss(eventId)}});
    if (seenBefore(eventId)) return;
  }
  const auto type = frame->raw("t");
  const std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
  if (t == "hello") {
    _deadline.stop();
    // Reset on "hello" and not on connection, so a server that accepts but never greets still gets
    // growing pauses.
    _attempt = 0;
    setState(RealtimeState::online);
    _ping.startRepeating(pingMs, [this, channel] {
      _deadline.start(pongMs, [this, channel] { lost(channel); });
      send(Json{{"t", "ping"}});
    });
  } else if (t == "pong") {
    if (_state == RealtimeState::online) _deadline.stop();
  }
  emit this->frame(*frame);
}

bool Realtime::seenBefore(const QString& eventId) {
  if (_seen.count(eventId)) return true;
  _seenOrder.push_back(eventId);
  // The map stores each id's place in the list, which keeps arrival order, so the oldest id is
  // dropped without a search.
  _seen.emplace(eventId, std::prev(_seenOrder.end()));
  if (int(_seenOrder.size()) > seenLimit) {
    _seen.erase(_seenOrder.front());
    _seenOrder.pop_front();
  }
  return false;
}

void Realtime::lost(QWebSocket* channel) {
  if (!channel || channel != _channel) return;
  // Read first, because disconnectChannel closes the channel and clears _channel.
  const int code = int(channel->closeCode());
  disconnectChannel();
  if (_stopped) return;
  setState(RealtimeState::offline);
  if (code == 4003 || code == 4401) {
    if (_onUnauthorized) _onUnauthorized();
    // No timer is started, but _stopped stays false, so kick() can still reconnect.
    return;
  }
  const qint64 delay = backoffMs(_attempt);
  ++_attempt;
  _reconnect.start(delay, [this] { connectNow(); });
}

void Realtime::disconnectChannel() {
  _ping.stop();
  _deadline.stop();
  QWebSocket* old = _channel;
  _channel = nullptr;
  if (old) {
    // Signals are cut before close() so that closing cannot re-enter lost(); deletion is deferred
    // because this may run inside one of the channel's own signals.
    old->disconnect(this);
    old->close();
    old->deleteLater();
  }
}

void Realtime::flush() {
  if (_channel) _channel->flush();
}

void Realtime::send(const Json& frame) {
  if (!_channel) return;
  _channel->sendTextMessage(textOf(frame));
}

QCoro::Task<void> Realtime::sendWhenOnline(Json frame) {
  if (_stopped) throw StateError(QStringLiteral("Соединение закрыто"));
  QPointer<Realtime> self(this);
  if (_state != RealtimeState::online) {
    Wake wake;
    auto connection = connect(this, &Realtime::stateChanged, this, [fire = wake.firer()] { fire(); });
    kick();
    // A fixed end time: wakes for other states, such as connecting, do not prolong the wait.
    const qint64 deadline = Clock::current().nowMs() + onlineWaitMs;
    while (true) {
      if (!self) throw StateError(QStringLiteral("Соединение закрыто"));
      if (_state == RealtimeState::online) break;
      if (_stopped) {
        disconnect(connection);
        throw StateError(QStringLiteral("Соединение закрыто"));
      }
      const bool woke = co_await wake.wait(msLeft(deadline));
      if (!woke) {
        if (self) disconnect(connection);
        throw TimeoutError(QStringLiteral("Нет связи с сервером"));
      }
    }
    disconnect(connection);
  }
  if (!_stopped && _channel && _state == RealtimeState::online) {
    const qint64 sent = _channel->sendTextMessage(textOf(frame));
    if (sent <= 0) throw StateError(QStringLiteral("Нет связи с сервером"));
    co_return;
  }
  throw StateError(QStringLiteral("Нет связи с сервером"));
}

}  // namespace pelk
