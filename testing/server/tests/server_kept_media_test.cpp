// Files whose bytes the server no longer holds: what it keeps of them (size and hash, across
// restarts), what a GET of them answers and to whom, what the owner's clear counts as without
// a copy, and who may ask whether a device may serve a copy.
#include <QCryptographicHash>
#include <QDateTime>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

#include "server_accounts.h"
#include "server_client.h"
#include "server_media.h"
#include "server_store.h"
#include "server_transfers.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

std::string sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

void announce(const TestServer& server, const Account& as, const QString& id, const QByteArray& bytes) {
  const Json copy{{"id", ss(id)}, {"hash", sha256(bytes)}, {"size", bytes.size()}};
  const Answer a = call(server, "POST", QStringLiteral("/api/media/replicas"), as.token,
                        Json{{"reset", false}, {"copies", Json::array({copy})}});
  EXPECT_EQ(a.status, 200) << a.raw.left(300).toStdString();
}

// The owner's clear of the hour around now, followed to its end.
void clearNow(const TestServer& server, const Account& owner) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const Answer preview = call(server, "POST", QStringLiteral("/api/admin/clear/preview"), owner.token,
                              Json{{"from", now - 3600000}, {"until", now + 3600000}});
  ASSERT_EQ(preview.status, 200) << preview.raw.toStdString();
  const Answer confirm =
      call(server, "POST", QStringLiteral("/api/admin/clear/confirm"), owner.token, Json{{"token", preview.body["token"]}});
  ASSERT_EQ(confirm.status, 200) << confirm.raw.toStdString();
  const QString job = QStringLiteral("/api/admin/clear/") + qs(confirm.body["job"].get<std::string>());
  ASSERT_TRUE(waitUntil([&] { return call(server, "GET", job, owner.token).body.value("done", false); }));
}

// A server on a data folder, started again on it at will.
struct KeptServer {
  QTemporaryDir dir;
  std::optional<TestServer> server;
  void start() {
    server.reset();
    server.emplace();
    QString error;
    ASSERT_TRUE(server->openData(dir.path(), error)) << error.toStdString();
    ASSERT_TRUE(server->start());
  }
};

// A file cleared by the owner, a forward of it that the clear took too, and a file deleted by
// its sender: the sources answer gives each the size and hash of its bytes, before and after
// a restart, as for a file still held; the file still held stays in the owner's next clear.
TEST(ServerKeptMedia, ClearedAndDeletedFilesKeepSizeAndHashAcrossARestart) {
  KeptServer kept;
  ASSERT_TRUE(kept.dir.isValid());
  ASSERT_NO_FATAL_FAILURE(kept.start());
  const TestServer& server = *kept.server;
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const qint64 chat = directChat(server, alice, bob);
  const QByteArray photo(70000, 'p'), file(123457, 'f'), held(999, 'h');
  const QString cleared = uploadMedia(server, alice, photo, chat);
  const Answer forward =
      call(server, "POST", QStringLiteral("/api/media/%1/forward").arg(cleared), bob.token, Json{{"chatId", chat}});
  ASSERT_EQ(forward.status, 200) << forward.raw.toStdString();
  const QString forwarded = qs(forward.body["id"].get<std::string>());
  ASSERT_NO_FATAL_FAILURE(clearNow(server, alice));
  const QString deleted = uploadMedia(server, bob, file, chat);
  const QString stillHeld = uploadMedia(server, alice, held, chat);
  ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/media/%1").arg(deleted), bob.token).status, 200);

  struct Case {
    const char* what;
    QString id;
    QByteArray bytes;
  };
  const std::vector<Case> cases = {{"cleared", cleared, photo},
                                   {"forwarded, then cleared", forwarded, photo},
                                   {"deleted", deleted, file},
                                   {"held", stillHeld, held}};
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) {
      ASSERT_NO_FATAL_FAILURE(kept.start());
    }
    const TestServer& now = *kept.server;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Answer a = call(now, "GET", QStringLiteral("/api/media/%1/sources").arg(c.id), alice.token);
      ASSERT_EQ(a.status, 200) << a.raw.toStdString();
      EXPECT_EQ(a.body["size"], c.bytes.size());
      EXPECT_EQ(a.body["hash"], sha256(c.bytes));
      EXPECT_EQ(a.body["chat"], chat);
    }
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    const Answer preview = call(now, "POST", QStringLiteral("/api/admin/clear/preview"), alice.token,
                                Json{{"from", at - 3600000}, {"until", at + 3600000}});
    EXPECT_EQ(preview.body["files"], 1) << preview.raw.toStdString();
    EXPECT_EQ(preview.body["bytes"], held.size());
  }
  EXPECT_EQ(media(*kept.server).blobs.size(), 1u);
}

// A data folder written before sizes and hashes were kept still loads: a file held takes them
// from its bytes, one whose bytes went has none (as before), and both stay readable records.
TEST(ServerKeptMedia, RecordsWithoutSizeAndHashStillLoad) {
  KeptServer kept;
  ASSERT_TRUE(kept.dir.isValid());
  ASSERT_NO_FATAL_FAILURE(kept.start());
  const Account alice = signUp(*kept.server, QStringLiteral("alice"));
  const Account bob = signUp(*kept.server, QStringLiteral("bobby"));
  const qint64 chat = directChat(*kept.server, alice, bob);
  const QByteArray bytes(4321, 'o');
  const QString held = uploadMedia(*kept.server, alice, bytes, chat);
  const QString gone = uploadMedia(*kept.server, alice, "gone", chat);
  ASSERT_EQ(call(*kept.server, "DELETE", QStringLiteral("/api/media/%1").arg(gone), alice.token).status, 200);
  kept.server.reset();
  {
    QString error;
    auto store = Store::open(kept.dir.path(), error);
    ASSERT_TRUE(store) << error.toStdString();
    std::vector<Store::Change> older;
    for (const auto& [id, body] : store->records(QStringLiteral("media.chat"))) {
      Json j = Json::parse(body.toStdString());
      ASSERT_TRUE(j.contains("size") && j.contains("hash")) << j.dump();
      j.erase("size");
      j.erase("hash");
      older.push_back({QStringLiteral("media.chat"), id, QByteArray::fromStdString(j.dump())});
    }
    ASSERT_EQ(older.size(), 2u);
    ASSERT_TRUE(store->write(older, error)) << error.toStdString();
  }
  ASSERT_NO_FATAL_FAILURE(kept.start());
  const Answer a = call(*kept.server, "GET", QStringLiteral("/api/media/%1/sources").arg(held), bob.token);
  EXPECT_EQ(a.body["size"], bytes.size());
  EXPECT_EQ(a.body["hash"], sha256(bytes));
  const Answer b = call(*kept.server, "GET", QStringLiteral("/api/media/%1/sources").arg(gone), bob.token);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body["size"], 0);
  EXPECT_TRUE(b.body["hash"].is_null());
  EXPECT_EQ(call(*kept.server, "GET", QStringLiteral("/api/media/%1").arg(gone), bob.token).status, 410);
}

// A GET, whole or by range, of a file the owner cleared or its sender deleted: 410
// "media_offline" to whom may read it (a member, its uploader), 403 to anyone else, and 404
// for an id that never was. A forward of it answers the same, so the program sends its own copy.
TEST(ServerKeptMedia, FilesNoLongerHeldAre410ToReadersOnly) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const Account eve = signUp(server, QStringLiteral("eve"));
  const qint64 chat = directChat(server, alice, bob);
  const qint64 evesChat = directChat(server, eve, bob);
  const QString cleared = uploadMedia(server, alice, QByteArray(5000, 'c'), chat);
  const QString deleted = uploadMedia(server, bob, QByteArray(6000, 'd'), chat);
  const QString alone = uploadMedia(server, alice, QByteArray(7000, 'a'));
  ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/media/%1").arg(deleted), bob.token).status, 200);
  ASSERT_NO_FATAL_FAILURE(clearNow(server, alice));
  const QString never = QString(32, QLatin1Char('e'));

  struct Case {
    const char* what;
    const Account& as;
    QString id;
    int status;
  };
  const std::vector<Case> cases = {
      {"a member, cleared file", bob, cleared, 410},
      {"its uploader, cleared file", alice, cleared, 410},
      {"a member, deleted file", alice, deleted, 410},
      {"the uploader of a file of no chat", alice, alone, 410},
      {"an outsider, cleared file", eve, cleared, 403},
      {"an outsider, deleted file", eve, deleted, 403},
      {"another user, a file of no chat", bob, alone, 403},
      {"an id that never was", bob, never, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const QByteArray& range : {QByteArray(), QByteArray("bytes=0-99"), QByteArray("bytes=100-")}) {
      SCOPED_TRACE(range.toStdString());
      const RawAnswer a = rawExchange(server.port(), "GET /api/media/" + c.id.toLatin1() + " HTTP/1.1\r\n" + hostLine(server) +
                                                         "Authorization: Bearer " + c.as.token.toLatin1() + "\r\n" +
                                                         (range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n") + "\r\n");
      EXPECT_EQ(a.status, c.status) << a.raw.left(300).toStdString();
      if (c.status == 410) {
        EXPECT_EQ(a.body["code"], "media_offline") << a.raw.left(300).toStdString();
      }
    }
    const Answer f = call(server, "POST", QStringLiteral("/api/media/%1/forward").arg(c.id), c.as.token,
                          Json{{"chatId", &c.as == &eve ? evesChat : chat}});
    EXPECT_EQ(f.status, c.status) << f.raw.left(300).toStdString();
  }
}

// The clear's preview counts as without a copy each file of the period of which no device that
// still exists announced one: a copy of a device that signed out, or that another session of
// its account removed, counts no more; a copied file outside the period counts nowhere.
TEST(ServerKeptMedia, ThePreviewCountsFilesWithoutACopyOnAnExistingDevice) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account owner = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  const Account dave = signUp(server, QStringLiteral("dave"));
  const qint64 withBob = directChat(server, owner, bob), withCarol = directChat(server, owner, carol),
               withDave = directChat(server, owner, dave);
  const QByteArray a(100, 'a'), b(200, 'b'), c(300, 'c'), d(400, 'd'), e(500, 'e');
  const QString onBob = uploadMedia(server, owner, a, withBob);
  const QString onCarol = uploadMedia(server, owner, b, withCarol);
  const QString onDave = uploadMedia(server, owner, c, withDave);
  const QString nowhere = uploadMedia(server, owner, d, withBob);
  const QString older = uploadMedia(server, owner, e, withBob);
  announce(server, bob, onBob, a);
  announce(server, bob, older, e);
  announce(server, carol, onCarol, b);
  announce(server, dave, onDave, c);
  ASSERT_EQ(transfers(server).copies.size(), 4u);
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  media(server).uploadedAt[older] = now - 2 * 3600000;

  const auto preview = [&] {
    const Answer p = call(server, "POST", QStringLiteral("/api/admin/clear/preview"), owner.token,
                          Json{{"from", now - 3600000}, {"until", now + 3600000}});
    EXPECT_EQ(p.status, 200) << p.raw.toStdString();
    EXPECT_EQ(p.body["files"], 4);
    EXPECT_EQ(p.body["bytes"], a.size() + b.size() + c.size() + d.size());
    return p.body["withoutReplica"].get<qint64>();
  };
  EXPECT_EQ(preview(), 1);
  ASSERT_EQ(call(server, "POST", QStringLiteral("/api/auth/logout"), carol.token, Json::object()).status, 200);
  EXPECT_EQ(preview(), 2);
  const Account daveAgain = signIn(server, QStringLiteral("dave"));
  ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/sessions/%1").arg(deviceOf(server, dave)), daveAgain.token).status,
            200);
  EXPECT_EQ(preview(), 3);
}

// Whether a device may serve a copy is told only to a member of the file's chat, the device
// that serves one first of all; a former member and an outsider get 403 whatever the request
// names, alike for a member and a stranger, for a file held or deleted, and so learn nothing.
// The uploader of a file of no chat is told nothing either: no sources are listed for such a
// file, so no device is ever asked to serve it.
TEST(ServerKeptMedia, OnlyAMemberDeviceHoldingACopyIsToldWhoMayTakeIt) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  const Account dave = signUp(server, QStringLiteral("dave"));
  const Account eve = signUp(server, QStringLiteral("eve"));
  const Answer made = call(server, "POST", QStringLiteral("/api/groups"), alice.token,
                           Json{{"title", "Группа"}, {"memberIds", Json::array({bob.id, carol.id, dave.id})}});
  ASSERT_EQ(made.status, 200) << made.raw.toStdString();
  const qint64 group = made.body["id"].get<qint64>();
  const QByteArray liveBytes(1000, 'l'), deletedBytes(2000, 'd');
  const QString live = uploadMedia(server, alice, liveBytes, group);
  const QString deleted = uploadMedia(server, alice, deletedBytes, group);
  const QString alone = uploadMedia(server, bob, "of no chat");
  announce(server, bob, live, liveBytes);
  announce(server, bob, deleted, deletedBytes);
  ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/media/%1").arg(deleted), alice.token).status, 200);
  ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/chats/%1").arg(group), dave.token).status, 200);
  ASSERT_FALSE(server.area<Accounts>().isMember(group, dave.id));

  // The request of a member's device, and of a stranger's.
  const Json member{{"chat", group}, {"peer", carol.id}, {"device", deviceOf(server, carol)}};
  const Json stranger{{"chat", group}, {"peer", eve.id}, {"device", deviceOf(server, eve)}};
  struct Case {
    const char* what;
    const Account& as;
    bool told;
  };
  const std::vector<Case> cases = {
      {"the member that holds a copy", bob, true},
      {"a member that holds no copy", alice, false},
      {"a former member", dave, false},
      {"an outsider", eve, false},
  };
  const auto authorize = [&](const Account& as, const QString& id, const Json& body) {
    return call(server, "POST", QStringLiteral("/api/media/%1/authorize").arg(id), as.token, body);
  };
  for (const QString& id : {live, deleted}) {
    SCOPED_TRACE(id == live ? "a live file" : "a deleted file");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Answer forMember = authorize(c.as, id, member), forStranger = authorize(c.as, id, stranger);
      EXPECT_EQ(forMember.status, c.told ? 200 : 403) << forMember.raw.toStdString();
      EXPECT_EQ(forStranger.status, 403) << forStranger.raw.toStdString();
      if (!c.told) {
        EXPECT_EQ(forMember.raw, forStranger.raw);
      }
    }
  }
  const Json own{{"chat", 0}, {"peer", bob.id}, {"device", deviceOf(server, bob)}};
  EXPECT_EQ(authorize(bob, alone, own).status, 403);
  EXPECT_EQ(authorize(eve, QString(32, QLatin1Char('e')), member).status, 403);
}

}  // namespace
}  // namespace pelk::testserver
