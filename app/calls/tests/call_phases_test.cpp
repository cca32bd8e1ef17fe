#include "bytes.h"
#include "call_fixture.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::spin;

namespace {
const char* const kStopped = (
    "Звук Windows не работает: остановилась служба «Windows Audio». Windows перезапустит её сама через "
    "пару минут — тогда попробуйте снова");
const char* const kServiceBroke = (
    "Звук Windows сломался: остановилась служба «Windows Audio». Перезвоните через пару минут — Windows "
    "перезапустит её сама");
}  // namespace

// The outcomes of a call by cause, seen from both sides: end messages, the caller's record,
// who was told with "hangup", who heard the busy tone and how long the end stays shown.
TEST_F(CallTest, OutcomesTable) {
  struct Row {
    const char* cause;
    std::function<void()> act;  // from a ringing call on
    const char* callerMessage;
    const char* calleeMessage;
    const char* status;  // the caller's record
    bool hangupToCallee, hangupToCaller;
    bool busyOnCaller, busyOnCallee;
    bool calleeUnread;  // the record raises the callee's unread count: a call never handled there
    QVariantMap calleeProbe = {};
  };
  const std::vector<Row> rows = {
      {"no answer within 45 s", [&] { advance(45000); }, "Не отвечает", "Пропущенный звонок", "missed", true, false,
       false, false, true},
      {"caller hangs up while it rings", [&] { runTask(A->calls->hangup()); }, "Звонок отменён", "Пропущенный звонок",
       "missed", true, false, false, false, true},
      {"caller hangs up an active call",
       [&] {
         connect();
         runTask(A->calls->hangup());
       },
       "Звонок завершён", "Звонок завершён", "ended", true, false, false, true, false},
      {"callee hangs up while connecting",
       [&] {
         answer();
         runTask(B->calls->hangup());
       },
       "Звонок завершён", "Звонок завершён", "missed", false, true, true, false, false},
      {"callee declines", [&] { runTask(B->calls->decline()); }, "Звонок отклонён", "Звонок отклонён", "declined",
       true, false, true, false, false},
      {"callee has no sound", [&] { runTask(B->calls->accept()); },
       "У собеседника не работает звук", kStopped, "failed", true, false, true, false, false,
       QVariantMap{{QStringLiteral("service"), QStringLiteral("stopped")}}},
      {"still connecting after 30 s",
       [&] {
         answer();
         advance(30000);
       },
       "Не удалось соединиться", "Не удалось соединиться", "failed", true, true, false, false, false},
      {"disconnected for 35 s",
       [&] {
         connect();
         A->pc()->setState(rtc::PcState::disconnected);
         B->pc()->setState(rtc::PcState::disconnected);
         advance(35000);
       },
       "Связь потеряна", "Связь потеряна", "ended", true, true, false, false, false},
      {"failed and not back within 35 s",
       [&] {
         connect();
         A->pc()->setState(rtc::PcState::failed);
         B->pc()->setState(rtc::PcState::failed);
         advance(35000);
       },
       "Не удалось соединиться", "Не удалось соединиться", "ended", true, true, false, false, false},
      {"sound service stops in a call",
       [&] {
         connect();
         A->audio.service = QStringLiteral("stopped");
         advance(3000);
       },
       kServiceBroke, "Звонок завершён", "ended", true, false, false, true, false},
  };
  int calls = 0;
  const QVariantMap fine = A->audio.probe;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    A->audio.service = QStringLiteral("running");
    B->audio.probe = row.calleeProbe.isEmpty() ? fine : row.calleeProbe;
    const int unreadB = b->chats->byId(chat)->unread;
    ring();
    ++calls;
    const int busyA = int(A->tones->plays.size()), busyB = int(B->tones->plays.size());
    row.act();
    ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended && B->phase() == CallPhase::ended; }));
    EXPECT_EQ(A->s()->endMessage, QString::fromUtf8(row.callerMessage));
    EXPECT_EQ(B->s()->endMessage, QString::fromUtf8(row.calleeMessage));
    ASSERT_TRUE(waitFor([&] { return int(records().size()) == calls; }));
    const auto [author, info] = records().back();
    EXPECT_EQ(author, a->id());
    EXPECT_EQ(info.status, QString::fromUtf8(row.status));
    if (info.status != QLatin1String("ended")) EXPECT_EQ(info.dur, 0);
    qint64 recordId = 0;
    ASSERT_TRUE(waitFor([&] { return (recordId = a->chats->thread(chat).messages.back()->id) != 0; }));
    ASSERT_TRUE(waitFor([&] {
      const auto c = b->chats->byId(chat);
      return c && c->lastMessage && c->lastMessage->id == recordId;
    }));
    EXPECT_EQ(b->chats->byId(chat)->unread, unreadB + (row.calleeUnread ? 1 : 0));
    // What must arrive is awaited; what must not has had the same time to arrive.
    if (row.hangupToCallee) EXPECT_TRUE(waitFor([&] { return B->received(QStringLiteral("hangup")) > 0; }));
    if (row.hangupToCaller) EXPECT_TRUE(waitFor([&] { return A->received(QStringLiteral("hangup")) > 0; }));
    EXPECT_TRUE(waitFor([&] { return !A->s()->pc && !B->s()->pc; }));
    spin(50);
    EXPECT_EQ(B->received(QStringLiteral("hangup")), row.hangupToCallee ? 1 : 0);
    EXPECT_EQ(A->received(QStringLiteral("hangup")), row.hangupToCaller ? 1 : 0);
    auto heardBusy = [](const CallSide& side, int from) {
      for (size_t i = size_t(from); i < side.tones->plays.size(); ++i) {
        if (side.tones->plays[i].bytes == CallTones::busy()) return !side.tones->plays[i].loop;
      }
      return false;
    };
    EXPECT_EQ(heardBusy(*A, busyA), row.busyOnCaller);
    EXPECT_EQ(heardBusy(*B, busyB), row.busyOnCallee);
    settle();
    EXPECT_FALSE(A->wake->held());
    EXPECT_FALSE(B->wake->held());
  }
  // The callee never writes a record.
  for (const auto& [author, info] : records()) EXPECT_EQ(author, a->id());
}

// A program that vanished in an active call sends nothing; its connection stays lost. The side
// that stays ends the call as lost after 35 s and keeps its record, whichever side called: the
// callee writes it only because the caller is no longer on line (with both on line, the outcomes
// table above holds the caller's record alone).
class VanishedPeer : public CallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VanishedPeer, TheSideThatStaysEndsAsLostAndKeepsTheRecord) {
  const bool callerGoes = GetParam();
  ring();
  connect();
  advance(5000);
  std::unique_ptr<CallSide>& gone = callerGoes ? A : B;
  CallSide& stays = callerGoes ? *B : *A;
  ChatClient& goneClient = callerGoes ? *a : *b;
  ChatClient& staysClient = callerGoes ? *b : *a;
  const qint64 goneId = goneClient.id();
  gone.reset();
  goneClient.close();
  ASSERT_TRUE(waitFor([&] {
    const auto user = staysClient.client->users().publicCached(goneId);
    return user && !user->online;
  }));
  stays.pc()->setState(rtc::PcState::disconnected);
  advance(34000);
  EXPECT_EQ(stays.phase(), CallPhase::active);
  advance(1000);
  ASSERT_TRUE(waitFor([&] { return stays.phase() == CallPhase::ended; }));
  EXPECT_EQ(stays.s()->endMessage, QStringLiteral("Связь потеряна"));
  std::vector<ChatMessagePtr> records;
  ASSERT_TRUE(waitFor([&] {
    records.clear();
    for (const auto& m : staysClient.chats->thread(chat).messages) {
      if (m->content && m->content->call() && m->id != 0) records.push_back(m);
    }
    return !records.empty();
  }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->senderId, staysClient.id());
  EXPECT_EQ(*records[0]->content->call(), (CallInfo{false, QStringLiteral("ended"), 40, callerGoes}));
}

INSTANTIATE_TEST_SUITE_P(Calls, VanishedPeer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CallerVanishes" : "CalleeVanishes"; });

TEST_F(CallTest, ActiveCallRecordsWholeSeconds) {
  ring(true);
  EXPECT_TRUE(A->wake->held());
  EXPECT_TRUE(B->wake->held());
  EXPECT_TRUE(A->tones->played(CallTones::ringback()));
  EXPECT_TRUE(B->tones->played(CallTones::incoming()));
  EXPECT_DOUBLE_EQ(A->tones->lastVolume, 0.7);
  connect();
  EXPECT_FALSE(A->tones->playing);
  EXPECT_FALSE(B->tones->playing);
  advance(65900);
  runTask(A->calls->hangup());
  ASSERT_TRUE(waitFor([&] { return !records().empty(); }));
  EXPECT_EQ(records().back().second, (CallInfo{true, QStringLiteral("ended"), 65}));
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::ended; }));
  EXPECT_EQ(B->s()->endMessage, QStringLiteral("Звонок завершён"));
}

// The ring is the sound of the stored choice as the engine's ring source gives it ("siren",
// a user's own file); a choice it gives nothing for plays the built-in ring of that name.
TEST_F(CallTest, RingPlaysTheChosenSound) {
  const QString own = QStringLiteral("file:ring-1|audio/ogg|Моя мелодия");
  B.reset();
  B = std::make_unique<CallSide>(b.get(), [own](std::optional<QString> choice) -> QCoro::Task<QByteArray> {
    if (choice == own) co_return QByteArray("own ring");
    if (choice == QStringLiteral("siren")) co_return QByteArray("siren");
    co_return QByteArray();
  });
  struct Case {
    std::optional<QString> choice;
    QByteArray heard;
  };
  const Case cases[] = {{own, "own ring"}, {QStringLiteral("siren"), "siren"}, {QStringLiteral("classic"), CallTones::classic()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.value_or("-").toStdString());
    runTask(b->client->prefs().setRingSound(c.choice));
    ring();
    EXPECT_TRUE(waitFor([&] { return B->tones->playing == c.heard; }));
    EXPECT_TRUE(B->tones->plays.back().loop);
    runTask(B->calls->decline());
    ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended && B->phase() == CallPhase::ended; }));
    settle();
  }
}

TEST_F(CallTest, StartFailsOnlyBeforeAnythingIsSignalled) {
  ring();
  auto again = pelk::testing::launch(A->calls->start(chat, bob, false));
  ASSERT_TRUE(waitFor([&] { return again->done; }));
  auto conflict = again->errorAs<ApiError>();
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status(), 409);
  EXPECT_EQ(conflict->message(), QStringLiteral("Уже идёт звонок"));
  runTask(A->calls->hangup());
  settle();

  // No end-to-end engine yet.
  CallManager idle(CallDeps{A->stack, A->tones, AudioGuard(&A->audio), A->wake});
  auto early = pelk::testing::launch(idle.start(chat, bob, false));
  ASSERT_TRUE(waitFor([&] { return early->done; }));
  auto starting = early->errorAs<ApiError>();
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->status(), 503);
  EXPECT_EQ(starting->message(), QStringLiteral("Шифрование ещё запускается — подождите секунду"));
  EXPECT_FALSE(idle.current());
}

TEST_F(CallTest, AudioDeadAtTheStartSignalsNothing) {
  A->audio.probe = {{"stuck", true}};
  runTask(A->calls->start(chat, bob, false));
  ASSERT_EQ(A->phase(), CallPhase::ended);
  EXPECT_EQ(A->s()->endMessage, QStringLiteral(
      "Звук Windows не отвечает — похоже, зависла служба «Windows Audio». Подождите пару минут или перезагрузите компьютер"));
  EXPECT_TRUE(A->stack->pcs.empty());
  spin(100);
  EXPECT_TRUE(B->kinds.isEmpty());
  EXPECT_FALSE(B->s());
  // A long message stays 6 s.
  advance(5999);
  EXPECT_TRUE(A->s());
  advance(1);
  EXPECT_FALSE(A->s());
}

TEST_F(CallTest, StartThatFailsEndsWithItsMessage) {
  A->stack->failPeerConnection = true;
  runTask(A->calls->start(chat, bob, false));
  ASSERT_EQ(A->phase(), CallPhase::ended);
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Не удалось начать звонок"));
  EXPECT_TRUE(logged(QStringLiteral("звонок: ")));
  // Short, no tone: 1.2 s.
  advance(1199);
  EXPECT_TRUE(A->s());
  advance(1);
  EXPECT_FALSE(A->s());
  ASSERT_TRUE(waitFor([&] { return records().size() == 1; }));
  EXPECT_EQ(records().back().second.status, QStringLiteral("failed"));
}

TEST_F(CallTest, HangupBeforeTheOfferLeft) {
  A->audio.probeGate.open = false;
  auto run = pelk::testing::launch(A->calls->start(chat, bob, false));
  spin(20);
  ASSERT_EQ(A->phase(), CallPhase::outgoing);
  runTask(A->calls->hangup());
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Звонок отменён"));
  A->audio.probeGate.release();
  ASSERT_TRUE(waitFor([&] { return run->done; }));
  EXPECT_TRUE(A->stack->pcs.empty());
  spin(100);
  EXPECT_FALSE(B->s());
}

TEST_F(CallTest, BothCallAtOnceAndBothAreBusy) {
  auto fromA = pelk::testing::launch(A->calls->start(chat, bob, false));
  auto fromB = pelk::testing::launch(B->calls->start(chat, alice, false));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended && B->phase() == CallPhase::ended; }));
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Занято"));
  EXPECT_EQ(B->s()->endMessage, QStringLiteral("Занято"));
  ASSERT_TRUE(waitFor([&] { return fromA->done && fromB->done; }));
  // Each writes its own record as the caller.
  ASSERT_TRUE(waitFor([&] { return records().size() == 2; }));
  for (const auto& [author, info] : records()) EXPECT_EQ(info.status, QStringLiteral("busy"));
  // 2.2 s with the busy tone.
  advance(2199);
  EXPECT_TRUE(A->s());
  advance(1);
  EXPECT_FALSE(A->s());
}

TEST_F(CallTest, OfferDuringACallGetsBusyAndRepeatsNothing) {
  ring();
  // A repeat of the current offer: no answer to it.
  const QString id = A->s()->callId;
  const Json offer = CallSignal::make(QStringLiteral("offer"), id, Json{{"sdp", "v=0"}, {"video", false}}).toJson();
  ASSERT_TRUE(runTask(a->client->sendSignal(chat, b->id(), offer)));
  // Another call while this one rings: busy for that one only.
  const QString otherId = uuidV4();
  const Json other = CallSignal::make(QStringLiteral("offer"), otherId, Json{{"sdp", "v=0"}}).toJson();
  ASSERT_TRUE(runTask(a->client->sendSignal(chat, b->id(), other)));
  ASSERT_TRUE(waitFor([&] { return A->received(QStringLiteral("reject"), otherId) == 1; }));
  spin(100);
  EXPECT_EQ(A->received(QStringLiteral("reject"), otherId), 1);
  EXPECT_EQ(A->received(QStringLiteral("reject")), 0);
  EXPECT_EQ(A->phase(), CallPhase::outgoing);
  EXPECT_EQ(B->phase(), CallPhase::incoming);
}

TEST_F(CallTest, SecondDeviceStopsRingingWhenOneAnswersOrDeclines) {
  secondBobDevice();
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "decline");
    started = pelk::testing::launch(A->calls->start(chat, bob, false));
    ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::incoming && B2->phase() == CallPhase::incoming; }));
    runTask(accept ? B->calls->accept() : B->calls->decline());
    ASSERT_TRUE(waitFor([&] { return B2->phase() == CallPhase::ended; }));
    EXPECT_EQ(B2->s()->endMessage, QStringLiteral("Ответ на другом устройстве"));
    if (!accept) {
      // The caller answers the reject with a hangup to every device of Bob's: the notice of
      // the device that declined has left before it, so it arrives first.
      ASSERT_TRUE(waitFor([&] { return B2->received(QStringLiteral("hangup")) == 1; }));
      const QStringList got = B2->receivedOf();
      EXPECT_LT(got.indexOf(QStringLiteral("handled")), got.indexOf(QStringLiteral("hangup")));
    }
    runTask(A->calls->hangup());
    settle();
    ASSERT_TRUE(waitFor([&] { return !B2->s(); }));
  }
}

// Bob signs out and in again, so his device is a new one that Alice's engine has not met:
// her next call rings there at once. Once he has no device left, her call ends saying so
// instead of waiting for an answer that cannot come.
TEST_F(CallTest, TheOfferGoesToTheDevicesThePeerHasNow) {
  runTask(a->chats->sendText(chat, QStringLiteral("позвоню")));  // Alice's engine meets Bob's device
  B.reset();
  runTask(b->client->logout(true));
  b->close();
  secondBobDevice();
  started = pelk::testing::launch(A->calls->start(chat, bob, false));
  ASSERT_TRUE(waitFor([&] { return B2->phase() == CallPhase::incoming && A->s() && A->s()->peerRinging; }));
  runTask(B2->calls->accept());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::connecting; }));
  runTask(A->calls->hangup());
  ASSERT_TRUE(waitFor([&] { return B2->phase() == CallPhase::ended; }));

  B2.reset();
  runTask(b2->client->logout(true));
  b2->close();
  started = pelk::testing::launch(A->calls->start(chat, bob, false));
  ASSERT_TRUE(waitFor([&] { return started->done; }));
  ASSERT_EQ(A->phase(), CallPhase::ended);
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("У собеседника нет устройства, где можно ответить"));
}

TEST_F(CallTest, ResetDeclinesARingingCallAndHangsUpOthers) {
  ring();
  runTask(b->client->onReset());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Звонок отклонён"));
  EXPECT_EQ(B->s()->endMessage, QStringLiteral("Звонок отклонён"));
  settle();
  ring();
  connect();
  runTask(a->client->onReset());
  // The reset returns once the caller's record has left (a logout or the program's end follows).
  const auto& sent = a->chats->thread(chat).messages;
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back()->content && sent.back()->content->call());
  EXPECT_NE(sent.back()->id, 0);
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::ended; }));
  EXPECT_EQ(B->received(QStringLiteral("hangup")), 1);
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Звонок завершён"));
}

TEST_F(CallTest, StartDuringTheEndHoldReplacesIt) {
  ring();
  runTask(B->calls->decline());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
  auto old = A->s();
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::ended; }));
  advance(1200);  // B's hold ends, A's (with the busy tone) still runs
  ASSERT_TRUE(waitFor([&] { return !B->s(); }));
  ring();
  EXPECT_NE(A->s(), old);
  advance(1000);  // A's old hold runs out
  EXPECT_EQ(A->phase(), CallPhase::outgoing);
}
