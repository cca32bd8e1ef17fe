// Mended faults and bad input: each test fails on the old behaviour.
#include "bytes.h"
#include "call_fixture.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::spin;

// The busy tone of an ended call neither stops nor covers the ringback of the next one.
TEST_F(CallTest, ClosingToneOfAnEndedCallLeavesTheNextCallsTone) {
  ring();
  A->audio.serviceGate.open = false;
  runTask(B->calls->decline());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended && A->audio.serviceGate.waiters.size() == 1; }));
  started = pelk::testing::launch(A->calls->start(chat, bob, false));
  ASSERT_TRUE(waitFor([&] { return A->audio.serviceGate.waiters.size() == 2; }));
  A->audio.serviceGate.release();
  ASSERT_TRUE(waitFor([&] { return A->tones->playing.has_value(); }));
  spin(50);
  EXPECT_EQ(*A->tones->playing, CallTones::ringback());
  EXPECT_FALSE(A->tones->played(CallTones::busy()));
}

// A ring asked while the sound service is slow to answer does not start after accepting.
TEST_F(CallTest, RingAskedBeforeAcceptNeverPlaysAfterIt) {
  B->audio.serviceGate.open = false;
  ring();
  ASSERT_TRUE(waitFor([&] { return B->audio.serviceGate.waiters.size() == 1; }));
  auto accepting = pelk::testing::launch(B->calls->accept());
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::connecting; }));
  B->audio.serviceGate.release();
  ASSERT_TRUE(waitFor([&] { return accepting->done; }));
  spin(50);
  EXPECT_FALSE(B->tones->played(CallTones::incoming()));
  EXPECT_FALSE(B->tones->playing);
}

// An answer whose "sdp" is not text does not tie the call to its device.
TEST_F(CallTest, BadAnswerDoesNotChooseTheDevice) {
  secondBobDevice();
  ring();
  ASSERT_TRUE(waitFor([&] { return B2->phase() == CallPhase::incoming; }));
  const Json bad = CallSignal::make(QStringLiteral("answer"), A->s()->callId, Json{{"sdp", 5}}).toJson();
  ASSERT_TRUE(runTask(b2->client->sendSignal(chat, a->id(), bad)));
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("answer: ")); }));
  EXPECT_FALSE(A->s()->peerDevice);
  runTask(B->calls->accept());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::connecting; }));
  EXPECT_EQ(A->s()->peerDevice, b->client->e2e().engine()->deviceId());
}

// Offers ring only in the direct chat with their sender; others get no busy reply either.
TEST_F(CallTest, OfferOutsideTheDirectChatWithItsSenderIsIgnored) {
  const qint64 deviceA = a->client->e2e().engine()->deviceId();
  const Json offer = CallSignal::make(QStringLiteral("offer"), uuidV4(), Json{{"sdp", "v=0"}}).toJson();
  // A chat Bob's list does not hold even after a reload: not a direct chat with Alice.
  emit b->client->signalReceived(PeerSignal{900, a->id(), deviceA, offer});
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("звонок: предложение не из личного чата")); }));
  EXPECT_FALSE(B->s());
  ring();
  emit b->client->signalReceived(PeerSignal{900, a->id(), deviceA, offer});
  ASSERT_TRUE(waitFor([&] {
    return std::count_if(log.begin(), log.end(), [](const QString& l) { return l.startsWith(QStringLiteral("звонок: предложение не из")); }) == 2;
  }));
  spin(100);
  EXPECT_EQ(A->received(QStringLiteral("reject")), 0);
}

// While the callee rings, the caller's candidates wait, but at most 128 of them.
TEST_F(CallTest, HeldRemoteCandidatesAreBounded) {
  ring();
  for (int i = 0; i < 130; ++i) A->pc()->gather(QStringLiteral("candidate:%1 1 udp 1 127.0.0.1 %2 typ host").arg(i).arg(4000 + i));
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("ICE: ")); }));
  ASSERT_TRUE(waitFor([&] { return B->received(QStringLiteral("ice")) == 130; }));
  spin(50);
  EXPECT_EQ(B->s()->pendingRemoteIce.size(), 128u);
  // They reach the connection in their order once the offer is applied.
  answer();
  const auto& added = B->pc()->added;
  ASSERT_EQ(added.size(), 128u);
  EXPECT_EQ(added.front().candidate, QStringLiteral("candidate:0 1 udp 1 127.0.0.1 4000 typ host"));
  EXPECT_EQ(added.back().sdpMLineIndex, 0);
}

TEST_F(CallTest, BadSignalsAreDroppedWithTheirLines) {
  ring();
  connect();
  const QString id = A->s()->callId;
  auto send = [&](const Json& j) { ASSERT_TRUE(runTask(a->client->sendSignal(chat, b->id(), j))); };
  send(Json{{"k", "ice"}, {"call", ss(id)}});  // no "ts"
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("сигнал не открылся: ")); }));
  send(CallSignal::make(QStringLiteral("ice"), id, Json{{"c", {{"candidate", 7}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}}).toJson());
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("сигнал звонка: ")); }));
  send(CallSignal::make(QStringLiteral("ice"), id, Json{{"c", {{"candidate", "bad one"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}}).toJson());
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("ICE: кандидат не принят")); }));
  // A stale signal is dropped without a word; the call goes on.
  CallSignal stale = CallSignal::make(QStringLiteral("hangup"), id);
  stale.ts -= 120001;
  send(stale.toJson());
  spin(100);
  EXPECT_EQ(B->phase(), CallPhase::active);
}

TEST_F(CallTest, AnswerThatCannotBeAppliedEndsTheCall) {
  ring();
  // Bob's device answers with a description nobody can read.
  const Json garbage = CallSignal::make(QStringLiteral("answer"), A->s()->callId, Json{{"sdp", "garbage"}}).toJson();
  ASSERT_TRUE(runTask(b->client->sendSignal(chat, a->id(), garbage, a->client->e2e().engine()->deviceId())));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Не удалось соединиться"));
  EXPECT_TRUE(logged(QStringLiteral("answer: ")));
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::ended; }));
  EXPECT_EQ(B->s()->endMessage, QStringLiteral("Пропущенный звонок"));
}
