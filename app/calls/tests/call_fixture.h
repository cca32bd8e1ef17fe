#pragma once
// Two real clients on the test server (real sealing and relay), each with a call engine over
// the fake media stack, a recording tone player and a scripted audio probe, on virtual time.
#include <QTimer>
#include <array>
#include <coroutine>
#include <iostream>
#include <gtest/gtest.h>

#include "calls/call_manager.h"
#include "calls/rtc/fake_stack.h"
#include "calls/tones.h"
#include "log.h"
#include "net/realtime.h"
#include "server_calls.h"
#include "state/tests/chats_fixture.h"
#include "state/tests/virtual_time.h"

namespace pelk::test {

// Waiters held until opened.
struct Gate {
  bool open = true;
  std::vector<std::coroutine_handle<>> waiters;
  struct Awaiter {
    Gate* g;
    bool await_ready() const noexcept { return g->open; }
    void await_suspend(std::coroutine_handle<> h) { g->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }
  void release() {
    open = true;
    for (auto h : std::exchange(waiters, {})) QTimer::singleShot(0, [h] { h.resume(); });
  }
};

class FakeTones final : public TonePlayer {
 public:
  struct Play {
    QByteArray bytes;
    bool loop;
  };
  void play(QByteArray bytes, double volume, bool loop) override {
    plays.push_back({bytes, loop});
    playing = bytes;
    lastVolume = volume;
  }
  QCoro::Task<void> stop() override {
    ++stops;
    playing.reset();
    co_return;
  }
  bool played(const QByteArray& bytes) const {
    return std::any_of(plays.begin(), plays.end(), [&](const Play& p) { return p.bytes == bytes; });
  }
  std::vector<Play> plays;
  std::optional<QByteArray> playing;
  double lastVolume = 0;
  int stops = 0;
};

class FakeAudio final : public NativeChannel {
 public:
  QVariantMap probe{{"service", "running"}, {"output", "ok"}, {"mic", "ok"}, {"micId", "mic-1"}};
  QString service = QStringLiteral("running");
  Gate probeGate, serviceGate;
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap&) override {
    if (method == QLatin1String("probe")) {
      co_await probeGate.wait();
      co_return QVariant(probe);
    }
    co_await serviceGate.wait();
    co_return QVariant(service);
  }
};

struct CallSide {
  explicit CallSide(ChatClient* client, decltype(CallDeps::ring) ring = {}) : c(client) {
    calls = std::make_unique<CallManager>(CallDeps{stack, tones, AudioGuard(&audio), wake, std::move(ring)});
    calls->attach(c->client.get());
    QObject::connect(c->client.get(), &PelkClient::signalReceived, calls.get(), [this](const PeerSignal& s) {
      kinds << s.kind();
      const auto call = s.payload.find("call");
      got.push_back({s.kind(), call != s.payload.end() && call->is_string() ? qs(call->get<std::string>()) : QString()});
    });
    QObject::connect(calls.get(), &CallManager::changed, calls.get(), [this] {
      if (s()) lastCall = s()->callId;
    });
    pongs.watch(*c, calls.get());
  }
  bool pingsAnswered() const { return pongs.answered(*c); }
  const CallSessionPtr& s() const { return calls->current(); }
  CallPhase phase() const { return s() ? s()->phase : CallPhase::ended; }
  std::shared_ptr<rtc::FakePeerConnection> pc() const { return stack->last(); }
  // Signals of this kind received for the call this side is in (or was in last): a late
  // signal of an earlier call is not counted.
  int received(const QString& kind) const { return int(receivedOf(kind).size()); }
  // Signals of this kind received for the given call.
  int received(const QString& kind, const QString& call) const { return int(receivedOf(kind, call).size()); }
  // The kinds received for the call this side is in (or was in last), or for the given one, in order.
  QStringList receivedOf(const QString& kind = {}, QString call = {}) const {
    if (call.isEmpty()) call = s() ? s()->callId : lastCall;
    QStringList out;
    for (const auto& r : got) {
      if (r.call == call && (kind.isEmpty() || r.kind == kind)) out << r.kind;
    }
    return out;
  }

  ChatClient* c;
  std::shared_ptr<rtc::FakeStack> stack = std::make_shared<rtc::FakeStack>();
  std::shared_ptr<FakeTones> tones = std::make_shared<FakeTones>();
  FakeAudio audio;
  std::shared_ptr<FakeWakeLock> wake = std::make_shared<FakeWakeLock>();
  std::unique_ptr<CallManager> calls;
  struct Received {
    QString kind, call;
  };
  QStringList kinds;  // call signal kinds received, in order
  std::vector<Received> got;
  QString lastCall;
  PongCount pongs;
};

class CallTest : public VirtualClock, public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    if (HasFatalFailure()) return;
    setLogSink([this](const QString& line) { log << line; });
    A = std::make_unique<CallSide>(a.get());
    B = std::make_unique<CallSide>(b.get());
    bob = *testing::runTask(a->client->users().get(b->id()));
    alice = *testing::runTask(b->client->users().get(a->id()));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log) std::cerr << "  log: " << line.toStdString() << "\n";
    }
    // Live calls end and their holds run out before the clients go.
    for (auto* side : {A.get(), B.get(), B2.get()}) {
      if (side && side->calls->inCall()) testing::runTask(side->calls->hangup());
    }
    clock.advance(7000);
    testing::spin(30);
    A.reset();
    B.reset();
    B2.reset();
    setLogSink({});
    if (b2) b2->close();
    TwoClients::TearDown();
  }

  // Moves virtual time a second at a time, letting the network answer in between: the
  // realtime pings run on this clock too, so each step waits for the pongs it asked for
  // however slow the machine is.
  void advance(qint64 ms) {
    advanceAnswered(clock, ms, [&] {
      return std::all_of(sides.begin(), sides.end(), [](auto* side) { return !*side || (*side)->pingsAnswered(); });
    });
  }
  // Generous: the suites run in parallel on a busy machine.
  bool waitFor(const std::function<bool()>& pred) { return testing::waitUntil(pred, 60000); }

  // A calls B and B rings.
  void ring(bool video = false) {
    started = testing::launch(A->calls->start(chat, bob, video));
    ASSERT_TRUE(waitFor([&] { return started->done; })) << "start";
    ASSERT_FALSE(started->error) << started->errorText().toStdString();
    ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::incoming && A->s() && A->s()->peerRinging; }));
  }
  // B answers; both reach connecting with their connections made.
  void answer() {
    testing::runTask(B->calls->accept());
    ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::connecting && B->s() && B->s()->signalled; }));
  }
  void connect() {
    answer();
    A->pc()->setState(rtc::PcState::connected);
    B->pc()->setState(rtc::PcState::connected);
    ASSERT_EQ(A->phase(), CallPhase::active);
    ASSERT_EQ(B->phase(), CallPhase::active);
  }
  // Both calls ended; the holds run out. A hold starts only once its side has told the peer and
  // closed the media, which a busy machine may finish after the first steps: time moves on, a
  // second at a time, until both are gone.
  void settle() {
    ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended && B->phase() == CallPhase::ended; }));
    advance(6000);
    ASSERT_TRUE(waitFor([&] {
      if (!A->s() && !B->s()) return true;
      advance(1000);
      return false;
    }));
  }
  // The call records in the chat as A sees them, oldest first.
  std::vector<std::pair<qint64, CallInfo>> records() {
    std::vector<std::pair<qint64, CallInfo>> out;
    for (const auto& m : a->chats->thread(chat).messages) {
      if (m->content && m->content->call()) out.emplace_back(m->senderId, *m->content->call());
    }
    return out;
  }
  bool logged(const QString& prefix) const {
    return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(prefix); });
  }

  // A second device of Bob's account.
  void secondBobDevice() {
    b2 = signIn(pb2, peerName);
    B2 = std::make_unique<CallSide>(b2.get());
  }

  std::unique_ptr<CallSide> A, B, B2;
  const std::array<std::unique_ptr<CallSide>*, 3> sides{&A, &B, &B2};
  Profile pb2;
  std::unique_ptr<ChatClient> b2;
  UserPublic bob, alice;
  std::shared_ptr<testing::Launched> started;
  QStringList log;
};

}  // namespace pelk::test

namespace pelk {
struct CallManagerAccess {
  static QCoro::Task<void> renegotiate(CallManager& m) { return m._renegotiate(m.current()); }
};
}  // namespace pelk

namespace pelk::test {
inline QCoro::Task<void> runRenegotiate(CallSide& side) { return CallManagerAccess::renegotiate(*side.calls); }
}  // namespace pelk::test
