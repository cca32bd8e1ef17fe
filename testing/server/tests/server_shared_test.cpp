// A server that many people share: no account (nor a stranger without one) locks out,
// floods, watches or silences another, through real HTTP and realtime traffic.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

#include "clock.h"
#include "server_accounts.h"
#include "server_client.h"
#include "server_limits.h"
#include "server_media.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;
using pelk::testing::kMiB;

// Bytes of every file in a folder.
qint64 folderBytes(const QString& dir) {
  qint64 total = 0;
  for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

// One HTTP request over its own connection, the body sent in slices as the socket takes
// them (so the sender holds little); keeps the status of the answer.
class RawRequest {
 public:
  RawRequest(const TestServer& server, const QByteArray& head, qint64 bodyBytes) : _left(bodyBytes) {
    QObject::connect(&_socket, &QTcpSocket::connected, [this, head] {
      _socket.write(head);
      feed();
    });
    QObject::connect(&_socket, &QTcpSocket::bytesWritten, [this] { feed(); });
    QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _answer += _socket.readAll(); });
    QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { _closed = true; });
    _socket.connectToHost(QHostAddress::LocalHost, server.port());
  }
  // The status once an answer's head came, 0 before, -1 when the connection ended without one.
  int status() const {
    if (_answer.startsWith("HTTP/1.1 ") && _answer.contains("\r\n\r\n")) return _answer.mid(9, 3).toInt();
    return _closed ? -1 : 0;
  }
  const QByteArray& answer() const { return _answer; }

 private:
  void feed() {
    static const QByteArray slice(256 * 1024, 'u');
    while (_left > 0 && _socket.bytesToWrite() < slice.size()) {
      const qint64 n = std::min<qint64>(_left, slice.size());
      _socket.write(slice.constData(), n);
      _left -= n;
    }
  }
  QTcpSocket _socket;
  qint64 _left;
  QByteArray _answer;
  bool _closed = false;
};

// A server with the limits of one that people use.
class SharedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.area<Limits>() = Limits::forService();
    ASSERT_TRUE(server.start());
  }
  FakeClock clock;
  ScopedClock scoped{clock};
  TestServer server;
};

// A stranger's wrong passwords for one account make the next try from that address wait;
// other accounts sign in meanwhile, and a quiet hour starts the account over.
TEST_F(SharedServer, GuessesSlowTheGuesserAndNoOtherAccount) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(call(server, "POST", QStringLiteral("/api/auth/login"), {}, loginBody(QStringLiteral("alice"), "guess")).status, 403);
  }
  EXPECT_EQ(call(server, "POST", QStringLiteral("/api/auth/login"), {}, loginBody(QStringLiteral("alice"), "guess")).status, 429);
  EXPECT_EQ(signIn(server, QStringLiteral("bobby")).id, bob.id);
  clock.advance(61 * Limits::kMinute);
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(call(server, "POST", QStringLiteral("/api/auth/login"), {}, loginBody(QStringLiteral("alice"), "guess")).status, 403);
  }
  EXPECT_EQ(signIn(server, QStringLiteral("alice")).id, alice.id);
}

// Registrations and code checks are not spent for everyone by one person on a loopback
// server; the whole server still has a ceiling.
TEST_F(SharedServer, OnePersonSpendsNoRateOfOthers) {
  for (int n = 0; n < 25; ++n) signUp(server, QStringLiteral("mass%1").arg(n));
  const Account bob = signUp(server, QStringLiteral("bobby"));

  // Eve tries wrong e-mail codes until her own checks run out.
  const Account eve = signUp(server, QStringLiteral("eve"));
  int wrong = 0;
  for (int challenge = 0; challenge < 7; ++challenge) {
    const Answer started = call(server, "POST", QStringLiteral("/api/me/email"), eve.token, Json{{"email", "eve@example.org"}});
    ASSERT_EQ(started.status, 200) << started.raw.toStdString();
    for (int n = 0; n < 5; ++n, ++wrong) {
      const Answer a = call(server, "POST", QStringLiteral("/api/me/email/confirm"), eve.token,
                            Json{{"challengeId", started.body["challengeId"]}, {"code", "bad"}});
      if (wrong < 30) EXPECT_EQ(a.status, 403) << wrong;
      else EXPECT_EQ(a.status, 429) << wrong;
    }
  }
  // Bob's code still checks.
  const Answer started = call(server, "POST", QStringLiteral("/api/me/email"), bob.token, Json{{"email", "bob@example.org"}});
  const Answer confirmed = call(server, "POST", QStringLiteral("/api/me/email/confirm"), bob.token,
                                Json{{"challengeId", started.body["challengeId"]}, {"code", ss(server.area<Accounts>().lastCode)}});
  EXPECT_EQ(confirmed.status, 200) << confirmed.raw.toStdString();

  server.area<Limits>().allRegistrations = Rate(3, 10 * Limits::kMinute);
  for (int n = 0; n < 3; ++n) signUp(server, QStringLiteral("late%1").arg(n));
  const Answer over = call(server, "POST", QStringLiteral("/api/auth/register"), {}, registration(QStringLiteral("latest")));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body["message"], "Слишком много попыток, повторите позже");
}

// Everything kept is bounded where it is taken; the largest profile the server accepts
// keeps a chat list of a thousand such peers far below what the client reads.
TEST_F(SharedServer, NothingStoredOutgrowsItsBound) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account eve = signUp(server, QStringLiteral("eve"));
  const qint64 chat = directChat(server, eve, alice);
  const auto registrationWith = [](const char* key, const Json& value) {
    Json body = registration(QStringLiteral("mallory"));
    body[key] = value;
    return body;
  };
  const auto post = [&](const char* key, const Json& value) {
    Json body{{"clientId", "big"}, {"body", b64("x")}, {"keys", Json::object()}};
    body[key] = value;
    return body;
  };
  const std::string bigBody = b64(QByteArray(bounds::kMessageBody + 1, 'x'));
  struct Case {
    const char* name;
    QByteArray method;
    QString path;
    Json body;
  };
  const std::vector<Case> cases{
      {"a display name of 65 letters", "POST", QStringLiteral("/api/auth/register"), registrationWith("displayName", std::string(65, 'x'))},
      {"a display name of 17 MiB", "POST", QStringLiteral("/api/auth/register"), registrationWith("displayName", std::string(17 * kMiB, 'x'))},
      {"a user name of 33 letters", "POST", QStringLiteral("/api/auth/register"), registrationWith("username", std::string(33, 'm'))},
      {"a user name with a space", "POST", QStringLiteral("/api/auth/register"), registrationWith("username", "mal lory")},
      {"an identity longer than a key", "POST", QStringLiteral("/api/auth/register"), registrationWith("identity", b64(QByteArray(66, 'k')))},
      {"a device name of 129 letters", "POST", QStringLiteral("/api/auth/register"),
       registrationWith("device", Json{{"name", std::string(129, 'd')}})},
      {"a patched display name of 65 letters", "PATCH", QStringLiteral("/api/me"), Json{{"displayName", std::string(65, 'x')}}},
      {"a patched bio of 1025 letters", "PATCH", QStringLiteral("/api/me"), Json{{"bio", std::string(1025, 'x')}}},
      {"a style of 5 KiB", "PATCH", QStringLiteral("/api/me"), Json{{"style", {{"pad", std::string(5000, 'x')}}}}},
      {"an identity of 66 bytes", "PUT", QStringLiteral("/api/me/identity"), Json{{"identity", b64(QByteArray(66, 'k'))}}},
      {"a message body over 64 KiB", "POST", QStringLiteral("/api/chats/%1/messages").arg(chat), post("body", bigBody)},
      {"a history record over 65 KiB", "POST", QStringLiteral("/api/chats/%1/messages").arg(chat),
       post("history", b64(QByteArray(bounds::kHistoryRecord + 1, 'h')))},
      {"a client id of 129 letters", "POST", QStringLiteral("/api/chats/%1/messages").arg(chat),
       post("clientId", std::string(129, 'c'))},
  };
  for (const Case& c : cases) {
    const Answer a = call(server, c.method, c.path, eve.token, c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.raw.left(300).toStdString();
  }
  const qint64 message = client::post(server, eve, chat, "hello");
  EXPECT_EQ(call(server, "PUT", QStringLiteral("/api/chats/%1/messages/%2/reaction").arg(chat).arg(message), eve.token,
                 Json{{"envelope", b64(QByteArray(bounds::kReaction + 1, 'r'))}})
                .status,
            400);

  // Every field at its bound still adds up to a profile within the whole bound.
  const std::string avatar(bounds::kPictureId, 'a');
  const Json largest{{"displayName", std::string(bounds::kDisplayName, '\x01')},
                     {"bio", std::string(bounds::kBio, '\x01')},
                     {"avatar", avatar},
                     {"avatarAnim", avatar},
                     {"cover", avatar},
                     {"style", {{"pad", std::string(bounds::kStyleBytes - 20, 'x')}}}};
  const Answer tooMuch = call(server, "PATCH", QStringLiteral("/api/me"), eve.token, largest);
  EXPECT_EQ(tooMuch.status, 400) << tooMuch.raw.left(300).toStdString();
  Json fits = largest;
  fits["bio"] = std::string(bounds::kBio, 'x');
  fits["style"] = Json{{"pad", std::string(bounds::kStyleBytes - 2000, 'x')}};
  const Answer patched = call(server, "PATCH", QStringLiteral("/api/me"), eve.token, fits);
  ASSERT_EQ(patched.status, 200) << patched.raw.left(300).toStdString();

  const Answer list = call(server, "GET", QStringLiteral("/api/chats"), alice.token);
  ASSERT_EQ(list.status, 200);
  const qint64 entry = qint64(list.body["chats"][0].dump().size());
  EXPECT_LE(qint64(list.body["chats"][0]["peer"].dump().size()), qint64(bounds::kProfileBytes) + 64);
  EXPECT_LT(1000 * entry, 8 * kMiB) << "a chat list entry of " << entry << " bytes";
}

// Who comes and goes is told only to people who share a chat with them.
TEST_F(SharedServer, PresenceReachesOnlyPeopleWhoShareAChat) {
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const Account eve = signUp(server, QStringLiteral("eve"));
  directChat(server, alice, bob);
  Channel bobSees(server, bob.token);
  Channel eveSees(server, eve.token);
  // The next presence frame about Alice.
  const auto aliceIn = [&](Channel& channel) {
    for (auto frame = channel.next("presence"); frame; frame = channel.next("presence")) {
      if ((*frame)["userId"] == alice.id) return frame;
    }
    return std::optional<Json>();
  };
  {
    Channel aliceOn(server, alice.token);
    const auto on = aliceIn(bobSees);
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["online"], true);
    aliceOn.close();
    const auto off = aliceIn(bobSees);
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["online"], false);
    EXPECT_TRUE(off->contains("lastSeenAt"));
  }
  Channel aliceAgain(server, alice.token);
  ASSERT_TRUE(aliceIn(bobSees));
  ASSERT_EQ(call(server, "PATCH", QStringLiteral("/api/me"), alice.token, Json{{"bio", "новое"}}).status, 200);
  const auto bobsCopy = bobSees.next("user");
  const auto evesCopy = eveSees.next("user");
  ASSERT_TRUE(bobsCopy && evesCopy);
  EXPECT_EQ((*bobsCopy)["user"]["online"], true);
  EXPECT_EQ((*evesCopy)["user"]["online"], false);
  EXPECT_FALSE((*evesCopy)["user"].contains("lastSeenAt"));
  for (const Json& frame : eveSees.frames) {
    EXPECT_FALSE(frame.value("t", std::string()) == "presence" && frame.value("userId", qint64(0)) == alice.id)
        << frame.dump();
  }

  const auto seen = [&](const Account& as, const QString& path) {
    const Answer a = call(server, "GET", path, as.token);
    EXPECT_EQ(a.status, 200) << a.raw.toStdString();
    return a.body.contains("users") ? a.body["users"][0] : a.body;
  };
  for (const QString& path : {QStringLiteral("/api/users/%1").arg(alice.id), QStringLiteral("/api/users/search?q=alice")}) {
    const Json byBob = seen(bob, path);
    EXPECT_EQ(byBob["online"], true) << path.toStdString();
    EXPECT_TRUE(byBob.contains("lastSeenAt")) << path.toStdString();
    const Json byEve = seen(eve, path);
    EXPECT_EQ(byEve["online"], false) << path.toStdString();
    EXPECT_FALSE(byEve.contains("lastSeenAt")) << path.toStdString();
  }
}

// A forward adds a reference to the bytes the server holds, counted against the one who
// forwards; the bytes go with the last reference.
TEST(SharedServerMedia, ForwardsAddReferencesNotCopies) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString data = dir.filePath(QStringLiteral("data"));
  const QByteArray file(8 * kMiB, 'f');
  std::vector<QString> ids;
  {
    TestServer server;
    QString error;
    ASSERT_TRUE(server.openData(data, error)) << error.toStdString();
    ASSERT_TRUE(server.start());
    const Account alice = signUp(server, QStringLiteral("alice"));
    const Account bob = signUp(server, QStringLiteral("bobby"));
    const qint64 chat = directChat(server, alice, bob);
    const Answer up = call(server, "POST", QStringLiteral("/api/media?chatId=%1").arg(chat), alice.token, std::nullopt, file);
    ASSERT_EQ(up.status, 200);
    ids.push_back(qs(up.body["id"].get<std::string>()));
    const qint64 before = folderBytes(data);
    for (int n = 0; n < 24; ++n) {
      const Answer a = call(server, "POST", QStringLiteral("/api/media/%1/forward").arg(ids[0]), bob.token, Json{{"chatId", chat}});
      ASSERT_EQ(a.status, 200) << a.raw.toStdString();
      EXPECT_EQ(a.body["size"], file.size());
      EXPECT_EQ(a.body["hash"], up.body["hash"]);
      ids.push_back(qs(a.body["id"].get<std::string>()));
    }
    EXPECT_LT(folderBytes(data) - before, kMiB) << "the forwards wrote copies";
    EXPECT_EQ(call(server, "GET", QStringLiteral("/api/media/usage"), bob.token).body["used"], 24 * file.size());
    media(server).usageLimit = 24 * file.size() + 1;
    EXPECT_EQ(call(server, "POST", QStringLiteral("/api/media/%1/forward").arg(ids[0]), bob.token, Json{{"chatId", chat}}).status,
              413);
    ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/media/%1").arg(ids[0]), alice.token).status, 200);
  }
  {
    // After a restart the forwards still hold the bytes; once the last goes, so do they.
    TestServer server;
    QString error;
    ASSERT_TRUE(server.openData(data, error)) << error.toStdString();
    ASSERT_TRUE(server.start());
    const Account bob = signIn(server, QStringLiteral("bobby"));
    const Answer got = call(server, "GET", QStringLiteral("/api/media/%1").arg(ids[1]), bob.token);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.raw, file);
    for (size_t n = 1; n < ids.size(); ++n)
      ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/media/%1").arg(ids[n]), bob.token).status, 200);
  }
  TestServer server;
  QString error;
  ASSERT_TRUE(server.openData(data, error)) << error.toStdString();
  EXPECT_TRUE(media(server).blobs.empty());
  EXPECT_TRUE(media(server).storedContent.empty());
}

// Connections past the limit are answered 503; many parallel uploads hold no more than
// the bytes all connections may hold, and each is answered.
TEST(SharedServerConnections, ParallelUploadsKeepMemoryBounded) {
  TestServer server;
  server.setRecords(TestServer::Records::none);
  Limits& limits = server.area<Limits>();
  limits.bufferedBytes = 64 * kMiB;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));

  constexpr int kUploads = 48;
  constexpr qint64 kFile = 8 * kMiB;
  const QByteArray head = "POST /api/media HTTP/1.1\r\n" + hostLine(server) + "Authorization: Bearer " + alice.token.toUtf8() +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(kFile) +
                          "\r\n\r\n";
  const qint64 baseline = residentBytes();
  qint64 peak = baseline;
  std::vector<std::unique_ptr<RawRequest>> uploads;
  for (int n = 0; n < kUploads; ++n) uploads.push_back(std::make_unique<RawRequest>(server, head, kFile));
  const bool answered = waitUntil(
      [&] {
        peak = std::max(peak, residentBytes());
        return std::all_of(uploads.begin(), uploads.end(), [](const auto& u) { return u->status() != 0; });
      },
      60000);
  ASSERT_TRUE(answered);
  int stored = 0, busy = 0;
  for (const auto& u : uploads) {
    stored += u->status() == 200;
    busy += u->status() == 503 && u->answer().contains("Сервер занят, повторите позже");
  }
  EXPECT_EQ(stored + busy, kUploads);
  EXPECT_GE(stored, 1);
  EXPECT_LE(server.bufferedPeak(), limits.bufferedBytes);
  std::printf("parallel uploads: %d stored, %d refused; buffered at most %lld MiB, resident growth %lld MiB\n", stored, busy,
              server.bufferedPeak() / kMiB, (peak - baseline) / kMiB);
  // The bound counts what the bytes cost; beyond it: the stored files and the senders' buffers.
  EXPECT_LT(peak - baseline, limits.bufferedBytes + 96 * kMiB) << "offered " << kUploads * kFile / kMiB << " MiB";

  // Past the connections in all: a clear refusal; a closed one makes room.
  uploads.clear();
  // Every upload's connection gone: what stays is the sign-up's, kept alive.
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() <= 1; }));
  limits.connections = server.openConnections() + 2;
  const QByteArray get = "GET /api/echo HTTP/1.1\r\n" + hostLine(server) + "\r\n";
  auto first = std::make_unique<RawRequest>(server, get, 0);
  auto second = std::make_unique<RawRequest>(server, get, 0);
  ASSERT_TRUE(waitUntil([&] { return first->status() && second->status(); }));
  RawRequest third(server, get, 0);
  ASSERT_TRUE(waitUntil([&] { return third.status() != 0; }));
  EXPECT_EQ(third.status(), 503);
  EXPECT_TRUE(third.answer().contains("Сервер занят, повторите позже"));
  first.reset();
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() < limits.connections; }));
  RawRequest fourth(server, get, 0);
  ASSERT_TRUE(waitUntil([&] { return fourth.status() != 0; }));
  EXPECT_EQ(fourth.status(), 200);
}

}  // namespace
}  // namespace pelk::testserver
