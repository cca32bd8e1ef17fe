// The messaging server under any request and any realtime frame, over real loopback
// connections, with two accounts, a direct chat and a group in place. The first byte picks
// the form:
//   0: a request made of the rest: "METHOD PATH\n" and the body, sent with a length and,
//      by the second byte, Alice's token, Bob's token or none;
//   1: the rest as raw bytes on a fresh connection;
//   2: the rest as a text frame on Alice's signed-in channel;
//   3: the rest as a text frame on a channel that has not signed in.
// Whatever comes, the server must answer (or close) and serve the next request.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz_support.h"
#include "server_limits.h"
#include "test_server.h"

using namespace pelk;
using namespace pelk::testserver;

namespace {

// Runs the event loop until done() or the time is up.
bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// One request on a fresh connection; the answer's bytes (empty when none came in time).
QByteArray exchange(quint16 port, const QByteArray& request, int ms) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!spin([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 2000)) return {};
  socket.write(request);
  QByteArray answer;
  spin(
      [&] {
        answer += socket.readAll();
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (socket.state() != QAbstractSocket::ConnectedState) return true;
        if (end < 0) return false;
        const qsizetype at = answer.toLower().indexOf("content-length:");
        if (at < 0 || at > end) return true;
        const qsizetype eol = answer.indexOf("\r\n", at);
        const qint64 length = answer.mid(at + 15, eol - at - 15).trimmed().toLongLong();
        return answer.size() >= end + 4 + length;
      },
      ms);
  socket.abort();
  return answer;
}

QByteArray httpRequest(quint16 port, const QByteArray& method, const QByteArray& path, const QString& token,
                       const QByteArray& body) {
  QByteArray r = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nContent-Type: application/json\r\n";
  if (!token.isEmpty()) r += "Authorization: Bearer " + token.toUtf8() + "\r\n";
  return r + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray post(quint16 port, const QByteArray& path, const QString& token, const Json& body) {
  const QByteArray answer = exchange(port, httpRequest(port, "POST", path, token, QByteArray::fromStdString(body.dump())), 5000);
  return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

struct World {
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<TestServer> server;
  QString alice, bob;
  std::unique_ptr<QWebSocket> signedIn, anonymous;

  World() {
    static int argc = 1;
    static char name[] = "fuzz_server";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
    server = std::make_unique<TestServer>();
    server->setRecords(TestServer::Records::none);
    // Small caps keep each run quick; the same code refuses at any size.
    server->area<Limits>().bodyBytes = 64 * 1024;
    server->area<Limits>().uploadBytes = 256 * 1024;
    server->area<Limits>().frameBytes = 64 * 1024;
    if (!server->start()) std::abort();
    const quint16 port = server->port();
    const auto account = [&](const char* name) {
      const Json body{{"username", name}, {"displayName", name}, {"kdfSalt", "c2FsdHNhbHRzYWx0c2FsdA=="},
                      {"kdfIterations", 100000}, {"authKey", "a2V5"}, {"device", {{"name", "fuzz"}}}};
      const Json answer = Json::parse(post(port, "/api/auth/register", {}, body).toStdString(), nullptr, false);
      if (!answer.is_object() || !answer.contains("token")) std::abort();
      return qs(answer["token"].get<std::string>());
    };
    alice = account("alice");
    bob = account("bobby");
    post(port, "/api/chats/direct", alice, Json{{"peerId", 2}});
    post(port, "/api/groups", alice, Json{{"title", "Группа"}, {"memberIds", {2}}});
    signedIn = channel(alice);
    anonymous = channel({});
  }

  std::unique_ptr<QWebSocket> channel(const QString& token) {
    auto socket = std::make_unique<QWebSocket>();
    socket->open(server->wsUrl());
    if (!spin([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000)) std::abort();
    if (!token.isEmpty()) socket->sendTextMessage(qs(Json{{"t", "auth"}, {"token", ss(token)}}.dump()));
    return socket;
  }

  // A frame on a channel; a channel the frame closed is opened again.
  void frame(std::unique_ptr<QWebSocket>& socket, const QString& token, const QByteArray& text) {
    if (socket->state() != QAbstractSocket::ConnectedState) socket = channel(token);
    socket->sendTextMessage(QString::fromUtf8(text));
    // A ping after it: its pong says the frame was handled (or the channel closed).
    bool pong = false;
    auto c = QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                              [&](const QString& t) { pong = pong || t.contains(QLatin1String("\"pong\"")); });
    socket->sendTextMessage(QStringLiteral(R"({"t":"ping"})"));
    spin([&] { return pong || socket->state() != QAbstractSocket::ConnectedState; }, 2000);
    QObject::disconnect(c);
  }

  // The server still answers.
  void alive() {
    const QByteArray answer = exchange(server->port(), httpRequest(server->port(), "GET", "/api/echo", {}, {}), 5000);
    if (!answer.startsWith("HTTP/1.1 200")) {
      std::fprintf(stderr, "the server stopped answering\n");
      std::abort();
    }
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = world();
  const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const qsizetype line = input.indexOf('\n');
      const QByteArray head = line < 0 ? input : input.left(line);
      const QByteArray body = line < 0 ? QByteArray() : input.mid(line + 1);
      const qsizetype space = head.indexOf(' ');
      QByteArray method = space < 0 ? QByteArray("GET") : head.left(space);
      QByteArray path = space < 0 ? head : head.mid(space + 1);
      // Only what a request line can hold; the raw form covers the rest.
      for (QByteArray* part : {&method, &path}) {
        part->replace('\r', "%0D").replace(' ', "%20");
        if (part->isEmpty()) *part = "/";
      }
      if (!path.startsWith('/')) path.prepend('/');
      const int who = size > 1 ? data[1] % 3 : 0;
      exchange(w.server->port(), httpRequest(w.server->port(), method, path, who == 0 ? w.alice : who == 1 ? w.bob : QString(), body), 2000);
      break;
    }
    case 1:
      exchange(w.server->port(), input, 200);
      break;
    case 2:
      w.frame(w.signedIn, w.alice, input);
      break;
    case 3:
      w.frame(w.anonymous, {}, input);
      break;
  }
  w.alive();
  return 0;
}
