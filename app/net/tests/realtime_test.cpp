/*
 * Drives Realtime against the loopback server and checks it from three sides: the frames it emits,
 * the frames the server received, and the timers pending on the virtual clock. Network traffic
 * takes real time and is awaited with waitUntil, while pings, deadlines and reconnection pauses
 * pass when a test advances the clock. A test therefore waits for the traffic it depends on before
 * it advances. online() returns a connection already past "hello"; make() leaves the start to
 * tests that examine it.
 */
#include <gmock/gmock.h>

#include "net/realtime.h"
#include "net_fixture.h"

namespace pelk {
namespace {

using testing::launch;
using testing::runTask;
using testing::waitUntil;
using ::testing::ElementsAre;

class RealtimeTest : public testing::NetFixture {
 protected:
  // Both callbacks write to the fixture, so the returned object must not outlive the test.
  std::unique_ptr<Realtime> make(const QString& token, const QUrl& uri) {
    auto rt = std::make_unique<Realtime>(token, std::nullopt, uri);
    QObject::connect(rt.get(), &Realtime::frame, [this](const J& f) { frames.push_back(f.map()); });
    rt->setUnauthorizedCallback([this] { ++unauthorized; });
    return rt;
  }
  std::unique_ptr<Realtime> online() {
    auto rt = make(server.issueToken(5), server.wsUrl());
    rt->start();
    EXPECT_TRUE(waitUntil([&] { return rt->state() == RealtimeState::online; }));
    return rt;
  }
  // Waits until the channel is offline with only the reconnect timer pending; its delay.
  qint64 reconnectDelay(Realtime& rt) {
    // lost() stops the ping and deadline timers before it starts the reconnect timer, so a single
    // pending timer in the offline state is the reconnection.
    EXPECT_TRUE(waitUntil([&] { return rt.state() == RealtimeState::offline && clock.pending() == 1; }));
    return clock.nextDue() - clock.nowMs();
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("t", std::string()));
    return out;
  }

  int authFrames() const {
    return int(std::count_if(server.framesReceived().begin(), server.framesReceived().end(),
                             [](const Json& f) { return f["t"] == "auth"; }));
  }

  std::vector<Json> frames;
  int unauthorized = 0;
};

TEST_F(RealtimeTest, AuthenticatesAndGoesOnline) {
  auto rt = online();
  ASSERT_FALSE(server.framesReceived().isEmpty());
  const Json auth = server.framesReceived().first();
  // The token is copied from the received frame, so this compares the set of keys and not the
  // token: with the flag off there must be no "notifications" key.
  EXPECT_EQ(auth.dump(), Json({{"t", "auth"}, {"token", auth["token"]}}).dump());
  EXPECT_THAT(types(), ElementsAre("hello"));
  // The nearest timer is the ping at 20 s, which shows that "hello" stopped the 12 s watchdog.
  EXPECT_EQ(clock.nextDue() - clock.nowMs(), Realtime::pingMs);
}

TEST_F(RealtimeTest, DuplicateEventIsAckedAgainAndNotPassedOn) {
  auto rt = online();
  server.sendEvent(Json{{"t", "message"}, {"eventId", "e1"}, {"n", 1}});
  // The copies differ in n, so the last check can tell that the first one was passed on.
  server.sendEvent(Json{{"t", "message"}, {"eventId", "e1"}, {"n", 2}});
  server.sendEvent(Json{{"t", "typing"}, {"eventId", "e2"}});
  ASSERT_TRUE(waitUntil([&] { return server.acks().size() == 3; }));
  EXPECT_THAT(server.acks(), ElementsAre("e1", "e1", "e2"));
  EXPECT_THAT(types(), ElementsAre("hello", "message", "typing"));
  EXPECT_EQ(frames[1]["n"], 1);
}

TEST_F(RealtimeTest, ForgetsTheOldestOf5000EventIds) {
  server.setRecords(testserver::TestServer::Records::all);  // counts every ack
  auto rt = online();
  // Sends 5001 distinct ids, id0 to id5000: one more than the limit, which pushes out id0 alone.
  for (int i = 0; i <= Realtime::seenLimit; ++i) server.sendEvent(Json{{"t", "x"}, {"eventId", "id" + std::to_string(i)}});
  server.sendEvent(Json{{"t", "again"}, {"eventId", "id0"}});  // forgotten: passed on
  server.sendEvent(Json{{"t", "dup"}, {"eventId", "id5000"}});  // still known
  // The 5001 events and the two repeats make 5003 acks. The frame count below is also 5003 but
  // adds up differently: "hello", the 5001 events and "again", without "dup".
  ASSERT_TRUE(waitUntil([&] { return server.acks().size() == Realtime::seenLimit + 3; }));
  EXPECT_EQ(types().back(), "again");
  EXPECT_EQ(frames.size(), size_t(Realtime::seenLimit + 3));
}

// A frame over 16 MiB closes the channel unread; the client reconnects.
TEST_F(RealtimeTest, AnOversizedFrameIsRefusedAndTheChannelReconnects) {
  auto rt = online();
  // Removes "hello", so that any frame found later would have come from the oversized message.
  frames.clear();
  server.sendFrame(Json{{"t", "typing"}, {"pad", std::string((16 << 20) + 1, 'x')}});
  EXPECT_GE(reconnectDelay(*rt), 1000);
  EXPECT_TRUE(frames.empty());
}

TEST_F(RealtimeTest, RefusedConnectionBacksOff) {
  auto rt = make(QStringLiteral("t"), refusedUrl(QStringLiteral("ws")));
  rt->start();
  // No "hello" ever resets the count, so the pauses climb through the table; the second 30 shows
  // that they stop growing.
  for (qint64 seconds : {1, 2, 4, 8, 15, 30, 30}) {
    ASSERT_EQ(reconnectDelay(*rt), seconds * 1000);
    clock.advance(seconds * 1000);
    EXPECT_EQ(rt->state(), RealtimeState::connecting);
  }
}

TEST_F(RealtimeTest, ServerThatNeverSaysHelloIsRetried) {
  server.setSilent(true);
  auto rt = make(server.issueToken(5), server.wsUrl());
  rt->start();
  int connection = 0;
  for (qint64 seconds : {1, 2, 4, 8, 15, 30, 30}) {
    ++connection;
    // An auth frame per round proves that the connection itself opened, so the growing pauses come
    // from the missing "hello".
    ASSERT_TRUE(waitUntil([&] { return authFrames() == connection; }));
    // The watchdog started in connectNow and the virtual clock has not moved since, so its full 12
    // s remain.
    ASSERT_EQ(clock.nextDue() - clock.nowMs(), Realtime::watchdogMs);
    clock.advance(Realtime::watchdogMs);
    ASSERT_EQ(reconnectDelay(*rt), seconds * 1000);
    clock.advance(seconds * 1000);
  }
  EXPECT_EQ(unauthorized, 0);
}

TEST_F(RealtimeTest, MissingPongDropsTheConnection) {
  auto rt = online();
  server.setPongs(false);
  clock.advance(Realtime::pingMs);
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(server.framesReceived().begin(), server.framesReceived().end(),
                       [](const Json& f) { return f["t"] == "ping"; });
  }));
  // An unanswered ping is no loss until the pong deadline passes.
  EXPECT_EQ(rt->state(), RealtimeState::online);
  clock.advance(Realtime::pongMs);
  // The earlier "hello" reset the backoff, so the first pause is 1 s again.
  EXPECT_EQ(reconnectDelay(*rt), 1000);
}

TEST_F(RealtimeTest, PongKeepsTheConnection) {
  auto rt = online();
  clock.advance(Realtime::pingMs);
  for (int i = 0; i < 3; ++i) {
    // Round i has seen "hello" and i + 1 pongs, hence i + 2 frames. Waiting for the pong matters:
    // advancing before it is handled would let the deadline expire.
    ASSERT_TRUE(waitUntil([&] { return types().size() == size_t(i + 2); }));  // the pong
    // Moves to the moment when a deadline left running would fire; the 12 s added below complete
    // the 20 s to the next ping.
    clock.advance(Realtime::pongMs);
    EXPECT_EQ(rt->state(), RealtimeState::online);
    clock.advance(Realtime::pingMs - Realtime::pongMs);  // the next ping
  }
}

TEST_F(RealtimeTest, CloseCodes4401And4003RaiseUnauthorized) {
  auto refusedToken = make(QStringLiteral("wrong"), server.wsUrl());
  refusedToken->start();
  ASSERT_TRUE(waitUntil([&] { return unauthorized == 1; }));
  EXPECT_EQ(refusedToken->state(), RealtimeState::offline);
  // Leaves time for a stray reconnection or a second callback to appear before the checks.
  testing::spin(20);
  EXPECT_EQ(clock.pending(), 0);
  EXPECT_EQ(unauthorized, 1);

  auto rt = online();
  server.dropChannels(4003);
  ASSERT_TRUE(waitUntil([&] { return unauthorized == 2; }));
  EXPECT_EQ(clock.pending(), 0);
  // kick reconnects after an unauthorized close.
  rt->kick();
  EXPECT_TRUE(waitUntil([&] { return rt->state() == RealtimeState::online; }));
}

TEST_F(RealtimeTest, DroppedChannelReconnects) {
  auto rt = online();
  server.dropChannels(1001);
  EXPECT_EQ(reconnectDelay(*rt), 1000);
  clock.advance(1000);
  EXPECT_TRUE(waitUntil([&] { return rt->state() == RealtimeState::online; }));
}

TEST_F(RealtimeTest, SendWhenOnlineWaitsForHello) {
  auto rt = make(server.issueToken(5), server.wsUrl());
  rt->start();
  EXPECT_EQ(rt->state(), RealtimeState::connecting);
  runTask(rt->sendWhenOnline(Json{{"t", "typing"}, {"chatId", 3}}));
  // The call began while connecting, so the two frames are auth, then this one.
  ASSERT_TRUE(waitUntil([&] { return server.framesReceived().size() == 2; }));
  EXPECT_EQ(server.framesReceived()[1]["t"], "typing");

  rt->kick();  // online: nothing happens
  EXPECT_EQ(rt->state(), RealtimeState::online);

  rt->stop();
  try {
    runTask(rt->sendWhenOnline(Json{{"t", "typing"}}));
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Соединение закрыто");
  }
}

TEST_F(RealtimeTest, SendWhenOnlineGivesUpAfter12s) {
  server.setSilent(true);
  auto rt = make(server.issueToken(5), server.wsUrl());
  rt->start();
  auto out = launch(rt->sendWhenOnline(Json{{"t", "typing"}}));
  ASSERT_TRUE(waitUntil([&] { return authFrames() == 1; }));
  // The watchdog is due at this same moment and drops the channel, yet the caller must still get
  // the timeout.
  clock.advance(Realtime::onlineWaitMs);
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_TRUE(out->errorAs<TimeoutError>());
}

TEST_F(RealtimeTest, UndecodableFramesAreDropped) {
  auto rt = online();
  server.sendFrame(Json::array({1, 2}));
  // A marker: frames arrive in order, so once this one is seen the array before it, valid JSON but
  // no object, has been handled and dropped.
  server.sendFrame(Json{{"t", "after"}});
  ASSERT_TRUE(waitUntil([&] { return frames.size() == 2; }));
  EXPECT_THAT(types(), ElementsAre("hello", "after"));
}

}  // namespace
}  // namespace pelk
