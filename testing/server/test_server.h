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

  // Header value by case-insensitive name; empty when absent.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
  QString path() const { return QLatin1Char('/') + segments.join(QLatin1Char('/')); }
  // The body as a JSON object; nullopt when it is not one.
  std::optional<Json> json() const;
};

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
  bool sent() const { return _sent; }

 private:
  std::unique_ptr<QHttpServerResponder> _responder;
  // The responder keeps a plain pointer; a held reply may outlive the connection.
  QPointer<QTcpSocket> _socket;
  bool _sent = false;
};

using Params = QHash<QString, QString>;
using Handler = std::function<void(const Request&, const Params&, Reply&)>;

// A fixed answer for one method and path, given by a test.
struct FixedAnswer {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json";
  int times = -1;  // -1: every time
};

// In-memory messaging server on 127.0.0.1 speaking "/api/..." and the realtime "/ws".
// Each area registers its routes from its own server_<area>.cpp and keeps its state in
// an area object (area<T>()), so areas grow without touching each other.
class TestServer : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit TestServer(QObject* parent = nullptr);
  ~TestServer() override;

  // Listens on 127.0.0.1; port 0 lets the system choose. False when listening fails.
  bool start(quint16 port = 0);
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

  // Bearer tokens.
  QString issueToken(qint64 userId);
  void revokeToken(const QString& token);
  std::optional<qint64> userOf(const QString& token) const;

  // Switches.
  void setFailing(bool on);  // every API request answers 500
  void setStalled(bool on);  // API requests wait unanswered; switching off answers them
  // Answers method + path (decoded, e.g. "/api/me") with the given status and body.
  void answerOn(const QByteArray& method, const QString& path, FixedAnswer answer);
  void answerOn(const QByteArray& method, const QString& path, int status, const Json& body,
                int times = -1);
  void clearAnswers() { _fixed.clear(); }

  // Every request seen, in order.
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
  const QList<Json>& framesReceived() const { return _framesIn; }
  const QStringList& acks() const { return _acks; }
  // Sends a frame to the channels authenticated with this token.
  void sendFrameToToken(const Json& frame, const QString& token);
  // Area hooks of the channel: members added to "hello", and frames of other kinds.
  std::function<void(const QString& token, Json& hello)> helloHook;
  std::function<void(const QString& token, const Json& frame)> frameHook;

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
    QString token;
  };
  struct Held {
    Request request;
    std::shared_ptr<Reply> reply;
  };

  void dispatch(const Request& request, Reply& reply);
  void onWebSocket();
  void onFrame(QWebSocket* socket, const QString& text);

  quint16 _port = 0;
  std::vector<Route> _routes;
  std::map<std::type_index, std::shared_ptr<void>> _areas;
  QHash<QString, qint64> _tokens;
  int _nextToken = 1;
  bool _failing = false;
  bool _stalled = false;
  std::vector<Held> _held;
  QHash<QString, FixedAnswer> _fixed;  // "METHOD path"
  QList<Request> _requests;

  bool _silent = false;
  bool _pongs = true;
  std::vector<Channel> _channels;
  int _connectionsSeen = 0;
  int _nextEvent = 1;
  QList<Json> _framesIn;
  QStringList _acks;
};

// Route registrars, one per area file.
void registerCoreRoutes(TestServer& server);
void registerMediaRoutes(TestServer& server);
void registerAccountRoutes(TestServer& server);

}  // namespace pelk::testserver
