// What one client cannot take from the others: media answers that hold no copy of the file,
// however many a client asks for without reading them, and the server's room for copies of
// files, shared evenly among the accounts that hold copies.
#include <QFile>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "server_accounts.h"
#include "server_client.h"
#include "server_limits.h"
#include "server_transfers.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// Bytes that tell their own positions apart.
QByteArray patterned(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
  return bytes;
}

QByteArray mediaGet(const TestServer& server, const Account& as, const QString& id, const QByteArray& range) {
  return "GET /api/media/" + id.toLatin1() + " HTTP/1.1\r\n" + hostLine(server) + "Authorization: Bearer " +
         as.token.toLatin1() + "\r\n" + (range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n") + "\r\n";
}

struct HttpAnswer {
  int status = 0;
  QByteArray contentRange;
  QByteArray body;
};

// The answers one after another in what a connection read; nullopt until all of `count` came.
std::optional<std::vector<HttpAnswer>> answersIn(const QByteArray& raw, size_t count) {
  std::vector<HttpAnswer> out;
  qsizetype at = 0;
  while (out.size() < count) {
    const qsizetype end = raw.indexOf("\r\n\r\n", at);
    if (end < 0) return std::nullopt;
    HttpAnswer a;
    qint64 length = 0;
    const QList<QByteArray> lines = raw.mid(at, end - at).split('\n');
    a.status = lines.value(0).mid(9, 3).toInt();
    for (const QByteArray& line : lines) {
      const qsizetype colon = line.indexOf(':');
      const QByteArray name = line.left(colon).trimmed().toLower(), value = line.mid(colon + 1).trimmed();
      if (name == "content-length") length = value.toLongLong();
      if (name == "content-range") a.contentRange = value;
    }
    if (raw.size() < end + 4 + length) return std::nullopt;
    a.body = raw.mid(end + 4, length);
    out.push_back(a);
    at = end + 4 + length;
  }
  return out;
}

// Range reads of a file larger than what a connection is given ahead, each on a connection
// of its own and then all pipelined on one with a request of another kind among them: each
// answer is the stored bytes of its range, in the order asked, and what no range of the
// file can answer is 416 as before.
TEST(ServerMediaRanges, RangesAnswerTheStoredBytesInOrder) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const qint64 size = 3 * 1024 * 1024 + 17;
  const QByteArray file = patterned(size);
  const QString id = uploadMedia(server, alice, file);
  ASSERT_FALSE(id.isEmpty());

  struct Case {
    QByteArray range;
    int status;
    qint64 first, last;  // of the bytes answered
  };
  const QByteArray n = QByteArray::number(size);
  const std::vector<Case> cases = {
      {{}, 200, 0, size - 1},
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=1-", 206, 1, size - 1},
      {"bytes=100-199", 206, 100, 199},
      {"bytes=" + QByteArray::number(size - 1) + "-", 206, size - 1, size - 1},
      {"bytes=1000000-99999999", 206, 1000000, size - 1},
      {"bytes=" + n + "-", 416, 0, -1},
      {"bytes=-500", 416, 0, -1},
      {"bytes=5-4", 416, 0, -1},
      {"bytes=0-1,5-6", 416, 0, -1},
      {"items=0-10", 416, 0, -1},
  };
  const auto check = [&](const Case& c, const HttpAnswer& a) {
    SCOPED_TRACE(c.range.toStdString());
    EXPECT_EQ(a.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(a.contentRange, "bytes */" + n);
      EXPECT_TRUE(a.body.isEmpty());
      return;
    }
    if (c.status == 206) {
      EXPECT_EQ(a.contentRange, "bytes " + QByteArray::number(c.first) + '-' + QByteArray::number(c.last) + '/' + n);
    }
    EXPECT_EQ(a.body.size(), c.last - c.first + 1);
    EXPECT_TRUE(a.body == file.mid(c.first, c.last - c.first + 1));
  };
  for (const Case& c : cases) {
    const RawAnswer got = rawExchange(server.port(), mediaGet(server, alice, id, c.range));
    const auto answers = answersIn(got.raw, 1);
    ASSERT_TRUE(answers) << c.range.toStdString();
    check(c, answers->front());
  }

  // All at once on one connection, the usage of the account between them.
  QByteArray pipelined;
  for (const Case& c : cases) {
    pipelined += mediaGet(server, alice, id, c.range);
    if (&c == &cases[2]) {
      pipelined += "GET /api/media/usage HTTP/1.1\r\n" + hostLine(server) + "Authorization: Bearer " +
                   alice.token.toLatin1() + "\r\n\r\n";
    }
  }
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, server.port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write(pipelined);
  QByteArray raw;
  std::optional<std::vector<HttpAnswer>> answers;
  ASSERT_TRUE(waitUntil([&] {
    raw += socket.readAll();
    return (answers = answersIn(raw, cases.size() + 1)).has_value();
  }, 30000));
  for (size_t i = 0, k = 0; i < answers->size(); ++i) {
    if (i == 3) {
      EXPECT_EQ((*answers)[i].status, 200);
      EXPECT_EQ(Json::parse((*answers)[i].body.toStdString(), nullptr, false).value("used", qint64(0)), size);
      continue;
    }
    check(cases[k++], (*answers)[i]);
  }
}

// One upload, then many pipelined range reads of it from a client that reads nothing: the
// server holds no copy of the file for any of them, and serves others meanwhile.
TEST(ServerMediaRanges, UnreadRangeAnswersHoldNoCopyOfTheFile) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  constexpr qint64 kFile = 32LL << 20;
  constexpr int kReads = 30;
  const QString id = uploadMedia(server, alice, QByteArray(kFile, 'm'));
  ASSERT_FALSE(id.isEmpty());
  const qsizetype seen = server.requests().size();
  const qint64 before = residentBytes();

  QTcpSocket reader;
  reader.setReadBufferSize(64 * 1024);  // what comes stays with the system once this is full
  reader.connectToHost(QHostAddress::LocalHost, server.port());
  ASSERT_TRUE(reader.waitForConnected(5000));
  QByteArray requests;
  for (int i = 0; i < kReads; ++i) requests += mediaGet(server, alice, id, "bytes=1-");
  reader.write(requests);
  // The server reads on only while the answers ahead went out; however many it took, none
  // holds the file.
  ASSERT_TRUE(waitUntil([&] { return server.requests().size() > seen; }, 30000));
  testing::spin(2000);
  const qint64 grown = residentBytes() - before;
  EXPECT_LT(grown, 2 * kFile) << "grew by " << grown / (1 << 20) << " MiB";
  EXPECT_EQ(reader.state(), QAbstractSocket::ConnectedState);

  // Another client's read goes on.
  const RawAnswer other = rawExchange(server.port(), mediaGet(server, alice, id, "bytes=5-9"));
  EXPECT_EQ(other.status, 206);
  EXPECT_TRUE(other.raw.endsWith("mmmmm"));
}

// A file deleted while its answer goes out is not kept for that answer: the answer is cut
// off with its connection.
TEST(ServerMediaRanges, AFileDeletedWhileItsAnswerGoesOutIsCutOff) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const QString id = uploadMedia(server, alice, QByteArray(8LL << 20, 'd'));
  QTcpSocket reader;
  reader.setReadBufferSize(64 * 1024);
  reader.connectToHost(QHostAddress::LocalHost, server.port());
  ASSERT_TRUE(reader.waitForConnected(5000));
  reader.write(mediaGet(server, alice, id, {}));
  ASSERT_TRUE(waitUntil([&] { return reader.bytesAvailable() >= 64 * 1024; }));
  EXPECT_EQ(call(server, "DELETE", QStringLiteral("/api/media/") + id, alice.token).status, 200);
  qint64 got = 0;
  ASSERT_TRUE(waitUntil([&] {
    got += reader.readAll().size();
    return reader.state() == QAbstractSocket::UnconnectedState;
  }, 30000));
  EXPECT_LT(got, 8LL << 20);
}

// The server's room for copies is shared evenly among the accounts that hold copies: ten
// accounts at their whole bound leave room for an eleventh, whose announce is served within
// its share and refused past it, with the share in the reason; the largest holders give
// up their oldest copies to make room.
TEST(ServerReplicaShare, AFewAccountsAtTheTotalLeaveOthersTheirShare) {
  TestServer server;
  const Limits& limits = server.area<Limits>();
  ASSERT_TRUE(server.start());
  ASSERT_EQ(limits.replicas, 10 * limits.replicasPerAccount);
  std::vector<Account> fillers;
  for (int n = 0; n < 10; ++n) {
    fillers.push_back(signUp(server, QStringLiteral("filler%1").arg(n)));
    const Answer a = announceReplicas(
        server, fillers.back(), true,
        storedUploads(server, fillers.back(), replicaCopies(n * 100000, int(limits.replicasPerAccount))));
    ASSERT_EQ(a.status, 200) << a.raw.left(300).toStdString();
  }
  ASSERT_EQ(qsizetype(transfers(server).copies.size()), limits.replicas);

  const Account erin = signUp(server, QStringLiteral("erin"));
  const qsizetype share = limits.replicas / 11;
  const Answer past = announceReplicas(server, erin, true, storedUploads(server, erin, replicaCopies(5000000, int(share + 1))));
  EXPECT_EQ(past.status, 413);
  EXPECT_EQ(past.body["message"], QStringLiteral("Копий на сервере не больше %1, на пользователя сейчас не больше %2")
                                      .arg(limits.replicas)
                                      .arg(share)
                                      .toStdString());
  const Answer one = announceReplicas(server, erin, true, storedUploads(server, erin, replicaCopies(5000000, 1)));
  EXPECT_EQ(one.status, 200) << one.raw.left(300).toStdString();
  const Answer within = announceReplicas(server, erin, false, storedUploads(server, erin, replicaCopies(5000001, int(share - 1))));
  EXPECT_EQ(within.status, 200) << within.raw.left(300).toStdString();
  const auto& copies = transfers(server).copies;
  EXPECT_EQ(qsizetype(copies.size()), limits.replicas);
  // Every filler gave up some of its oldest copies and keeps at least the share.
  std::map<QString, int> oldestLeft;
  for (const auto& c : copies) {
    const int n = c.id.toInt() / 100000;
    if (n < 10 && !oldestLeft.count(QString::number(n))) oldestLeft[QString::number(n)] = c.id.toInt() % 100000;
  }
  ASSERT_EQ(oldestLeft.size(), 10u);
  for (const auto& [filler, first] : oldestLeft) {
    EXPECT_GT(first, 0) << filler.toStdString();
    EXPECT_LE(first, limits.replicasPerAccount - share) << filler.toStdString();
  }
}

// With small bounds: a new holder's copies make room at the largest holder's oldest; past
// the share the announce is refused and nothing changes; a holder that signs out gives its
// room back and the shares grow.
TEST(ServerReplicaShare, TheShareShrinksAsHoldersComeAndGrowsAsTheyGo) {
  TestServer server;
  Limits& limits = server.area<Limits>();
  limits.replicasPerAccount = 5;
  limits.replicas = 8;
  ASSERT_TRUE(server.start());
  const auto copies = replicaCopies;
  const auto announce = [&](const Account& as, bool reset, const Json& list) {
    return announceReplicas(server, as, reset, storedUploads(server, as, list));
  };
  const auto idsOf = [&](const Account& as) {
    std::vector<int> ids;
    for (const auto& c : transfers(server).copies)
      if (server.area<Accounts>().devices.at(c.device).user == as.id) ids.push_back(c.id.toInt());
    return ids;
  };
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  EXPECT_EQ(announce(alice, true, copies(0, 5)).status, 200);
  // Two holders: four each.
  const Answer bobOver = announce(bob, true, copies(10, 5));
  EXPECT_EQ(bobOver.status, 413);
  EXPECT_EQ(bobOver.body["message"], "Копий на сервере не больше 8, на пользователя сейчас не больше 4");
  EXPECT_EQ(announce(bob, true, copies(10, 3)).status, 200);
  EXPECT_EQ(transfers(server).copies.size(), 8u);
  // Three holders: two each; alice, the one above it, makes room with her oldest.
  EXPECT_EQ(announce(carol, true, copies(20, 1)).status, 200);
  EXPECT_EQ(idsOf(alice), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(idsOf(carol), (std::vector<int>{20}));
  EXPECT_EQ(announce(carol, false, copies(21, 1)).status, 200);
  EXPECT_EQ(idsOf(alice), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(idsOf(bob), (std::vector<int>{10, 11, 12}));
  const Answer carolOver = announce(carol, false, copies(22, 1));
  EXPECT_EQ(carolOver.status, 413);
  EXPECT_EQ(carolOver.body["message"], "Копий на сервере не больше 8, на пользователя сейчас не больше 2");
  EXPECT_EQ(transfers(server).copies.size(), 8u);
  // The same copies again replace themselves.
  EXPECT_EQ(announce(carol, false, copies(20, 2)).status, 200);
  // Alice's device signs out: her copies go, two holders share the room again.
  EXPECT_EQ(call(server, "POST", QStringLiteral("/api/auth/logout"), alice.token, Json::object()).status, 200);
  EXPECT_EQ(announce(carol, false, copies(22, 2)).status, 200);
  EXPECT_EQ(idsOf(carol), (std::vector<int>{20, 21, 22, 23}));
  EXPECT_EQ(transfers(server).copies.size(), 7u);
}

const char* const kUnreadable = "Раздавать можно только копии файлов своих чатов";

Json copyOf(const QString& id) { return Json{{"id", ss(id)}, {"hash", std::string(64, 'a')}, {"size", 10}}; }

// The devices another member finds as sources of a file; empty when refused.
std::set<qint64> sourcesOf(const TestServer& server, const Account& as, const QString& id) {
  std::set<qint64> devices;
  const Answer a = call(server, "GET", QStringLiteral("/api/media/%1/sources").arg(id), as.token);
  if (a.status == 200)
    for (const Json& s : a.body["sources"]) devices.insert(s["device"].get<qint64>());
  return devices;
}

std::set<QString> idsIn(const Json& list) {
  std::set<QString> out;
  if (list.is_array())
    for (const Json& id : list) out.insert(qs(id.get<std::string>()));
  return out;
}

// Copies may be announced only of files the account may read: one sent for its chat, or one
// it uploaded. Each copy of another chat's file or of one that never was is refused alone:
// named in the answer, changing nothing and listed nowhere, while the readable ones beside it
// are taken; an announce of nothing but such copies is 403. A member's copies of its chat's
// file are listed as a source as before.
TEST(ServerReplicaShare, CopiesOnlyOfFilesTheAccountMayRead) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  const Account eve = signUp(server, QStringLiteral("eve"));
  const qint64 chat = directChat(server, alice, bob);
  const qint64 other = directChat(server, carol, alice);
  const QString ours = uploadMedia(server, alice, "of alice and bob", chat);
  const QString theirs = uploadMedia(server, carol, "of carol and alice", other);
  const QString evesOwn = uploadMedia(server, eve, "eve's own");
  const QString evesOther = uploadMedia(server, eve, "eve's other");
  const QString never = QString(32, QLatin1Char('e'));

  struct Case {
    const char* what;
    const Account& as;
    std::vector<QString> readable, unreadable;
  };
  const std::vector<Case> cases = {
      {"a file of another chat", eve, {}, {ours}},
      {"a file that never was", eve, {}, {never}},
      {"a file of a chat the member is not in", bob, {}, {theirs}},
      {"unreadable ones among her own", eve, {evesOther}, {ours, never}},
      {"a file of the member's chat", bob, {ours}, {}},
      {"the uploader's own file", carol, {theirs}, {}},
      {"a file uploaded with no chat, by its uploader", eve, {evesOwn}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = transfers(server).copies.size();
    Json list = Json::array();
    for (const auto* ids : {&c.readable, &c.unreadable})
      for (const QString& id : *ids) list.push_back(copyOf(id));
    const Answer a = announceReplicas(server, c.as, false, list);
    const std::set<QString> unreadable(c.unreadable.begin(), c.unreadable.end());
    EXPECT_EQ(transfers(server).copies.size(), before + c.readable.size());
    if (c.readable.empty()) {
      EXPECT_EQ(a.status, 403) << a.raw.left(300).toStdString();
      EXPECT_EQ(a.body["message"], kUnreadable);
      EXPECT_EQ(idsIn(a.body["details"]["media"]), unreadable);
      continue;
    }
    EXPECT_EQ(a.status, 200) << a.raw.left(300).toStdString();
    EXPECT_TRUE(a.body["remove"].is_array());
    EXPECT_EQ(idsIn(a.body.value("refused", Json())), unreadable);
    if (!unreadable.empty()) {
      EXPECT_EQ(a.body["message"], kUnreadable);
    }
  }
  const auto& copies = transfers(server).copies;
  EXPECT_TRUE(std::none_of(copies.begin(), copies.end(), [&](const auto& c) {
    return c.id == never || (c.id == ours && c.device == deviceOf(server, eve)) ||
           (c.id == theirs && c.device == deviceOf(server, bob));
  }));
  EXPECT_EQ(sourcesOf(server, alice, ours), (std::set<qint64>{deviceOf(server, bob)}));
  EXPECT_EQ(sourcesOf(server, alice, theirs), (std::set<qint64>{deviceOf(server, carol)}));
}

// A file the server no longer holds is still readable by whom it was before: its chat's
// members and its uploader may announce copies, and the members find them as sources;
// others are refused. That stays so after a restart on the same data folder.
TEST(ServerReplicaShare, CopiesOfADeletedFileStayOfItsChatAcrossARestart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::optional<TestServer> server;
  server.emplace();
  QString error;
  ASSERT_TRUE(server->openData(dir.path(), error)) << error.toStdString();
  ASSERT_TRUE(server->start());
  const Account alice = signUp(*server, QStringLiteral("alice"));
  const Account bob = signUp(*server, QStringLiteral("bobby"));
  const Account eve = signUp(*server, QStringLiteral("eve"));
  const qint64 chat = directChat(*server, alice, bob);
  const QString inChat = uploadMedia(*server, alice, "of the chat", chat);
  const QString alone = uploadMedia(*server, alice, "with no chat");
  for (const QString& id : {inChat, alone})
    ASSERT_EQ(call(*server, "DELETE", QStringLiteral("/api/media/%1").arg(id), alice.token).status, 200);
  ASSERT_EQ(call(*server, "GET", QStringLiteral("/api/media/%1").arg(inChat), bob.token).status, 410);

  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) {
      server.reset();
      server.emplace();
      ASSERT_TRUE(server->openData(dir.path(), error)) << error.toStdString();
      ASSERT_TRUE(server->start());
    }
    struct Case {
      const Account& as;
      QString id;
      int status;
    };
    for (const Case& c : {Case{bob, inChat, 200}, Case{alice, alone, 200}, Case{eve, inChat, 403}, Case{bob, alone, 403}}) {
      SCOPED_TRACE(std::to_string(c.as.id) + " " + c.id.toStdString());
      const Answer a = announceReplicas(*server, c.as, true, Json::array({copyOf(c.id)}));
      EXPECT_EQ(a.status, c.status) << a.raw.left(300).toStdString();
    }
    EXPECT_EQ(sourcesOf(*server, alice, inChat), (std::set<qint64>{deviceOf(*server, bob)}));
    EXPECT_TRUE(sourcesOf(*server, eve, inChat).empty());
  }
}

}  // namespace
}  // namespace pelk::testserver
