// Candidate queues, recovery on virtual time, renegotiation and the media state.
#include "call_fixture.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::spin;

// Holds the caller's start at the audio probe, then gathers as soon as one local description is
// set, to check that candidates neither overtake the offer nor change order.
TEST_F(CallTest, CandidatesLeaveAfterTheOfferInGatheringOrder) {
  A->audio.probeGate.open = false;
  started = pelk::testing::launch(A->calls->start(chat, bob, false));
  spin(10);
  A->audio.probeGate.release();
  ASSERT_TRUE(waitFor([&] { return !A->stack->pcs.empty() && A->pc()->local.size() == 1; }));
  // Gathered before the offer left: held.
  A->pc()->gather(QStringLiteral("c1"));
  // An empty candidate is neither stored nor sent: three are gathered, but B receives two and
  // localIce holds two.
  A->pc()->gather(QStringLiteral(""));
  A->pc()->gather(QStringLiteral("c2"));
  ASSERT_TRUE(waitFor([&] { return B->received(QStringLiteral("ice")) == 2; }));
  // Index 0 means the offer was the first kind B received, ahead of both candidates.
  EXPECT_EQ(B->kinds.indexOf(QStringLiteral("offer")), 0);
  EXPECT_EQ(A->s()->localIce.size(), 2u);
  answer();
  QStringList taken;
  for (const auto& c : B->pc()->added) taken << c.candidate.value_or(QString());
  EXPECT_EQ(taken, QStringList({"c1", "c2"}));
  // The answer makes A send its candidates again to the answering device: dropped as seen.
  spin(100);
  EXPECT_EQ(B->pc()->added.size(), 2u);
}

// Runs each row on a fresh call. Virtual time is moved to just before and exactly onto the limits,
// 3 s until a restart and 35 s until the call is lost, so an error of one millisecond shows.
TEST_F(CallTest, RecoveryTimings) {
  struct Row {
    const char* name;
    std::function<void()> act;  // on an active call
    int restarts;
    // Unset means the call must still be active after the row.
    std::optional<QString> endMessage;
  };
  auto drop = [&](rtc::PcState s) { A->pc()->setState(s); };
  const std::vector<Row> rows = {
      {"back within 3 s: no restart, no end",
       [&] {
         drop(rtc::PcState::disconnected);
         // One millisecond short of the 3 s wait, so the reconnect must cancel the restart. The 40
         // s that follow run past the 35 s limit and show that it was cancelled too.
         advance(2999);
         drop(rtc::PcState::connected);
         advance(40000);
       },
       0, std::nullopt},
      {"back within 35 s after a restart",
       [&] {
         drop(rtc::PcState::disconnected);
         advance(3000);
         EXPECT_EQ(A->s()->notice, QStringLiteral("Связь восстанавливается…"));
         advance(30000);
         // Only the ICE state reports the recovery here, and that alone must clear the notice. It
         // comes at 33 s, and the next 10 s pass the 35 s mark without ending the call.
         A->pc()->setIce(rtc::IceState::connected);
         EXPECT_FALSE(A->s()->notice);
         advance(10000);
       },
       1, std::nullopt},
      {"disconnected for 35 s: lost",
       [&] {
         drop(rtc::PcState::disconnected);
         advance(3000);
         EXPECT_EQ(A->s()->notice, QStringLiteral("Связь восстанавливается…"));
         // 3000 + 31999 = 34999 ms since the break, so the call is still active; the next
         // millisecond ends it.
         advance(31999);
         EXPECT_EQ(A->phase(), CallPhase::active);
         advance(1);
       },
       1, QStringLiteral("Связь потеряна")},
      {"disconnected then failed keeps the first 35 s",
       [&] {
         drop(rtc::PcState::disconnected);
         advance(1000);
         drop(rtc::PcState::failed);
         // 1000 + 33999 = 34999 ms, counted from the disconnect. Had the failure started a new
         // limit, the call would last until 36000 ms. The failure also accounts for the single
         // restart, so the 3 s wait must not add another.
         advance(33999);
         EXPECT_EQ(A->phase(), CallPhase::active);
         advance(1);
       },
       1, QStringLiteral("Связь потеряна")},
      {"three breaks: two restarts",
       [&] {
         // The third break must not restart again, which leaves the count at 2 while the call
         // stays active.
         for (int i = 0; i < 3; ++i) {
           drop(rtc::PcState::failed);
           // Waits until the recovery step is over before reconnecting, so the breaks do not
           // overlap. A failed ASSERT here leaves only the lambda, not the test.
           ASSERT_TRUE(waitFor([&] { return !A->s()->recovering; }));
           drop(rtc::PcState::connected);
         }
       },
       2, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ring();
    connect();
    row.act();
    spin(50);
    if (row.endMessage) {
      ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
      EXPECT_EQ(A->s()->endMessage, *row.endMessage);
      EXPECT_EQ(A->s()->iceRestarts, row.restarts);
    } else {
      EXPECT_EQ(A->phase(), CallPhase::active);
      EXPECT_EQ(A->s()->iceRestarts, row.restarts);
      // Rows that expect no end still have a live call, which must be closed before the next row
      // rings.
      runTask(A->calls->hangup());
    }
    // Every restart went out as an ICE-restart offer.
    const auto& offers = A->pc()->offerRestarts;
    // offerRestarts has one flag per offer the connection made, so counting the true ones checks
    // the session's own counter against what was really asked of the connection.
    EXPECT_EQ(std::count(offers.begin(), offers.end(), true), row.restarts);
    settle();
  }
}

// Both sides see the failure, but only the caller may restart. Otherwise the two would send
// competing offers.
TEST_F(CallTest, FailedWhileConnectingRestartsAndTheCalleeNever) {
  ring();
  answer();
  A->pc()->setState(rtc::PcState::failed);
  B->pc()->setState(rtc::PcState::failed);
  // The failure restarts at once; still connecting at 8 s, a second restart.
  ASSERT_TRUE(waitFor([&] { return A->received(QStringLiteral("reanswer")) == 1; }));
  EXPECT_EQ(A->s()->iceRestarts, 1);
  advance(8000);
  ASSERT_TRUE(waitFor([&] { return A->received(QStringLiteral("reanswer")) == 2; }));
  EXPECT_EQ(A->s()->iceRestarts, 2);
  EXPECT_EQ(B->s()->iceRestarts, 0);
  // Stronger than the counter above: B's connection was never asked for an offer of any kind.
  EXPECT_EQ(B->pc()->offerRestarts.size(), 0u);
  // 8000 + 22000 makes 30 s of virtual time, where the attempt is given up. The restart count
  // stays at 2, so no third try was made in between.
  advance(22000);
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Не удалось соединиться"));
  EXPECT_EQ(A->s()->iceRestarts, 2);
}

// Both renegotiations are launched before either is awaited, so that the offers cross.
TEST_F(CallTest, BothRenegotiateAtOnceAndTheCallerWins) {
  ring();
  connect();
  auto fromA = pelk::testing::launch(runRenegotiate(*A));
  auto fromB = pelk::testing::launch(runRenegotiate(*B));
  ASSERT_TRUE(waitFor([&] { return fromA->done && fromB->done; }));
  // B rolled back, answered A's offer, then offered its own again, which A answered.
  ASSERT_TRUE(waitFor([&] { return A->received(QStringLiteral("reoffer")) == 2 && B->received(QStringLiteral("reanswer")) == 1; }));
  const auto& local = B->pc()->local;
  EXPECT_TRUE(std::any_of(local.begin(), local.end(), [](const rtc::Description& d) { return d.type == QLatin1String("rollback"); }));
  EXPECT_EQ(A->phase(), CallPhase::active);
  EXPECT_EQ(B->phase(), CallPhase::active);
}

TEST_F(CallTest, MediaStateFollowsRealChanges) {
  ring(true);
  connect();
  EXPECT_EQ(CallManager::mediaState(*A->s()), (Json{{"mic", true}, {"cam", true}}));
  // Connecting may already have sent media messages, so the check below counts from here.
  const int before = B->received(QStringLiteral("media"));
  runTask(A->calls->toggleMic());
  // The second toggle brings the microphone back to its first state, yet both changes must be
  // sent, hence before + 2.
  runTask(A->calls->toggleMic());
  ASSERT_TRUE(waitFor([&] { return B->received(QStringLiteral("media")) == before + 2; }));
  runTask(A->calls->toggleCam());
  ASSERT_TRUE(waitFor([&] { return B->s()->peerCam == false; }));
  EXPECT_FALSE(B->s()->remoteVideo);
  // The sender limits of a camera, then of a screen.
  auto params = A->s()->videoSender->parameters();
  ASSERT_EQ(params.encodings.size(), 1u);
  EXPECT_EQ(params.encodings[0].maxBitrate, 4'000'000);
  EXPECT_EQ(params.encodings[0].maxFramerate, 30);
  EXPECT_EQ(params.degradationPreference, QStringLiteral("maintain-framerate"));
  // The camera is off by now, so B's remoteVideo can only become true again through the screen.
  runTask(A->calls->startScreen(QStringLiteral("screen:0")));
  ASSERT_TRUE(A->s()->sharingScreen);
  ASSERT_TRUE(waitFor([&] { return B->s()->peerScreen && B->s()->remoteVideo; }));
  // parameters() returns a copy, so it has to be read again to see the limits set for the screen.
  params = A->s()->videoSender->parameters();
  EXPECT_EQ(params.encodings[0].maxBitrate, 3'000'000);
  EXPECT_EQ(params.encodings[0].maxFramerate, 15);
  EXPECT_EQ(params.degradationPreference, QStringLiteral("maintain-resolution"));
  runTask(A->calls->stopScreen());
  ASSERT_TRUE(waitFor([&] { return !B->s()->peerScreen; }));
}

// Tries captures that fail in different ways within one call. Each must leave sharing off and the
// starting flag cleared, so the next attempt begins from the same state.
TEST_F(CallTest, ScreenCaptureOutcomes) {
  ring();
  connect();
  struct Case {
    const char* name;
    QString error;
    bool withoutVideo;
    // Unset for a refusal, which is the user's own choice and shows no notice; the other failures
    // do show one.
    std::optional<QString> notice;
  };
  const Case cases[] = {
      {"refused", QStringLiteral("NotAllowedError: Permission denied"), false, std::nullopt},
      {"no picture", QString(), true, QStringLiteral("Экран не показался")},
      {"source gone", QStringLiteral("NotFoundError: такого экрана или окна нет"), false, QStringLiteral("Экран не показался")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A->stack->capture.screenError = c.error;
    A->stack->capture.screenWithoutVideo = c.withoutVideo;
    // Remembered to tell whether this attempt made a stream. One that was made but could not be
    // used must be disposed, or the capture would stay open.
    const size_t streams = A->stack->streams.size();
    runTask(A->calls->startScreen(QStringLiteral("window:0x2a")));
    EXPECT_FALSE(A->s()->sharingScreen);
    EXPECT_FALSE(A->s()->screenStarting);
    EXPECT_EQ(A->s()->notice, c.notice);
    // A picked source is requested by its exact id with a mandatory rate of 15, unlike the request
    // without an id in the next test.
    EXPECT_EQ(A->stack->captures.back(),
              (Json{{"video", {{"deviceId", {{"exact", "window:0x2a"}}}, {"mandatory", {{"frameRate", 15.0}}}}}, {"audio", false}}));
    if (A->stack->streams.size() > streams) {
      EXPECT_TRUE(A->stack->streams.back()->disposed);
    }
  }
  EXPECT_FALSE(A->s()->videoSender->track());
}

TEST_F(CallTest, AScreenWhoseSourceEndsStopsSharingInAnAudioCall) {
  ring();
  connect();
  runTask(A->calls->startScreen(std::nullopt));
  EXPECT_EQ(A->stack->captures.back(), (Json{{"video", {{"frameRate", {{"ideal", 15}}}}}, {"audio", false}}));
  ASSERT_TRUE(A->s()->sharingScreen);
  // Kept so that its end can be reported later, after another share has taken its place.
  auto first = A->s()->screenStream->firstOf(QStringLiteral("video"));
  ASSERT_TRUE(waitFor([&] { return B->s()->peerScreen && B->s()->remoteVideo; }));
  EXPECT_EQ(A->s()->videoSender->track(), first);

  // A source ending after its share was replaced does nothing.
  runTask(A->calls->stopScreen());
  runTask(A->calls->startScreen(QStringLiteral("screen:0")));
  ASSERT_TRUE(A->s()->sharingScreen);
  // Fires the old track's handler while the second share runs. A handler that did not check which
  // share it belongs to would stop the new one.
  first->onEnded();
  pelk::testing::spin(5);
  EXPECT_TRUE(A->s()->sharingScreen);

  // The current track ending does stop the share, and B is told. It empties the sender, as the
  // call had no camera to return to, and shows no notice because nothing failed.
  A->s()->screenStream->firstOf(QStringLiteral("video"))->onEnded();
  ASSERT_TRUE(waitFor([&] { return !A->s()->sharingScreen && !B->s()->peerScreen; }));
  EXPECT_FALSE(A->s()->videoSender->track());
  EXPECT_TRUE(std::static_pointer_cast<rtc::FakeTrack>(first)->stopped);
  EXPECT_FALSE(A->s()->notice);
}
