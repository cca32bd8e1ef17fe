/*
 * Runs the test server on localhost, over HTTP and WebSocket. A request enters through
 * handleRequest, which turns away web pages, works out the session's user, and then lets a
 * realtime upgrade through, parks an API request while the server is stalled, or dispatches it.
 * Dispatch tries the failing switch, the fixed answers and the route table in that order, and a
 * Reply writes one answer straight to the socket. Sessions are kept under a hash of their token,
 * and commit runs after each dispatched request.
 */
#include "test_server.h"

#include "server_calls.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include "json_text.h"

#include "server_admin.h"
#include "server_guard.h"
#include "server_limits.h"
#include "server_listener.h"
#include "server_origin.h"
#include "server_outbox.h"
#include "server_store.h"
#include "server_releases.h"
#include "server_transfers.h"

namespace pelk::testserver {

namespace {

// Each area's registrar, in the order the areas build on each other; an area adds its
// line here.
void registerAreas(TestServer& server, Areas areas) {
  // The early returns make the levels cumulative: Areas::accounts also has the core, release and
  // media routes, and a value not tested here gets everything. Order also settles overlapping
  // patterns, because dispatchRoute takes the first route that fits.
  registerCoreRoutes(server);
  registerReleaseRoutes(server);
  if (areas == Areas::core) return;
  registerMediaRoutes(server);
  if (areas == Areas::media) return;
  registerAccountRoutes(server);
  if (areas == Areas::accounts) return;
  registerChatRoutes(server);
  if (areas == Areas::chats) return;
  registerGroupRoutes(server);
  registerAdminRoutes(server);
  registerCallRoutes(server);
  registerTransferRoutes(server);
}

// These names are compared exactly with the method given to route(), so both must be in capitals.
QByteArray methodName(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
  }
}

// A status not listed still makes a valid line: 413 goes out as "413 Status", and HTTP clients go
// by the number.
QByteArray reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The details field is present even when there are none, as null, so a client finds the same three
// fields in each error.
QByteArray errorBody(const QString& code, const QString& message, std::optional<Json> details) {
  Json body = Json::object();
  body["code"] = ss(code);
  body["message"] = ss(message);
  body["details"] = details ? *details : Json(nullptr);
  return QByteArray::fromStdString(body.dump());
}

}  // namespace

// The text is twice as long as the count: 16 bytes give 32 lowercase hex digits, the form
// isMediaId accepts. The uninitialized buffer is fully overwritten by the loop.
QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (char& c : raw) c = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

// bounded gives 0 to 899999, so the code runs from 100000 to 999999: six digits, with no leading
// zero to lose.
QString randomCode() { return QString::number(100000 + QRandomGenerator::system()->bounded(900000)); }

// The first header of that name wins. A missing header and an empty one both come back empty;
// hasHeader tells them apart.
QByteArray Request::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

bool Request::hasHeader(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

namespace {
// The one rule of a realtime upgrade, the HTTP server's own: a GET of "/ws" whose
// Connection lists "upgrade" and whose Upgrade is "websocket".
bool realtimeUpgrade(const Request& r) {
  if (r.method != "GET" || r.path() != QLatin1String("/ws")) return false;
  if (r.header("upgrade").trimmed().compare("websocket", Qt::CaseInsensitive) != 0) return false;
  // Connection may be repeated and may hold a list, so each one is split at commas: "keep-alive,
  // Upgrade" passes on its second token. header() would show only the first Connection.
  for (const auto& [key, value] : r.headers) {
    if (key.compare("connection", Qt::CaseInsensitive) != 0) continue;
    for (const QByteArray& token : value.split(','))
      if (token.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}
}  // namespace

std::optional<Json> Request::json() const {
  // Only a body sent as JSON is read: a web page sends others without asking.
  if (!jsonBodyAllowed(headers, body.size())) throw NotJson();
  // Too deep a body is refused (FormatError) before anything copies it.
  checkJsonDepth(body);
  // With exceptions off, broken text parses to a discarded value, which is no object. So broken
  // JSON, an array and a bare number all end as nullopt and the route decides, while the NotJson
  // thrown above is answered by dispatch.
  Json v = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (v.is_object()) return v;
  return std::nullopt;
}

// Responses are written straight to the socket, so a route controls every header and can
// break a body off; the responder is only held for the server's bookkeeping.
Reply::Reply(QHttpServerResponder&& responder)
    : _responder(std::make_unique<QHttpServerResponder>(std::move(responder))), _socket(_responder->socket()) {}
Reply::~Reply() = default;
Reply::Reply(Reply&&) noexcept = default;

// Moves the answer into an object that can outlive the handler. The move comes before the mark, so
// the held reply can still answer, while this one counts as sent and dispatchRoute does not add
// its 500.
std::shared_ptr<Reply> Reply::hold() {
  auto held = std::make_shared<Reply>(std::move(*this));
  _sent = true;
  return held;
}

void Reply::json(int status, const Json& body) {
  raw(status, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump()));
}

void Reply::error(int status, const QString& code, const QString& message,
                  std::optional<Json> details) {
  raw(status, {{"Content-Type", "application/json"}}, errorBody(code, message, std::move(details)));
}

// Passes the body's real size as the promised length, so the answer is whole; json and error both
// go through here.
void Reply::raw(int status, const Headers& headers, const QByteArray& body) {
  broken(status, headers, body.size(), body);
}

namespace {
// The length is a parameter, not measured, because broken and stream may promise more than they
// send. Callers leave Content-Length out of headers, or it would appear twice.
QByteArray answerHead(int status, const Headers& headers, qint64 contentLength) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
  for (const auto& [key, value] : headers) head += key + ": " + value + "\r\n";
  head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
  return head;
}
}  // namespace

// Gives the socket out once. The first call marks the reply sent even if the client has gone, so a
// second answer is dropped without a word; callers write nothing on null.
QTcpSocket* Reply::take() {
  if (std::exchange(_sent, true)) return nullptr;
  QTcpSocket* socket = _socket.data();
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return nullptr;
  Listener::answered(socket);
  return socket;
}

// A part that differs from contentLength sets the last argument: 40 bytes under a promised 100
// mark the answer as cut short.
void Reply::broken(int status, const Headers& headers, qint64 contentLength,
                   const QByteArray& part) {
  if (QTcpSocket* socket = take())
    Outbox::send(socket, answerHead(status, headers, contentLength), part, part.size() != contentLength);
}

// A negative sendOnly means the whole length, and a larger one is clipped to it. With length 100,
// sendOnly 40 still promises 100 in the head but sends 40 and marks the answer cut; sendOnly 500
// sends all 100.
void Reply::stream(int status, const Headers& headers, std::function<QByteArray()> source, qint64 offset,
                   qint64 length, qint64 sendOnly) {
  const qint64 sent = sendOnly < 0 ? length : std::min(sendOnly, length);
  if (QTcpSocket* socket = take())
    Outbox::stream(socket, answerHead(status, headers, length), std::move(source), offset, sent, sent != length);
}

TestServer::TestServer(Areas areas, QObject* parent) : QAbstractHttpServer(parent) {
  // Must be connected before listening, or upgrades are refused.
  connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &TestServer::onWebSocket);
  // What the server keeps of its own is registered by name. Each keepJson gets two functions: one
  // builds the body for a key, or nullopt once the entry is gone, and the other puts a saved body
  // back. The kind and key passed to changed() must match those used here.
  keepCounter(QStringLiteral("core.nextToken"), &_nextToken);
  keepCounter(QStringLiteral("core.nextEvent"), &_nextEvent);
  keepJson(
      QStringLiteral("session"),
      [this](const QString& key) -> std::optional<Json> {
        if (!_sessions.contains(key)) return std::nullopt;
        return Json{{"user", _sessions.value(key)}};
      },
      [this](const QString& key, const Json& body) { _sessions.insert(key, body.value("user", qint64(0))); });
  // Keys are text, so the user id travels as decimal digits and is turned back into a number on
  // both sides.
  keepJson(
      QStringLiteral("presence"),
      [this](const QString& user) -> std::optional<Json> {
        auto it = _lastSeen.find(user.toLongLong());
        if (it == _lastSeen.end()) return std::nullopt;
        return Json{{"lastSeenAt", it->second}};
      },
      [this](const QString& user, const Json& body) { _lastSeen[user.toLongLong()] = body.value("lastSeenAt", qint64(0)); });
  registerAreas(*this, areas);
}

// Depends on the secret without containing it; the same nonce gives the same text while the secret
// stays the same.
QByteArray TestServer::proof(const QByteArray& nonce) const {
  return QCryptographicHash::hash(_secret + ':' + nonce, QCryptographicHash::Sha256).toHex();
}

TestServer::~TestServer() {
  // Cut off first, so a channel socket closing during teardown does not call back into a server
  // that is being destroyed.
  for (auto& c : _channels) {
    if (c.socket) c.socket->disconnect(this);
  }
  // Its connections go while the limits they read are still here: a socket tells its
  // watchers as it closes.
  delete std::exchange(_listener, nullptr);
}

// Port 0 lets the system choose, and the port really taken is kept for the URLs. The TLS path
// makes no Listener, so there setListening returns false and the buffer and connection counts read
// 0.
bool TestServer::start(quint16 port) {
  if (_tls) {
    _port = listen(QHostAddress::LocalHost, port);
    return _port != 0;
  }
  // Requests beyond their cap are cut off as they come.
  auto* listener = new Listener(
      [this](const QByteArray& head) {
        const Limits& limits = area<Limits>();
        // The cap is picked from the request's head, before the body is read. The space or
        // question mark pins the exact path: "POST /api/media?x=1" gets uploadBytes, while "POST
        // /api/media/replicas" gets bodyBytes.
        return head.startsWith("POST /api/media ") || head.startsWith("POST /api/media?") ? limits.uploadBytes
                                                                                         : limits.bodyBytes;
      },
      area<Limits>(), this);
  if (!listener->listen(QHostAddress::LocalHost, port)) {
    delete listener;
    return false;
  }
  bind(listener);
  _listener = listener;
  _port = listener->serverPort();
  return true;
}

// Off stops listening and drops the open connections; on takes the same port again, so URLs handed
// out earlier still work.
bool TestServer::setListening(bool on) {
  if (!_listener) return false;
  if (on) return _listener->isListening() || _listener->listen(QHostAddress::LocalHost, _port);
  _listener->QTcpServer::close();
  // Aborting a socket runs its handlers, which may delete others, so each pointer is checked again
  // just before use.
  QList<QPointer<QAbstractSocket>> open;
  for (QWebSocket* s : findChildren<QWebSocket*>()) s->abort();
  for (QTcpSocket* s : findChildren<QTcpSocket*>()) open << s;
  for (const auto& s : open)
    if (s) s->abort();
  return true;
}

qint64 TestServer::buffered() const { return _listener ? _listener->buffered() : 0; }
qint64 TestServer::bufferedPeak() const { return _listener ? _listener->bufferedPeak() : 0; }
int TestServer::openConnections() const { return _listener ? _listener->connections() : 0; }

// The flag is set before start, which chooses its path by it; the URLs take their scheme from it
// too.
bool TestServer::startTls(const QSslCertificate& certificate, const QSslKey& key, quint16 port) {
  sslSetup(certificate, key);
  _tls = true;
  return start(port);
}

QUrl TestServer::baseUrl() const {
  return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(_tls ? QLatin1String("https") : QLatin1String("http")).arg(_port));
}

QUrl TestServer::wsUrl() const {
  return QUrl(QStringLiteral("%1://127.0.0.1:%2/ws").arg(_tls ? QLatin1String("wss") : QLatin1String("ws")).arg(_port));
}

// Empty parts are dropped here and in handleRequest alike, so "/api/media/" and "/api/media" lead
// to the same route.
void TestServer::route(const QByteArray& method, const QString& pattern, Handler handler) {
  _routes.push_back({method, pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts), std::move(handler)});
}

// A token is "t", a counter, a dash and 32 hex digits from two padded 64-bit numbers. The counter
// keeps tokens distinct and the digits make them hard to guess. Only the hash goes into _sessions,
// so the caller must keep the returned text.
QString TestServer::issueToken(qint64 userId) {
  const QString token = QStringLiteral("t%1-%2%3")
                            .arg(_nextToken++)
                            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  const QString session = sessionKey(token);
  _sessions.insert(session, userId);
  changed(QStringLiteral("session"), session);
  return token;
}

// Later requests with this token have no user. Unlike revokeSession, this does not close the
// session's open channels itself.
void TestServer::revokeToken(const QString& token) {
  const QString session = sessionKey(token);
  _sessions.remove(session);
  changed(QStringLiteral("session"), session);
}

void TestServer::revokeSession(const QString& session) {
  _sessions.remove(session);
  changed(QStringLiteral("session"), session);
  // Gathered before closing, since a close may change _channels while it is being walked; QPointer
  // covers a socket deleted in between.
  QList<QPointer<QWebSocket>> closing;
  for (const auto& c : _channels)
    if (c.session == session && c.socket) closing << c.socket;
  for (const auto& socket : closing)
    if (socket) socket->close(QWebSocketProtocol::CloseCode(4401), QStringLiteral("unauthorized"));
}

QString TestServer::sessionKey(const QString& token) {
  return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<qint64> TestServer::userOf(const QString& token) const { return userOfSession(sessionKey(token)); }

std::optional<qint64> TestServer::userOfSession(const QString& session) const {
  auto it = _sessions.find(session);
  if (it == _sessions.end()) return std::nullopt;
  return it.value();
}

void TestServer::setFailing(bool on) { _failing = on; }

// Switching off answers the held requests in the order they came. Each keeps the user found on
// arrival but meets the failing switch and fixed answers as they stand now. The list is moved out
// first, so requests stalled again meanwhile go into a fresh one.
void TestServer::setStalled(bool on) {
  _stalled = on;
  if (on) return;
  auto held = std::move(_held);
  _held.clear();
  for (auto& h : held) dispatch(h.request, *h.reply);
}

// The key is method, space and path, as in "GET /api/x", so a second answer for the same pair
// replaces the first.
void TestServer::answerOn(const QByteArray& method, const QString& path, FixedAnswer answer) {
  _fixed.insert(QString::fromLatin1(method) + QLatin1Char(' ') + path, std::move(answer));
}

void TestServer::answerOn(const QByteArray& method, const QString& path, int status,
                          const Json& body, int times) {
  answerOn(method, path, FixedAnswer{status, QByteArray::fromStdString(body.dump()), "application/json", times});
}

// Returning false passes the request on to missingHandler, which must answer it; returning true
// means it is answered, held or upgraded from here.
bool TestServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // The HTTP server hands over a request it takes for an upgrade with its bytes still unread
  // (its others are read once they came whole): it takes the socket over once this answers yes.
  const bool upgrading = socket->isTransactionStarted();
  Listener::dispatched(socket);
  // A page's request, or one for another host's name, is left unhandled: missingHandler
  // refuses it, and a refused realtime upgrade never reaches the channel's server.
  if (webRefusal(*this, request.headers())) return false;
  Request r;
  r.method = methodName(request.method());
  r.rawPath = request.url().path(QUrl::FullyEncoded).toUtf8();
  // Split while still encoded, then decoded part by part: "a%2Fb" stays one segment and becomes
  // "a/b". Decoding first would make it two and match another route.
  for (const QByteArray& part : r.rawPath.split('/')) {
    if (!part.isEmpty()) r.segments << QUrl::fromPercentEncoding(part);
  }
  r.query = request.query();
  r.headers = request.headers();
  r.body = request.body();
  r.address = socket->peerAddress().toString();
  // An unknown token is not refused here: session gets its hash, userId stays empty, and each
  // route decides whether it needs a user.
  const QByteArray auth = r.header("authorization");
  if (auth.startsWith("Bearer ")) {
    r.session = sessionKey(QString::fromUtf8(auth.mid(7)));
    r.userId = userOfSession(r.session);
  }

  // The realtime upgrade goes to the channel; any other upgrade is answered by missingHandler.
  if (upgrading) {
    if (!realtimeUpgrade(r)) return false;
    Listener::upgraded(socket);
    return true;
  }

  // Recorded before the stall check, so a test can see a request that is still waiting for its
  // answer.
  record(_requests, r);
  emit requestSeen();
  // Shared, because a stalled request keeps its reply after this method has returned.
  auto reply = std::make_shared<Reply>(makeResponder(request, socket));
  if (_stalled && r.path().startsWith(QLatin1String("/api/"))) {
    _held.push_back({std::move(r), reply});
    return true;
  }
  dispatch(r, *reply);
  return true;
}

// Runs webRefusal a second time because handleRequest can pass on only false, not the reason.
void TestServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  Reply reply(makeResponder(request, socket));
  if (const auto refused = webRefusal(*this, request.headers()))
    return reply.error(refused->status, refused->code, refused->message);
  // Otherwise only an upgrade this server does not take comes here.
  reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверный запрос перехода на другой протокол"));
}

// NotJson comes first because it has its own answer; other standard exceptions become a 400. If
// the handler had already answered before throwing, take() gives null and the error is dropped.
// commit follows a refusal as well as a normal answer.
void TestServer::dispatch(const Request& request, Reply& reply) {
  // Whatever a request holds, it gets an answer and the server goes on.
  try {
    dispatchRoute(request, reply);
  } catch (const NotJson&) {
    const WebRefusal refused = notJsonRefusal();
    reply.error(refused.status, refused.code, refused.message);
  } catch (const std::exception& e) {
    const QString why = refusal(e);
    logRefusal(request.method + ' ' + request.rawPath.left(200), why, e);
    reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверный запрос: %1").arg(why));
  }
  commit();
}

// The order of the checks is the rule: the failing switch beats fixed answers, and those beat
// routes. Failing touches only paths under "/api/", and "/ws" is refused here because a real
// upgrade never gets this far.
void TestServer::dispatchRoute(const Request& request, Reply& reply) {
  const QString path = request.path();
  if (path == QLatin1String("/ws")) {
    reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Канал открывается запросом перехода на WebSocket"));
    return;
  }
  if (_failing && path.startsWith(QLatin1String("/api/"))) {
    reply.error(500, QStringLiteral("server_error"), QStringLiteral("Сбой сервера"));
    return;
  }
  auto fixed = _fixed.find(QString::fromLatin1(request.method) + QLatin1Char(' ') + path);
  if (fixed != _fixed.end()) {
    // Copied first, since the entry may be erased on the next line. With times 2 it answers twice
    // and then the routes take over; 0 or a negative value keeps it for good.
    FixedAnswer answer = fixed.value();
    if (fixed->times > 0 && --fixed->times == 0) _fixed.erase(fixed);
    Headers headers;
    if (!answer.contentType.isEmpty()) headers.push_back({"Content-Type", answer.contentType});
    reply.raw(answer.status, headers, answer.body);
    return;
  }
  // Tells 405 from 404: a path that fits only routes of other methods is known, so the search goes
  // on past them and ends in 405.
  bool pathKnown = false;
  for (const Route& route : _routes) {
    if (route.pattern.size() != request.segments.size()) continue;
    Params params;
    bool match = true;
    for (int i = 0; i < route.pattern.size() && match; ++i) {
      const QString& p = route.pattern[i];
      if (p.startsWith(QLatin1Char('{')) && p.endsWith(QLatin1Char('}'))) {
        // Strips the braces: for "/api/media/{id}/sources", the path "/api/media/ab/sources" gives
        // id the value "ab".
        params.insert(p.mid(1, p.size() - 2), request.segments[i]);
      } else {
        match = p == request.segments[i];
      }
    }
    if (!match) continue;
    pathKnown = true;
    if (route.method != request.method) continue;
    route.handler(request, params, reply);
    // A handler that returns without answering would leave the client waiting; one that will
    // answer later must call hold(), which marks this reply as sent.
    if (!reply.sent()) reply.error(500, QStringLiteral("server_error"), QStringLiteral("Маршрут не ответил"));
    return;
  }
  if (pathKnown) {
    reply.error(405, QStringLiteral("method_not_allowed"), QStringLiteral("Метод не поддерживается"));
  } else {
    reply.error(404, QStringLiteral("not_found"), QStringLiteral("Не найдено"));
  }
}

}  // namespace pelk::testserver
