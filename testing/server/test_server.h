#pragma once
#include <QAbstractHttpServer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <typeindex>
#include <vector>

#include "json.h"

class QHttpServerResponder;
class QWebSocket;

namespace pelk::testserver {

// One HTTP request as the routes see it (a copy: stalled requests outlive the socket's).
struct Request {
  QByteArray method;     // "GET", "POST", ...
  QByteArray rawPath;    // as sent, percent-encoded
  QStringList segments;  // decoded path segments
  QUrlQuery query;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  std::optional<qint64> userId;  // from a valid bearer token
  QString session;               // the key of the bearer token (TestServer::sessionKey), empty without one
  QString address;               // of the client

  // Header value by case-insensitive name; empty when absent.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
  QString path() const { return QLatin1Char('/') + segments.join(QLatin1Char('/')); }
  // The body as a JSON object; nullopt when it is not one.
  std::optional<Json> json() const;
};

// Hexadecimal text of random bytes from the system's generator: ids, codes and secrets.
QString randomHex(int bytes);
// A six-digit code from the same generator.
QString randomCode();

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// The answer to one request; exactly one of the write forms is used.
class Reply {
 public:
  explicit Reply(QHttpServerResponder&& responder);
  ~Reply();
  Reply(Reply&&) noexcept;

  void json(int status, const Json& body);
  // The error body {"code", "message", "details"}.
  void error(int status, const QString& code, const QString& message,
             std::optional<Json> details = std::nullopt);
  void raw(int status, const Headers& headers, const QByteArray& body);
  // Announces contentLength bytes, sends only part of them and drops the connection.
  void broken(int status, const Headers& headers, qint64 contentLength, const QByteArray& part);
  // A body of `length` bytes of what `source` gives (looked up for each piece; null once
  // gone) from `offset`, fed to the connection as the client reads it, so that the answer
  // holds no copy of the bytes. With `sendOnly` below `length`, only that many go and the
  // connection is dropped, as broken() does.
  void stream(int status, const Headers& headers, std::function<QByteArray()> source, qint64 offset, qint64 length,
              qint64 sendOnly = -1);
  bool sent() const { return _sent; }
  // Takes the answer over, to be given later; this one counts as sent.
  std::shared_ptr<Reply> hold();

 private:
  std::unique_ptr<QHttpServerResponder> _responder;
  // The responder keeps a plain pointer; a held reply may outlive the connection.
  QPointer<QTcpSocket> _socket;
  bool _sent = false;

  // The socket the answer goes to, once: null when it went or was already given.
  QTcpSocket* take();
};

// 401 "Нужно войти": no valid session.
inline void unauthorized(Reply& reply) {
  reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
}
inline std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

using Params = QHash<QString, QString>;
using Handler = std::function<void(const Request&, const Params&, Reply&)>;

// A fixed answer for one method and path, given by a test.
struct FixedAnswer {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json";
  int times = -1;  // -1: every time
};

class Store;
class Listener;

// The areas a server serves. Each needs the ones before it: groups live on chats, chats on
// accounts.
enum class Areas { core, media, accounts, chats, all };

// Messaging server on 127.0.0.1 speaking "/api/..." and the realtime "/ws", in memory or,
// once openData is called, kept in a data folder as well.
// Each area registers its routes from its own server_<area>.cpp and keeps its state in
// an area object (area<T>()), so areas grow without touching each other.
class TestServer : public QAbstractHttpServer {
  Q_OBJECT

 public:
  // The whole server, unless a test asks for less.
  explicit TestServer(Areas areas = Areas::all, QObject* parent = nullptr);
  ~TestServer() override;

  // Loads the records kept in dir and keeps every later change there; before start.
  // False, with error set, when the folder cannot be used.
  bool openData(const QString& dir, QString& error);
  // Listens on 127.0.0.1; port 0 lets the system choose. False when listening fails.
  bool start(quint16 port = 0);
  // The same over TLS with this certificate: the addresses become https and wss.
  bool startTls(const QSslCertificate& certificate, const QSslKey& key, quint16 port = 0);
  quint16 port() const { return _port; }
  QUrl baseUrl() const;  // http://127.0.0.1:<port>
  QUrl wsUrl() const;    // ws://127.0.0.1:<port>/ws

  // A pattern's segments in braces match one decoded path segment: "/api/media/{id}".
  void route(const QByteArray& method, const QString& pattern, Handler handler);

  // The state object of one area, made on first use.
  template <typename T>
  T& area() {
    auto& slot = _areas[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Bearer tokens. The server knows a token only by its session key (a digest), so the
  // tokens themselves are never kept.
  QString issueToken(qint64 userId);
  void revokeToken(const QString& token);
  // Ends a session: its token stops working and its realtime channels close with 4401.
  void revokeSession(const QString& session);
  std::optional<qint64> userOf(const QString& token) const;
  static QString sessionKey(const QString& token);
  std::optional<qint64> userOfSession(const QString& session) const;

  // Records kept with a data folder. An area names each kind it keeps with how one record
  // is written (nullopt: the record is gone) and read back; a route marks what it changed,
  // and every marked record is written in one transaction before the answer leaves.
  struct Kept {
    std::function<std::optional<QByteArray>(const QString& id)> save;
    std::function<void(const QString& id, const QByteArray& body)> load;
  };
  void keep(const QString& kind, Kept kept);
  // A JSON record kind.
  void keepJson(const QString& kind, std::function<std::optional<Json>(const QString& id)> save,
                std::function<void(const QString& id, const Json& body)> load);
  // A counter of ids, kept when it moved.
  void keepCounter(const QString& name, qint64* value);
  void changed(const QString& kind, const QString& id);
  void changed(const QString& kind, qint64 id) { changed(kind, QString::number(id)); }
  bool persistent() const { return _store != nullptr; }

  // The server's proof that it is the one that wrote "server.secret" into its data folder:
  // the hexadecimal SHA-256 of the secret, a colon and the nonce. The secret is new at
  // every start.
  QByteArray proof(const QByteArray& nonce) const;

  // Switches.
  // Off: as a stopped server, it no longer listens and cuts every connection off, so that
  // clients are refused. On: it listens on its port again (false when it cannot).
  bool setListening(bool on);
  void setFailing(bool on);  // every API request answers 500
  void setStalled(bool on);  // API requests wait unanswered; switching off answers them
  // Answers method + path (decoded, e.g. "/api/me") with the given status and body.
  void answerOn(const QByteArray& method, const QString& path, FixedAnswer answer);
  void answerOn(const QByteArray& method, const QString& path, int status, const Json& body,
                int times = -1);
  void clearAnswers() { _fixed.clear(); }

  // What requests(), framesReceived() and acks() keep: the newest kRecordRing of each (the
  // default), all of them (a test that looks back over a long run), or none (the program).
  enum class Records { ring, all, none };
  static constexpr qsizetype kRecordRing = 2000;
  void setRecords(Records records) { _records = records; }
  // Keeps an item of a list a test looks back on, as the records are kept.
  template <typename List, typename T>
  void record(List& list, const T& item) const {
    if (_records == Records::none) return;
    if (_records == Records::ring && qsizetype(list.size()) >= kRecordRing) list.erase(list.begin());
    list.push_back(item);
  }

  // The requests seen, in order (see Records).
  const QList<Request>& requests() const { return _requests; }
  int stalledCount() const { return int(_held.size()); }

  // Realtime channel.
  void setSilent(bool on) { _silent = on; }  // never says "hello"
  void setPongs(bool on) { _pongs = on; }    // answers "ping" with "pong"
  // Closes every realtime connection with the code.
  void dropChannels(int closeCode = 1001);
  // Sends a frame to every authenticated channel of the user (all users when userId is 0).
  void sendFrame(const Json& frame, qint64 userId = 0);
  // Sends a frame with a fresh "eventId" (unless it has one); gives the id.
  QString sendEvent(const Json& frame, qint64 userId = 0);
  int channelCount() const;        // open connections
  int authedChannelCount() const;  // connections that sent a valid auth frame
  int connectionsSeen() const { return _connectionsSeen; }
  // What the request bytes that connections hold before their routes run cost now, and the
  // most they cost at once.
  qint64 buffered() const;
  qint64 bufferedPeak() const;
  int openConnections() const;  // HTTP and realtime
  const QList<Json>& framesReceived() const { return _framesIn; }
  const QStringList& acks() const { return _acks; }
  // Sends a frame to the channels authenticated with this session's token.
  void sendFrameToSession(const Json& frame, const QString& session);
  // Area hooks of the channel, given the channel's session: members added to "hello", and
  // frames of other kinds.
  std::function<void(const QString& session, Json& hello)> helloHook;
  std::function<void(const QString& session, const Json& frame)> frameHook;

  // Presence: a user is online while any authenticated channel of theirs is open; the time
  // they were last seen (their newest sign-on or last close) is kept with a data folder.
  bool online(qint64 userId) const;
  std::optional<qint64> lastSeen(qint64 userId) const;
  // Whose presence a user sees (set by the accounts area: people who share a chat); when
  // unset, everyone's.
  std::function<bool(qint64 viewer, qint64 userId)> seesPresence;
  // Sets "online" and, when known, "lastSeenAt" on a user object or a presence frame as the
  // viewer may see them: to others, "online" false and no time.
  void putPresence(qint64 userId, Json& into, qint64 viewer) const;
  // Tells the user's presence to the channels of those who see it.
  void sendPresence(qint64 userId);
  // Sends each authenticated channel the frame built for its user; a null frame sends nothing.
  void sendFrameEach(const std::function<Json(qint64 user)>& build);

 signals:
  void requestSeen();
  void frameReceived();

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  struct Route {
    QByteArray method;
    QStringList pattern;
    Handler handler;
  };
  struct Channel {
    QPointer<QWebSocket> socket;
    std::optional<qint64> userId;
    QString session;
  };
  struct Held {
    Request request;
    std::shared_ptr<Reply> reply;
  };

  void dispatch(const Request& request, Reply& reply);
  void dispatchRoute(const Request& request, Reply& reply);
  void onWebSocket();
  void onFrame(QWebSocket* socket, const QString& text);
  void handleFrame(QWebSocket* socket, const QString& text);
  void onChannelClosed(QWebSocket* socket);
  // Whether the user's new channel fits the bounds of channels per device (its oldest closed
  // to make room) and per account; closes it when not.
  bool admitChannel(QWebSocket* socket, qint64 user, const QString& session);
  void seen(qint64 userId);
  // Writes what the last request or frame changed; a change that cannot be kept stops
  // the server before anything about it is answered.
  void commit();

  quint16 _port = 0;
  bool _tls = false;
  Listener* _listener = nullptr;
  std::vector<Route> _routes;
  std::map<std::type_index, std::shared_ptr<void>> _areas;
  QHash<QString, qint64> _sessions;  // session key -> user
  qint64 _nextToken = 1;

  std::unique_ptr<Store> _store;
  QByteArray _secret = randomHex(32).toLatin1();
  std::vector<std::pair<QString, Kept>> _kept;
  std::vector<std::tuple<QString, qint64*, qint64>> _counters;  // name, value, last kept
  std::set<std::pair<QString, QString>> _marked;                 // kind, id
  bool _failing = false;
  bool _stalled = false;
  std::vector<Held> _held;
  QHash<QString, FixedAnswer> _fixed;  // "METHOD path"
  Records _records = Records::ring;
  QList<Request> _requests;

  bool _silent = false;
  bool _pongs = true;
  std::vector<Channel> _channels;
  int _connectionsSeen = 0;
  qint64 _nextEvent = 1;
  std::map<qint64, qint64> _lastSeen;  // user -> ms since the epoch
  QList<Json> _framesIn;
  QStringList _acks;
};

// Route registrars, one per area file.
void registerCoreRoutes(TestServer& server);
void registerMediaRoutes(TestServer& server);
void registerAccountRoutes(TestServer& server);
void registerChatRoutes(TestServer& server);
void registerGroupRoutes(TestServer& server);

}  // namespace pelk::testserver
