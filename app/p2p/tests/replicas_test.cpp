// Replicas of encrypted media between real clients: what a device announces, how a device
// that misses a copy takes it from another device while the server has none, and what the
// serving side refuses.
#include <QTemporaryDir>

#include "chats_fixture.h"
#include "media/cipher_cache.h"
#include "p2p/file_transfers.h"
#include "platform/wake_lock.h"
#include "server_media.h"
#include "server_transfers.h"
#include "virtual_time.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

class Replicas : public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    ASSERT_TRUE(parts.isValid());
    a->withMedia();
    b->withMedia();
    ta = engine(*a);
    tb = engine(*b);
  }
  void TearDown() override {
    ta.reset();
    tb.reset();
    TwoClients::TearDown();
  }
  std::unique_ptr<FileTransfers> engine(ChatClient& c) {
    auto t = std::make_unique<FileTransfers>();
    t->lanAddresses = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    t->setWakeLock(std::make_unique<FakeWakeLock>());
    t->replicaRoot = parts.path();
    t->attach(c.client.get(), c.chats, c.media.get());
    return t;
  }
  testserver::TransferArea& area() { return testserver::transfers(server); }
  static QString hexId(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

  QTemporaryDir parts;
  std::unique_ptr<FileTransfers> ta, tb;
};

TEST_F(Replicas, AnAttachmentHeldByOneDeviceReachesAnotherWhileTheServerHasNone) {
  const QByteArray plain = QByteArray(300000, 'p') + QByteArray("end");
  const MediaRef ref = runTask(a->media->upload(chat, plain));
  ASSERT_TRUE(waitUntil([&] { return runTask(a->media->cipherCache()->source(ref.id)).has_value(); }));
  area().announces.clear();
  runTask(ta->announceReplicas());
  ASSERT_FALSE(area().copies.empty());
  EXPECT_EQ(area().copies.back().id, ref.id);

  server.area<testserver::MediaArea>().goneStatus = 410;
  const QByteArray got = runTask(b->media->fetch(ref));
  EXPECT_EQ(got, plain);
  // A authorized B's request with the server before it answered and again at the first read.
  ASSERT_EQ(area().authorizations.size(), 2u);
  for (const auto& request : area().authorizations) {
    EXPECT_EQ(request["media"], ss(ref.id));
    EXPECT_EQ(request["body"], Json({{"chat", chat}, {"peer", b->id()}, {"device", b->client->e2e().engine()->deviceId()}}));
  }
  EXPECT_TRUE(waitUntil([&] { return ta->linkCount() == 0 && tb->linkCount() == 0; }));
}

TEST_F(Replicas, AnnouncesGoInBatchesAndSharingOffWithdrawsEverything) {
  auto cache = a->media->cipherCache();
  for (int i = 0; i < 450; ++i) runTask(cache->put(hexId(i + 1), QByteArray("x"), chat));
  // The cache's changes asked for announces of their own: they end first.
  runTask(ta->announceReplicas());
  area().announces.clear();
  area().remove = {hexId(7), hexId(8)};
  runTask(ta->announceReplicas());
  // A pass of three requests; the removals may ask for one more pass after it.
  ASSERT_GE(area().announces.size(), 3u);
  const std::vector<size_t> sizes = {200, 200, 50};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(area().announces[i]["copies"].size(), sizes[i]);
    EXPECT_EQ(area().announces[i]["reset"], i == 0);
  }
  EXPECT_FALSE(runTask(cache->source(hexId(7))).has_value());
  EXPECT_TRUE(runTask(cache->source(hexId(9))).has_value());

  area().announces.clear();
  area().remove.clear();
  runTask(a->prefs->setShareMedia(false));
  runTask(ta->announceReplicas());
  ASSERT_FALSE(area().announces.empty());
  for (const auto& request : area().announces) EXPECT_EQ(request, Json({{"reset", true}, {"copies", Json::array()}}));
  EXPECT_TRUE(std::none_of(area().copies.begin(), area().copies.end(),
                           [&](const auto& c) { return c.device == a->client->e2e().engine()->deviceId(); }));
}

TEST_F(Replicas, BadSourceRepliesGiveNoneWithoutTouchingAnyDevice) {
  MediaRef ref;
  ref.id = hexId(3);
  const std::vector<Json> replies = {
      Json{{"size", 220200961}, {"hash", std::string(64, 'a')}, {"chat", chat}, {"sources", Json::array({{{"device", 1}, {"user", 1}}})}},
      Json{{"size", 10}, {"chat", chat}, {"sources", Json::array({{{"device", 1}, {"user", 1}}})}},
      Json{{"size", -1}, {"hash", std::string(64, 'a')}, {"chat", chat}, {"sources", Json::array()}},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.dump());
    area().sourcesOverride = reply;
    EXPECT_FALSE(runTask(b->media->replicaFetcher(ref, {}, nullptr)).has_value());
    EXPECT_EQ(tb->linkCount(), 0);
  }
}

TEST_F(Replicas, ARequestNamingNoMediaIdIsRefusedBeforeAnyAuthorization) {
  for (const char* id : {"media:../../x", "media:ABCDEF0123456789ABCDEF0123456789", "media:"}) {
    runTask(b->client->sendSignal(chat, a->id(),
                                  Json{{"k", "fx-offer"}, {"x", "x1"}, {"id", id}, {"sdp", ""}, {"lan", true}}));
  }
  testing::spin(500);
  EXPECT_TRUE(area().authorizations.empty());
  EXPECT_EQ(ta->linkCount(), 0);
}

class TimedReplicas : public VirtualClock, public Replicas {
 protected:
  void SetUp() override {
    Replicas::SetUp();
    if (HasFatalFailure()) return;
    pa.watch(*a, &owner);
    pb.watch(*b, &owner);
  }
  void advance(qint64 ms) {
    advanceAnswered(clock, ms, [&] { return pa.answered(*a) && pb.answered(*b); }, 5);
  }
  QObject owner;
  PongCount pa, pb;
};

// Four listed sources that never answer: each of the first three gets 10 s, the fourth none;
// a third fetch while two run gets nothing at once.
TEST_F(TimedReplicas, FetchesTryThreeSourcesTenSecondsEachTwoAtATime) {
  const qint64 device = a->client->e2e().engine()->deviceId();
  area().unrelayed.insert(device);
  const Json source{{"device", device}, {"user", a->id()}};
  area().sourcesOverride = Json{{"size", 10}, {"hash", std::string(64, 'a')}, {"chat", chat},
                                {"sources", Json::array({source, source, source, source})}};
  std::vector<std::shared_ptr<testing::Launched>> fetches;
  for (int i = 1; i <= 2; ++i) {
    MediaRef ref;
    ref.id = hexId(i);
    fetches.push_back(testing::launch(b->media->replicaFetcher(ref, {}, nullptr)));
  }
  ASSERT_TRUE(waitUntil([&] { return tb->linkCount() == 2; }, 30000));
  MediaRef third;
  third.id = hexId(3);
  EXPECT_FALSE(runTask(b->media->replicaFetcher(third, {}, nullptr)).has_value());
  EXPECT_EQ(tb->linkCount(), 2);
  // Each source's wait starts when its offers went out (two fetches: two offers a source).
  ASSERT_TRUE(waitUntil([&] { return area().withheld == 2; }, 30000));
  for (int tried = 1; tried <= 3; ++tried) {
    SCOPED_TRACE(tried);
    advance(9999);
    testing::spin(100);
    EXPECT_FALSE(fetches[0]->done || fetches[1]->done);
    EXPECT_EQ(area().withheld, 2 * tried);
    advance(1);
    if (tried < 3) {
      ASSERT_TRUE(waitUntil([&] { return area().withheld == 2 * (tried + 1); }, 30000));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return fetches[0]->done && fetches[1]->done; }, 30000));
  EXPECT_EQ(area().withheld, 6);  // the fourth source was never asked
  for (const auto& f : fetches) EXPECT_FALSE(f->error) << f->errorText().toStdString();
  EXPECT_EQ(tb->linkCount(), 0);
}

}  // namespace
}  // namespace pelk::test
