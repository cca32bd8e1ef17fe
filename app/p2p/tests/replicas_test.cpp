// Replicas of encrypted media between real clients: what a device announces, how a device
// that misses a copy takes it from another device while the server has none, and what the
// serving side refuses.
#include <QTemporaryDir>
#include <set>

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
    t->lanDialable = [](const QHostAddress&) { return true; };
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
  // Files of the chat the server stored.
  for (int i = 0; i < 450; ++i) server.area<testserver::MediaArea>().chats[hexId(i + 1)] = chat;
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

// The server refuses copies of files the account may not read (a chat left or deleted): a
// batch of only those changes nothing, and the batches after it are still announced.
TEST_F(Replicas, ABatchOfFilesNoLongerReadableLeavesTheOthersAnnounced) {
  auto cache = a->media->cipherCache();
  // The first 200, one whole batch with the reset, are files the server has for no chat of A.
  for (int i = 0; i < 450; ++i) {
    if (i >= 200) server.area<testserver::MediaArea>().chats[hexId(i + 1)] = chat;
    runTask(cache->put(hexId(i + 1), QByteArray("x"), chat));
  }
  runTask(ta->announceReplicas());
  area().announces.clear();
  runTask(ta->announceReplicas());
  ASSERT_GE(area().announces.size(), 3u);
  const qint64 device = a->client->e2e().engine()->deviceId();
  std::set<QString> listed;
  for (const auto& copy : area().copies) {
    if (copy.device == device) listed.insert(copy.id);
  }
  EXPECT_EQ(listed.size(), 250u);
  EXPECT_FALSE(listed.count(hexId(1)));
  EXPECT_TRUE(listed.count(hexId(201)));
  EXPECT_TRUE(listed.count(hexId(450)));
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

// B asks A, in their chat, for a copy of media sent in A's chat with a third account: the
// server does not authorize B, A refuses "denied" and neither reads nor keeps a link.
TEST_F(Replicas, ACopyOfMediaFromAChatTheRequesterIsNotInIsDenied) {
  Profile pc;
  auto carol = signUp(pc, QStringLiteral("carol"));
  auto carolUser = runTask(a->client->users().get(carol->id()));
  ASSERT_TRUE(carolUser);
  const qint64 carolChat = runTask(a->chats->openDirect(*carolUser));
  const QString id = hexId(5);
  runTask(a->media->cipherCache()->put(id, QByteArray(1000, 'c'), carolChat));
  server.area<testserver::MediaArea>().chats[id] = carolChat;
  // B is told A holds it for their chat.
  const Json source{{"device", a->client->e2e().engine()->deviceId()}, {"user", a->id()}};
  area().sourcesOverride = Json{{"size", 1000}, {"hash", std::string(64, 'a')}, {"chat", chat}, {"sources", Json::array({source})}};
  std::vector<QString> refusals;
  QObject owner;
  QObject::connect(b->client.get(), &PelkClient::signalReceived, &owner, [&](const PeerSignal& s) {
    if (s.kind() == QLatin1String("fx-err")) refusals.push_back(qs(s.payload.value("e", std::string())));
  });
  MediaRef ref;
  ref.id = id;
  EXPECT_FALSE(runTask(b->media->replicaFetcher(ref, {}, nullptr)).has_value());
  EXPECT_EQ(refusals, std::vector<QString>{QStringLiteral("denied")});
  ASSERT_EQ(area().authorizations.size(), 1u);  // the request only: nothing was read
  EXPECT_EQ(ta->linkCount(), 0);
  EXPECT_TRUE(waitUntil([&] { return tb->linkCount() == 0; }));
  carol->close();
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

// The receiving side of a transfer that takes one message from the link per release(); the
// link is paused meanwhile, so the sender goes only as far as what was taken lets it.
class TrickleChannel final : public TransferChannel {
 public:
  explicit TrickleChannel(std::shared_ptr<TransferChannel> inner) : _inner(std::move(inner)), _s(std::make_shared<State>()) {
    auto s = _s;
    MessageStream* in = &_inner->messages();
    s->out.onCancel = [in] { in->cancel(); };
    in->listen(
        [s, in](ChannelMessage m) {
          s->held.push_back(std::move(m));
          in->pause();
        },
        [s] {
          s->ended = true;
          if (s->held.empty()) s->out.close();
        });
  }
  void release() {
    auto s = _s;
    if (s->held.empty()) return;
    ChannelMessage m = std::move(s->held.front());
    s->held.pop_front();
    s->out.add(std::move(m));
    if (!s->held.empty()) return;
    if (s->ended) {
      s->out.close();
    } else {
      _inner->messages().resume();
    }
  }
  MessageStream& messages() override { return _s->out; }
  QCoro::Task<void> sendText(QString text) override { return _inner->sendText(std::move(text)); }
  QCoro::Task<void> sendBytes(QByteArray bytes) override { return _inner->sendBytes(std::move(bytes)); }
  void close() override {
    _s->out.close();
    _inner->close();
  }

 private:
  struct State {
    MessageStream out;
    std::deque<ChannelMessage> held;
    bool ended = false;
  };
  std::shared_ptr<TransferChannel> _inner;
  std::shared_ptr<State> _s;
};

class TimedReplicas : public VirtualClock, public Replicas {
 protected:
  void SetUp() override {
    Replicas::SetUp();
    if (HasFatalFailure()) return;
    pa.watch(*a, &owner);
    pb.watch(*b, &owner);
  }
  void TearDown() override {
    // A fetch still waiting ends before the engines go.
    stopFetch->cancel();
    if (fetched) {
      EXPECT_TRUE(waitUntil([&] { return fetched->done; }, 30000));
    }
    Replicas::TearDown();
  }
  void advance(qint64 ms) {
    advanceAnswered(clock, ms, [&] { return pa.answered(*a) && pb.answered(*b); }, 5);
  }
  // A holds a 64 MiB copy B fetches through a TrickleChannel; the server lists A only.
  std::shared_ptr<std::optional<QByteArray>> startTrickledFetch() {
    runTask(a->media->cipherCache()->put(kId, QByteArray(64 * kMiB, 'r'), chat));
    // What the server authorizes against: the file's chat and A's announced copy.
    server.area<testserver::MediaArea>().chats[kId] = chat;
    const qint64 deviceA = a->client->e2e().engine()->deviceId();
    area().copies.push_back({deviceA, kId, QString(64, QLatin1Char('a')), 64 * kMiB});
    const Json source{{"device", deviceA}, {"user", a->id()}};
    area().sourcesOverride = Json{{"size", 64 * kMiB}, {"hash", std::string(64, 'a')}, {"chat", chat},
                                  {"sources", Json::array({source})}};
    tb->receiveFilter = [this](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
      auto channel = std::make_shared<TrickleChannel>(std::move(inner));
      trickles.push_back(channel);
      return channel;
    };
    auto result = std::make_shared<std::optional<QByteArray>>();
    fetched = testing::launch([](ChatClient* b, Cancellation cancel, std::shared_ptr<std::optional<QByteArray>> out) -> QCoro::Task<void> {
      MediaRef ref;
      ref.id = kId;
      auto fetching = b->media->replicaFetcher(ref, {}, cancel);
      *out = co_await fetching;
    }(b.get(), stopFetch, result));
    return result;
  }
  // What A has sent of the copy.
  qint64 sentByA() const {
    const auto ups = ta->uploads(QStringLiteral("media:") + kId);
    return ups.empty() ? -1 : ups.front().offset;
  }
  // Lets B take messages until A has sent at least `more` bytes more.
  void letThrough(qint64 more) {
    const qint64 target = sentByA() + more;
    ASSERT_TRUE(waitUntil([&] {
      trickles.back()->release();
      return sentByA() >= target;
    }, 30000)) << sentByA();
  }

  static constexpr qint64 kMiB = 1048576;
  static inline const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");
  QObject owner;
  PongCount pa, pb;
  std::vector<std::shared_ptr<TrickleChannel>> trickles;
  std::shared_ptr<testing::Launched> fetched;
  Cancellation stopFetch = std::make_shared<TransferCancellation>();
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

// A source whose transfer stays active (a message a second) but never ends is given up 180 s
// after its wait began, with nothing fetched and its link closed.
TEST_F(TimedReplicas, ASourceThatNeverFinishesIsLeftAfterThreeMinutes) {
  auto result = startTrickledFetch();
  ASSERT_TRUE(waitUntil([&] { return !trickles.empty() && sentByA() > 0; }, 30000))
      << trickles.size() << " sent " << sentByA() << " links " << ta->linkCount() << "/" << tb->linkCount() << " auth "
      << area().authorizations.size() << " done " << fetched->done;
  for (int second = 1; second < 180; ++second) {
    trickles.back()->release();
    advance(1000);
  }
  advance(999);
  testing::spin(100);
  EXPECT_FALSE(fetched->done);
  EXPECT_EQ(tb->linkCount(), 1);
  EXPECT_EQ(trickles.size(), 1u);  // one run: the link never broke
  const qint64 sent = sentByA();
  EXPECT_GT(sent, 32 * kMiB);
  EXPECT_LT(sent, 64 * kMiB);
  advance(1);
  ASSERT_TRUE(waitUntil([&] { return fetched->done; }, 30000));
  EXPECT_FALSE(fetched->error) << fetched->errorText().toStdString();
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(waitUntil([&] { return tb->linkCount() == 0 && ta->linkCount() == 0; }, 30000));
}

// The sender asks the server again before a read that comes more than 15 s after the last
// authorization: not for reads at 15 s, but for the first read 1 ms later, and once only.
TEST_F(TimedReplicas, AReadMoreThanFifteenSecondsAfterTheLastAuthorizationIsAuthorizedAgain) {
  startTrickledFetch();
  ASSERT_TRUE(waitUntil([&] { return !trickles.empty() && sentByA() > 0; }, 30000))
      << trickles.size() << " sent " << sentByA() << " links " << ta->linkCount() << "/" << tb->linkCount() << " auth "
      << area().authorizations.size() << " done " << fetched->done;
  EXPECT_EQ(area().authorizations.size(), 2u);  // the request, and the first read
  advance(15000);
  letThrough(2 * kMiB);  // reads at 15 s: a piece read and sent whole
  EXPECT_EQ(area().authorizations.size(), 2u);
  advance(1);
  letThrough(2 * kMiB);
  EXPECT_EQ(area().authorizations.size(), 3u);
}

}  // namespace
}  // namespace pelk::test
