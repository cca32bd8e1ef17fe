#pragma once
// Requests to a test server over real HTTP on loopback, as the server tests make them.
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>

#include "run_task.h"
#include "server_accounts.h"
#include "server_media.h"
#include "test_server.h"

namespace pelk::testserver::client {

using pelk::testing::waitUntil;

struct Answer {
  int status = 0;
  Json body;
  QByteArray raw;
};

// The resident memory of this process.
inline qint64 residentBytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
  }
  return 0;
}

// The Host line of a request to the server, as clients send it.
inline QByteArray hostLine(const TestServer& server) {
  return "Host: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n";
}

// One request, waited for on the event loop.
inline Answer call(const TestServer& server, const QByteArray& method, const QString& path, const QString& token = {},
            const std::optional<Json>& body = std::nullopt, const QByteArray& rawBody = {}) {
  static QNetworkAccessManager net;
  QNetworkRequest request(server.baseUrl().resolved(QUrl(path)));
  if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QByteArray data = rawBody;
  if (body) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    data = QByteArray::fromStdString(body->dump());
  }
  QNetworkReply* reply = net.sendCustomRequest(request, method, data);
  EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
  Answer out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.raw = reply->readAll();
  out.body = Json::parse(out.raw.toStdString(), nullptr, false);
  reply->deleteLater();
  return out;
}

// One request on a connection of its own (from the given local address, any of loopback's,
// when one is given), as a page's browser or a script sends it; the answer once its head and
// announced body came, or the connection closed.
struct RawAnswer {
  int status = 0;  // 0 when no answer came
  QByteArray raw;  // the whole answer
  Json body;
};
inline RawAnswer rawExchange(quint16 port, const QByteArray& request, const QHostAddress& from = {}) {
  QTcpSocket socket;
  if (!from.isNull()) EXPECT_TRUE(socket.bind(from)) << from.toString().toStdString();
  socket.connectToHost(QHostAddress::LocalHost, port);
  EXPECT_TRUE(socket.waitForConnected(5000));
  socket.write(request);
  RawAnswer out;
  waitUntil([&] {
    out.raw += socket.readAll();
    const qsizetype end = out.raw.indexOf("\r\n\r\n");
    if (end < 0) return socket.state() != QAbstractSocket::ConnectedState;
    const qsizetype at = out.raw.toLower().indexOf("\r\ncontent-length:");
    if (at < 0 || at > end) return true;
    const qint64 length = out.raw.mid(at + 17, out.raw.indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong();
    return out.raw.size() >= end + 4 + length;
  });
  if (out.raw.startsWith("HTTP/1.1 ")) out.status = out.raw.mid(9, 3).toInt();
  out.body = Json::parse(out.raw.mid(out.raw.indexOf("\r\n\r\n") + 4).toStdString(), nullptr, false);
  return out;
}

// A JSON request as call() makes it, from the given local address.
inline Answer callFrom(const TestServer& server, const QHostAddress& from, const QByteArray& method, const QString& path,
                       const Json& body) {
  const QByteArray data = QByteArray::fromStdString(body.dump());
  const RawAnswer got = rawExchange(server.port(),
                                    method + ' ' + path.toUtf8() + " HTTP/1.1\r\n" + hostLine(server) +
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        QByteArray::number(data.size()) + "\r\n\r\n" + data,
                                    from);
  Answer out;
  out.status = got.status;
  out.body = got.body;
  out.raw = got.raw.mid(got.raw.indexOf("\r\n\r\n") + 4);
  return out;
}

using pelk::testserver::b64;

// A sign-in with the given key.
inline Json loginBody(const QString& name, const QByteArray& authKey) {
  return Json{{"username", ss(name)}, {"authKey", b64(authKey)}, {"device", Json::object()}};
}

inline Json registration(const QString& name) {
  return Json{{"username", ss(name)},
              {"displayName", ss(name)},
              {"kdfSalt", b64(QByteArray(16, 's'))},
              {"kdfIterations", 600000},
              {"authKey", b64("auth-" + name.toUtf8())},
              {"vault", b64("vault")},
              {"identity", b64("identity-" + name.toUtf8())},
              {"device", {{"name", "test"}, {"platform", "linux"}}}};
}

struct Account {
  qint64 id = 0;
  QString token;
};

inline Account signUp(const TestServer& server, const QString& name) {
  const Answer a = call(server, "POST", QStringLiteral("/api/auth/register"), {}, registration(name));
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return {a.body["me"]["user"]["id"].get<qint64>(), qs(a.body["token"].get<std::string>())};
}

inline Account signIn(const TestServer& server, const QString& name) {
  const Json body{{"username", ss(name)}, {"authKey", b64("auth-" + name.toUtf8())}, {"device", Json::object()}};
  const Answer a = call(server, "POST", QStringLiteral("/api/auth/login"), {}, body);
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return {a.body["me"]["user"]["id"].get<qint64>(), qs(a.body["token"].get<std::string>())};
}

// An upload of the bytes, for the chat when one is given; its id.
inline QString uploadMedia(const TestServer& server, const Account& as, const QByteArray& bytes,
                           std::optional<qint64> chat = std::nullopt) {
  const QString path = chat ? QStringLiteral("/api/media?chatId=%1").arg(*chat) : QStringLiteral("/api/media");
  const Answer a = call(server, "POST", path, as.token, std::nullopt, bytes);
  EXPECT_EQ(a.status, 200) << a.raw.left(300).toStdString();
  return qs(a.body.value("id", std::string()));
}

// The device of the account's session.
inline qint64 deviceOf(TestServer& server, const Account& as) {
  return server.area<Accounts>().deviceOfSession.value(TestServer::sessionKey(as.token));
}

inline qint64 directChat(const TestServer& server, const Account& from, const Account& to) {
  const Answer a = call(server, "POST", QStringLiteral("/api/chats/direct"), from.token, Json{{"peerId", to.id}});
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return a.body["id"].get<qint64>();
}

// A message with no per-device keys (no device of these accounts registered keys).
inline qint64 post(const TestServer& server, const Account& from, qint64 chat, const QByteArray& body) {
  const Json message{{"clientId", ss(QString::fromLatin1(body.toHex()))}, {"body", b64(body)},
                     {"keys", Json::object()}, {"history", b64("own-" + body)}};
  const Answer a = call(server, "POST", QStringLiteral("/api/chats/%1/messages").arg(chat), from.token, message);
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return a.body["id"].get<qint64>();
}

inline Json messages(const TestServer& server, const Account& as, qint64 chat) {
  const Answer a = call(server, "GET", QStringLiteral("/api/chats/%1/messages?limit=100").arg(chat), as.token);
  EXPECT_EQ(a.status, 200) << a.raw.toStdString();
  return a.body["messages"];
}

// Copies of media files number from .. from + count - 1, as a device announces them.
inline Json replicaCopies(int from, int count) {
  Json list = Json::array();
  for (int n = from; n < from + count; ++n)
    list.push_back(Json{{"id", QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0')).toStdString()},
                        {"hash", std::string(64, 'a')}, {"size", 10}});
  return list;
}
// Makes the files of the copies uploads of the account that the server stored (their bytes
// gone since), so that its devices may announce copies of them.
inline Json storedUploads(TestServer& server, const Account& as, const Json& copies) {
  auto& area = server.area<MediaArea>();
  for (const Json& copy : copies) {
    const QString id = qs(copy["id"].get<std::string>());
    area.owners[id] = as.id;
    area.chats.try_emplace(id, std::nullopt);
  }
  return copies;
}
inline Answer announceReplicas(const TestServer& server, const Account& as, bool reset, const Json& copies) {
  return call(server, "POST", QStringLiteral("/api/media/replicas"), as.token, Json{{"reset", reset}, {"copies", copies}});
}

// The head of a realtime upgrade as a client sends it, with the given lines in place of
// its Connection and Upgrade lines.
inline QByteArray upgradeHead(const TestServer& server,
                       const QByteArray& lines = "Connection: Upgrade\r\nUpgrade: websocket\r\n",
                       const QByteArray& requestLine = "GET /ws HTTP/1.1") {
  return requestLine + "\r\n" + hostLine(server) + lines +
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A client's (masked) realtime frame; `announced` is the length its header gives when the
// payload is only the start of it.
inline QByteArray wsFrame(int opcode, bool last, const QByteArray& payload, qint64 announced = -1) {
  const qint64 length = announced < 0 ? payload.size() : announced;
  QByteArray frame;
  frame.append(char((last ? 0x80 : 0) | opcode));
  if (length < 126) {
    frame.append(char(0x80 | length));
  } else if (length < 65536) {
    frame.append(char(0x80 | 126));
    frame.append(char(length >> 8)).append(char(length & 0xff));
  } else {
    frame.append(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.append(char((length >> (8 * i)) & 0xff));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (qsizetype i = 0; i < payload.size(); ++i) frame.append(char(payload[i] ^ mask[i % 4]));
  return frame;
}
inline constexpr int kText = 1, kPing = 9;

// The head of an upload of `length` bytes, with the given lines besides.
inline QByteArray uploadHead(const TestServer& server, const QString& token, qint64 length,
                             const QByteArray& lines = {}) {
  return "POST /api/media HTTP/1.1\r\n" + hostLine(server) + "Authorization: Bearer " + token.toUtf8() +
         "\r\nContent-Type: application/octet-stream\r\n" + lines + "Content-Length: " + QByteArray::number(length) +
         "\r\n\r\n";
}

// A realtime channel of the server, signed in with a token unless it is empty; keeps the
// frames it receives.
class Channel {
 public:
  Channel(const TestServer& server, const QString& token) {
    QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      frames.push_back(Json::parse(text.toStdString(), nullptr, false));
    });
    _socket.open(server.wsUrl());
    EXPECT_TRUE(waitUntil([&] { return _socket.state() == QAbstractSocket::ConnectedState; }));
    if (token.isEmpty()) return;
    send(Json{{"t", "auth"}, {"token", ss(token)}});
    EXPECT_TRUE(next("hello"));
  }
  void send(const Json& frame) { _socket.sendTextMessage(qs(frame.dump())); }
  // The next frame of a type not taken yet, waited for; nullopt when none came.
  std::optional<Json> next(const std::string& type) {
    std::optional<Json> found;
    waitUntil([&] {
      for (; _taken < frames.size(); ++_taken) {
        if (frames[_taken].is_object() && frames[_taken].value("t", std::string()) == type) {
          found = frames[_taken++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void close() {
    _socket.close();
    waitUntil([&] { return _socket.state() == QAbstractSocket::UnconnectedState; });
  }
  bool open() const { return _socket.state() == QAbstractSocket::ConnectedState; }
  QWebSocket& socket() { return _socket; }

  std::vector<Json> frames;

 private:
  QWebSocket _socket;
  size_t _taken = 0;
};

}  // namespace pelk::testserver::client
