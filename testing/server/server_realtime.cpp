// The realtime channel "/ws": auth, hello, ping/pong, event ids and acks, close codes.
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <climits>

#include "clock.h"
#include "json_text.h"

#include "server_guard.h"
#include "server_limits.h"
#include "server_listener.h"

#include "test_server.h"

namespace pelk::testserver {

namespace {
void sendJson(QWebSocket* socket, const Json& frame) {
  socket->sendTextMessage(QString::fromStdString(frame.dump()));
}
}  // namespace

void TestServer::onWebSocket() {
  while (hasPendingWebSocketConnections()) {
    // release() takes the socket out of its smart pointer, so setParent makes the server its owner
    // until onChannelClosed calls deleteLater.
    QWebSocket* socket = nextPendingWebSocketConnection().release();
    if (!socket) continue;
    socket->setParent(this);
    socket->setMaxAllowedIncomingFrameSize(quint64(area<Limits>().frameBytes));
    socket->setMaxAllowedIncomingMessageSize(quint64(area<Limits>().frameBytes));
    if (_listener) _listener->channelOpened(socket);
    ++_connectionsSeen;
    // No userId yet: sends and presence pass the channel over until its "auth" frame is accepted
    // in handleFrame.
    _channels.push_back({socket, std::nullopt, QString()});
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { onFrame(socket, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onChannelClosed(socket); });
    // A channel that has not signed on within the time of a request head goes.
    if (const qint64 ms = area<Limits>().headMs; ms > 0) {
      // With the socket as context, the timer goes when the socket is deleted. singleShot is given
      // an int here, so a longer limit is cut to INT_MAX.
      QTimer::singleShot(int(std::min<qint64>(ms, INT_MAX)), socket, [this, socket] {
        for (const auto& c : _channels)
          if (c.socket == socket && c.userId) return;
        socket->abort();
      });
    }
  }
}

// Runs before handleFrame sets the channel's userId, so the new channel is never counted among the
// existing ones. False means the socket was told to close and must not be signed on. A limit of 0
// or less turns that check off.
bool TestServer::admitChannel(QWebSocket* socket, qint64 user, const QString& session) {
  const Limits& limits = area<Limits>();
  std::vector<Channel*> device;
  int others = 0;
  for (auto& c : _channels) {
    if (!c.socket || c.socket == socket || c.userId != user) continue;
    if (c.session == session) device.push_back(&c);
    else ++others;
  }
  // The device's oldest channels make room for its new one; they get no more frames.
  QList<QPointer<QWebSocket>> replaced;
  // _channels is in order of opening, so the front of `device` is the oldest. With
  // channelsPerDevice 2 and two channels open, n = 0 gives 2 >= 2 and replaces the first, n = 1
  // gives 1 >= 2 and stops. Without a userId the old channel's closing does not report the user
  // offline.
  for (size_t n = 0; limits.channelsPerDevice > 0 && device.size() - n >= size_t(limits.channelsPerDevice); ++n) {
    device[n]->userId.reset();
    replaced << device[n]->socket;
  }
  // What stays open beside the new channel. With 4 others, 1 of this device and channelsPerDevice
  // 1, kept is 4 + min(1, 0) = 4, so an account limit of 5 still admits a device that reconnects.
  const int kept = others + (limits.channelsPerDevice > 0 ? std::min<int>(int(device.size()), limits.channelsPerDevice - 1)
                                                          : int(device.size()));
  for (const auto& old : replaced)
    if (old) old->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Канал заменён новым"));
  if (limits.channelsPerAccount > 0 && kept >= limits.channelsPerAccount) {
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Слишком много каналов"));
    return false;
  }
  return true;
}

// The user is read before the entry is erased, and online() is asked after it, so the closing
// channel no longer counts. seen() comes before sendPresence() because the frame carries the
// last-seen time. The closing is not a frame, so it commits its own change.
void TestServer::onChannelClosed(QWebSocket* socket) {
  std::optional<qint64> user;
  for (const auto& c : _channels) {
    if (c.socket == socket) user = c.userId;
  }
  std::erase_if(_channels, [socket](const Channel& c) { return c.socket == socket || !c.socket; });
  socket->deleteLater();
  // The user's last channel closed: the others see the user offline since now.
  if (user && !online(*user)) {
    seen(*user);
    sendPresence(*user);
    commit();
  }
}

void TestServer::seen(qint64 userId) {
  _lastSeen[userId] = Clock::current().nowMs();
  changed(QStringLiteral("presence"), userId);
}

bool TestServer::online(qint64 userId) const {
  return std::any_of(_channels.begin(), _channels.end(),
                     [userId](const Channel& c) { return c.socket && c.userId == userId; });
}

std::optional<qint64> TestServer::lastSeen(qint64 userId) const {
  auto it = _lastSeen.find(userId);
  if (it == _lastSeen.end()) return std::nullopt;
  return it->second;
}

// Any old "lastSeenAt" is erased first, so a viewer who may not see the user gets online = false
// and no time. Users see themselves, and without the seesPresence hook everyone sees everyone.
void TestServer::putPresence(qint64 userId, Json& into, qint64 viewer) const {
  into.erase("lastSeenAt");
  const bool sees = viewer == userId || !seesPresence || seesPresence(viewer, userId);
  into["online"] = sees && online(userId);
  if (auto at = lastSeen(userId); at && sees) into["lastSeenAt"] = *at;
}

void TestServer::sendPresence(qint64 userId) {
  sendFrameEach([&](qint64 viewer) -> Json {
    if (seesPresence && !seesPresence(viewer, userId)) return nullptr;
    Json frame{{"t", "presence"}, {"userId", userId}};
    putPresence(userId, frame, viewer);
    return frame;
  });
}

// A user with three channels costs one call of build, and the three get the same frame. A null
// result is remembered too and means that user is sent nothing.
void TestServer::sendFrameEach(const std::function<Json(qint64 user)>& build) {
  std::map<qint64, Json> built;  // by user, built once
  for (const auto& c : _channels) {
    if (!c.socket || !c.userId) continue;
    auto it = built.find(*c.userId);
    if (it == built.end()) it = built.emplace(*c.userId, build(*c.userId)).first;
    if (!it->second.is_null()) sendJson(c.socket, it->second);
  }
}

void TestServer::onFrame(QWebSocket* socket, const QString& text) {
  // A frame that breaks a rule closes its own channel; the server and the others go on.
  try {
    handleFrame(socket, text);
  } catch (const std::exception& e) {
    const QString why = refusal(e);
    logRefusal("кадр " + text.left(100).toUtf8(), why, e);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
  }
  // Also after a refused frame: what it had marked before the exception is still written. The
  // signal comes last, when the data is already stored.
  commit();
  emit frameReceived();
}

void TestServer::handleFrame(QWebSocket* socket, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  checkJsonDepth(utf8);
  // Parsing without exceptions turns broken text into a value that is no object, so it is ignored
  // and the channel stays open. A field of the wrong type, such as a number in "t", does throw,
  // and onFrame closes the channel.
  const Json frame = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
  if (!frame.is_object()) return;
  record(_framesIn, frame);
  const std::string type = frame.value("t", std::string());
  if (type == "auth") {
    const QString session = sessionKey(qs(frame.value("token", std::string())));
    const auto user = userOfSession(session);
    if (!user) {
      socket->close(QWebSocketProtocol::CloseCode(4401), QStringLiteral("unauthorized"));
    } else if (admitChannel(socket, *user, session)) {
      for (auto& c : _channels) {
        if (c.socket == socket) {
          c.userId = user;
          c.session = session;
        }
      }
      // Seen now: a server stopped while the user is online still knows roughly when.
      seen(*user);
      Json hello{{"t", "hello"}};
      // The hook may add fields to the greeting before it is sent; it runs even when _silent holds
      // the greeting back.
      if (helloHook) helloHook(session, hello);
      if (!_silent) sendJson(socket, hello);
    }
  } else if (type == "ping") {
    if (_pongs) sendJson(socket, Json{{"t", "pong"}});
  } else if (type == "event_ack") {
    record(_acks, qs(frame.value("eventId", std::string())));
  } else if (frameHook) {
    // Other frame types reach the hook only from a signed-on channel, with the session it signed
    // on with.
    for (const auto& c : _channels) {
      if (c.socket == socket && c.userId) frameHook(c.session, frame);
    }
  }
}

void TestServer::dropChannels(int closeCode) {
  // A copy, since closing a socket may lead to onChannelClosed, which erases from _channels.
  const auto channels = _channels;
  for (const auto& c : channels) {
    if (c.socket) c.socket->close(QWebSocketProtocol::CloseCode(closeCode));
  }
}

// A userId of 0 addresses every signed-on channel.
void TestServer::sendFrame(const Json& frame, qint64 userId) {
  for (const auto& c : _channels) {
    if (c.socket && c.userId && (userId == 0 || *c.userId == userId)) sendJson(c.socket, frame);
  }
}

// An eventId given by the caller is kept, otherwise the next "ev" number is taken. All channels
// reached share the id, which is returned so it can be matched with the "event_ack" frames
// recorded in handleFrame.
QString TestServer::sendEvent(const Json& frame, qint64 userId) {
  Json f = frame;
  if (!f.contains("eventId")) f["eventId"] = "ev" + std::to_string(_nextEvent++);
  sendFrame(f, userId);
  return qs(f["eventId"].get<std::string>());
}

void TestServer::sendFrameToSession(const Json& frame, const QString& session) {
  for (const auto& c : _channels) {
    if (c.socket && c.userId && c.session == session) sendJson(c.socket, frame);
  }
}

int TestServer::channelCount() const {
  return int(std::count_if(_channels.begin(), _channels.end(), [](const Channel& c) { return bool(c.socket); }));
}

int TestServer::authedChannelCount() const {
  return int(std::count_if(_channels.begin(), _channels.end(),
                           [](const Channel& c) { return c.socket && c.userId; }));
}

}  // namespace pelk::testserver
