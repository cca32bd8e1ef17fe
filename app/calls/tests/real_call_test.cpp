// A whole call over the GStreamer stack: two engines in one process with test sources,
// signalling through the test server, media over loopback, on real time.
#include <QColor>
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "calls/rtc/gst_stack.h"
#include "platform/gst_runtime.h"
#include "xvfb_server.h"

namespace pelk::test {
namespace {

using testing::runTask;

// Places calls between two full clients, with signalling through the test server and media from
// generated tones and colours. The fixture gives each client a side that ties a call manager to
// its own stack and to fake audio, tones and wake lock, and that records the kinds of signals
// received. Typically A starts a call and B accepts, and the test then polls session state, remote
// frames and sound peaks, because all of these change asynchronously. Sides hold a bare pointer to
// their client, so they are destroyed before the clients are. Some tests replace A with one built
// from other options before calling, or send hand-made signals.
rtc::GstStackOptions testSources(int hz, const QString& colour) {
  rtc::GstStackOptions o;
  o.source = [hz, colour](const QString& kind, const std::optional<QString>& id) {
    if (kind == QLatin1String("audio")) return QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=%1").arg(hz);
    // Just "cam-green" changes the picture. "cam-main" or no id gives the side's own colour, so a
    // camera switch is visible to the peer.
    const QString pattern = id && *id == QLatin1String("cam-green") ? QStringLiteral("green") : colour;
    return QStringLiteral("videotestsrc is-live=true pattern=%1 ! video/x-raw,width=320,height=240,framerate=30/1").arg(pattern);
  };
  o.output = [](const std::optional<QString>&) { return QStringLiteral("fakesink sync=false"); };
  o.devices = std::vector<rtc::Device>{
      {QStringLiteral("mic-1"), QStringLiteral("audioinput"), QStringLiteral("Микрофон")},
      {QStringLiteral("cam-main"), QStringLiteral("videoinput"), QStringLiteral("Камера")},
      {QStringLiteral("cam-green"), QStringLiteral("videoinput"), QStringLiteral("Вторая камера")}};
  return o;
}

bool frameLooks(const QImage& image, Qt::GlobalColor c) {
  // No frame yet counts as no match, so a polling test goes on waiting.
  if (image.isNull()) return false;
  const QColor got = image.pixelColor(image.width() / 2, image.height() / 2);
  const QColor want(c);
  // A channel may be off by up to 59, enough for lossy video. Green (0, 255, 0) still passes as
  // (40, 210, 30), and red fails it.
  return std::abs(got.red() - want.red()) < 60 && std::abs(got.green() - want.green()) < 60 &&
         std::abs(got.blue() - want.blue()) < 60;
}

// One party of a call. The manager is given a guard that points at the audio member and the signal
// handler captures this, so a side is held by unique_ptr and not moved.
struct RealSide {
  RealSide(ChatClient* client, rtc::GstStackOptions options) : c(client), stack(std::make_shared<rtc::GstRtcStack>(std::move(options))) {
    calls = std::make_unique<CallManager>(CallDeps{stack, tones, AudioGuard(&audio), wake});
    calls->attach(c->client.get());
    // The manager is the context object, so the connection ends with it. The list grows over the
    // whole life of the side, across calls.
    QObject::connect(c->client.get(), &PelkClient::signalReceived, calls.get(), [this](const PeerSignal& s) { kinds << s.kind(); });
  }
  const CallSessionPtr& s() const { return calls->current(); }
  // No session reads as ended, so tests can poll the phase before a call exists and after it is
  // gone.
  CallPhase phase() const { return s() ? s()->phase : CallPhase::ended; }
  // A cast to a reference throws if the renderer is of another type, so a wrong setup fails at
  // once rather than through a null pointer.
  rtc::GstRenderer& remote() const { return dynamic_cast<rtc::GstRenderer&>(calls->remoteRenderer()); }
  std::shared_ptr<rtc::GstTrackView> remoteAudio() const {
    auto stream = remote().source();
    auto track = stream ? stream->firstOf(QStringLiteral("audio")) : nullptr;
    return std::dynamic_pointer_cast<rtc::GstTrackView>(track);
  }
  // Gives -1 when there is no remote audio. That is also below 100, so a check for silence needs
  // earlier proof that the track exists.
  int peak() const {
    auto a = remoteAudio();
    return a ? a->lastPeak() : -1;
  }

  ChatClient* c;
  std::shared_ptr<rtc::GstRtcStack> stack;
  std::shared_ptr<FakeTones> tones = std::make_shared<FakeTones>();
  // Declared before the manager, so it exists when the constructor body builds the guard on it,
  // and it outlives the manager.
  FakeAudio audio;
  std::shared_ptr<FakeWakeLock> wake = std::make_shared<FakeWakeLock>();
  std::unique_ptr<CallManager> calls;
  QStringList kinds;
};

class RealCallTest : public TwoClients {
 protected:
  void SetUp() override {
    const QStringList missing = gst::missingElements(rtc::GstRtcStack::requiredElements(true) +
                                                     QStringList{QStringLiteral("audiotestsrc"), QStringLiteral("videotestsrc")});
    if (!missing.isEmpty()) GTEST_SKIP() << "GStreamer elements missing: " << missing.join(", ").toStdString();
    TwoClients::SetUp();
    // A failed ASSERT in the base SetUp returns only from there. Without this check the sides
    // would be built on clients that may not exist.
    if (HasFatalFailure()) return;
    // The sink captures the fixture, so TearDown has to remove it before the fixture goes.
    setLogSink([this](const QString& line) { log << line; });
    A = std::make_unique<RealSide>(a.get(), testSources(440, QStringLiteral("red")));
    B = std::make_unique<RealSide>(b.get(), testSources(880, QStringLiteral("blue")));
    // A's own record of the other user, which start() needs to place the call.
    bob = *runTask(a->client->users().get(b->id()));
  }
  void TearDown() override {
    // The collected log is printed just for failed tests, where it shows what the call engine
    // reported.
    if (HasFailure()) {
      for (const auto& line : log) std::cerr << "  log: " << line.toStdString() << "\n";
    }
    for (auto* side : {A.get(), B.get()}) {
      // The sides are null after a skipped or failed SetUp. A call still running is hung up while
      // its client is alive to send the signal.
      if (side && side->calls->inCall()) runTask(side->calls->hangup());
    }
    // The sides go before the base TearDown because they use the clients through bare pointers.
    A.reset();
    B.reset();
    setLogSink({});
    TwoClients::TearDown();
  }
  bool waitFor(const std::function<bool()>& pred) { return testing::waitUntil(pred, 60000); }
  bool logged(const QString& prefix) const {
    return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(prefix); });
  }

  void placeCall() {
    // Launched rather than run to its end, so the test can poll the result, print an error from
    // it, and then wait for B to ring.
    auto started = testing::launch(A->calls->start(chat, bob, true));
    ASSERT_TRUE(waitFor([&] { return started->done; }));
    ASSERT_FALSE(started->error) << started->errorText().toStdString();
    ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::incoming; }));
  }

  std::unique_ptr<RealSide> A, B;
  UserPublic bob;
  QStringList log;
};

TEST_F(RealCallTest, ACallCarriesBothSidesAndSurvivesALostPath) {
  placeCall();
  runTask(B->calls->accept());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::active && B->phase() == CallPhase::active; }));

  // Each side sees and hears the other.
  ASSERT_TRUE(waitFor([&] { return frameLooks(B->remote().frame(), Qt::red) && frameLooks(A->remote().frame(), Qt::blue); }));
  // Over 2000 counts as the tone and under 100 as silence, so a peak in between satisfies neither
  // check.
  ASSERT_TRUE(waitFor([&] { return A->peak() > 2000 && B->peak() > 2000; }));

  // Another camera replaces the track: no new offer.
  runTask(A->calls->selectCamera(QStringLiteral("cam-green"), false));
  ASSERT_TRUE(waitFor([&] { return frameLooks(B->remote().frame(), Qt::green); }));
  // A switch that renegotiated would show up here as a reoffer signal at B.
  EXPECT_EQ(B->kinds.count(QStringLiteral("reoffer")), 0);

  // Muting reaches the peer as silence and as the peer's flag.
  runTask(A->calls->toggleMic());
  // Both must hold: the low peak shows that the sound stopped, and the flag shows that the peer
  // was told. The tone was heard above, so a low peak is not a missing track.
  EXPECT_TRUE(waitFor([&] { return B->peak() < 100 && B->s()->peerMic == false; }));
  runTask(A->calls->toggleMic());
  EXPECT_TRUE(waitFor([&] { return B->peak() > 2000; }));

  // The path dies: the notice shows, the caller restarts on a fresh connection, the notice clears.
  A->stack->cutConnections();
  ASSERT_TRUE(waitFor([&] { return A->s()->notice == QStringLiteral("Связь восстанавливается…"); }));
  // The count was zero after the camera switch, so 1 means that the cut caused exactly one restart
  // so far.
  ASSERT_TRUE(waitFor([&] { return B->kinds.count(QStringLiteral("reoffer")) == 1; }));
  ASSERT_TRUE(waitFor([&] { return !A->s()->notice; }));
  const quint64 before = std::dynamic_pointer_cast<rtc::GstTrackView>(
                             B->remote().source()->firstOf(QStringLiteral("video")))->buffers();
  // A renderer may still hold a frame from before the cut, so green alone proves nothing. The
  // buffer count must also rise by more than ten from the value just read.
  EXPECT_TRUE(waitFor([&] {
    auto v = std::dynamic_pointer_cast<rtc::GstTrackView>(B->remote().source()->firstOf(QStringLiteral("video")));
    return v->buffers() > before + 10 && frameLooks(B->remote().frame(), Qt::green);
  }));
  EXPECT_TRUE(waitFor([&] { return A->peak() > 2000; }));
  EXPECT_EQ(A->phase(), CallPhase::active);
  EXPECT_EQ(B->phase(), CallPhase::active);

  // A hangs up; A's chat holds the record with its length.
  runTask(A->calls->hangup());
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::ended; }));
  // The record of the call arrives some time after the hangup, so the thread is read again on each
  // poll.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& m : a->chats->thread(chat).messages) {
      if (m->content && m->content->call() && m->content->call()->status == QLatin1String("ended")) return true;
    }
    return false;
  }));
  for (const auto& m : a->chats->thread(chat).messages) {
    if (m->content && m->content->call()) {
      EXPECT_TRUE(m->content->call()->video);
      // Zero is allowed, since a short call may round down to no seconds. The next check makes
      // sure that the field is written even then.
      EXPECT_GE(m->content->call()->dur, 0);
      EXPECT_TRUE(m->content->call()->toJson().contains("dur"));
    }
  }
}

TEST_F(RealCallTest, TheScreenReplacesTheCameraUntilItStopsOrItsWindowCloses) {
  testing::XvfbServer x(QStringLiteral("640x360x24"));
  if (x.display().isEmpty() || !gst::missingElements({QStringLiteral("ximagesrc")}).isEmpty()) {
    GTEST_SKIP() << "no Xvfb or ximagesrc";
  }
  auto options = testSources(440, QStringLiteral("red"));
  options.desktop = createX11DesktopCapture(x.display());
  // Replaces the A from SetUp with one whose stack reads the private display. B keeps its plain
  // test sources.
  A = std::make_unique<RealSide>(a.get(), options);
  testing::XTestWindow sheet(x.display(), QRect(0, 0, 320, 240), Qt::green, QStringLiteral("Таблица"));
  placeCall();
  runTask(B->calls->accept());
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::active && B->phase() == CallPhase::active; }));
  ASSERT_TRUE(waitFor([&] { return frameLooks(B->remote().frame(), Qt::red); }));
  ASSERT_TRUE(A->calls->canShareScreen());

  const auto sources = runTask(A->calls->screenSources());
  // The source must match by id, title and thumbnail size. The window is 320x240, yet the
  // thumbnail has the 320x180 size.
  ASSERT_TRUE(std::any_of(sources.begin(), sources.end(), [&](const rtc::ScreenSource& s) {
    return s.id == sheet.sourceId() && s.name == QStringLiteral("Таблица") && s.thumbnail.size() == QSize(320, 180);
  }));

  // The window goes to B in place of the camera, with no new offer; the flag says it is a screen.
  runTask(A->calls->startScreen(sheet.sourceId()));
  ASSERT_TRUE(A->s()->sharingScreen);
  EXPECT_FALSE(A->s()->screenStarting);
  // The flag travels by signalling and the picture by media, so either may come first and both are
  // awaited.
  ASSERT_TRUE(waitFor([&] { return B->s()->peerScreen && frameLooks(B->remote().frame(), Qt::green); }));
  EXPECT_EQ(B->remote().frame().size(), QSize(320, 240));
  EXPECT_EQ(B->kinds.count(QStringLiteral("reoffer")), 0);
  // A shared screen gets a limit of 3,000,000. The camera's 4,000,000 must be back once sharing
  // stops, which is checked below.
  EXPECT_EQ(A->s()->videoSender->parameters().encodings.at(0).maxBitrate, 3'000'000);

  // Stopping returns the camera.
  runTask(A->calls->stopScreen());
  ASSERT_TRUE(waitFor([&] { return !B->s()->peerScreen && frameLooks(B->remote().frame(), Qt::red); }));
  EXPECT_EQ(A->s()->videoSender->parameters().encodings.at(0).maxBitrate, 4'000'000);

  // With the camera off, a window that closes ends the share; the sender gets the dark camera back.
  runTask(A->calls->toggleCam());
  runTask(A->calls->startScreen(sheet.sourceId()));
  ASSERT_TRUE(waitFor([&] { return B->s()->peerScreen && B->s()->remoteVideo && frameLooks(B->remote().frame(), Qt::green); }));
  sheet.destroy();
  ASSERT_TRUE(waitFor([&] { return !A->s()->sharingScreen && !B->s()->peerScreen; }));
  // The sender must hold the very track object of the camera again, still disabled, so that ending
  // a share does not switch the camera on.
  EXPECT_EQ(A->s()->videoSender->track(), A->s()->videoTrack);
  EXPECT_FALSE(A->s()->videoTrack->enabled());
  EXPECT_FALSE(B->s()->remoteVideo);
  // A window that the user closes is a normal end of sharing, so no notice is left behind.
  EXPECT_FALSE(A->s()->notice);

  // A window that is gone is not shown.
  runTask(A->calls->startScreen(sheet.sourceId()));
  EXPECT_FALSE(A->s()->sharingScreen);
  EXPECT_EQ(A->s()->notice, QStringLiteral("Экран не показался"));
  EXPECT_EQ(A->phase(), CallPhase::active);

  // Captures stop on threads of their own: the display they read stays until they have.
  runTask(A->calls->hangup());
  A.reset();
  EXPECT_TRUE(gst::waitForStops(20000));
}

// One side finds no microphone, as the callee and then as the caller of an audio call: the
// other side keeps hearing it (silence), nobody takes the quiet for a lost path, and the call
// stays active with no restart; a microphone that comes later is heard.
TEST_F(RealCallTest, AnAudioCallHoldsWhenOneSideHasNoMicrophone) {
  // A places the call in both rounds. In the first B has no microphone, in the second A has none.
  for (bool quietCalls : {false, true}) {
    SCOPED_TRACE(quietCalls ? "the side without a microphone calls" : "the side without a microphone answers");
    RealSide& quiet = quietCalls ? *A : *B;
    RealSide& other = quietCalls ? *B : *A;
    // Set before the call starts, so the side finds no microphone when it first looks for one.
    quiet.audio.probe = QVariantMap{{"service", "running"}, {"output", "ok"}, {"mic", "none"}};
    auto started = testing::launch(A->calls->start(chat, bob, false));
    ASSERT_TRUE(waitFor([&] { return started->done && B->phase() == CallPhase::incoming; }));
    runTask(B->calls->accept());
    ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::active && B->phase() == CallPhase::active; }));
    EXPECT_FALSE(quiet.s()->audioTrack);
    EXPECT_EQ(quiet.s()->micNotice, QStringLiteral("Микрофон не найден — подключите его"));

    // Waiting for more than 50 buffers proves that the track exists and carries data, so the low
    // peak after it means real silence and not the -1 of a missing track.
    ASSERT_TRUE(waitFor([&] { return other.remoteAudio() && other.remoteAudio()->buffers() > 50; }));
    EXPECT_LT(other.peak(), 100);
    ASSERT_TRUE(waitFor([&] { return quiet.peak() > 2000; }));
    // The signal lists keep growing through both rounds, so the count is taken here and compared
    // after the wait instead of being expected to be zero.
    const int reoffers = other.kinds.count(QStringLiteral("reoffer")) + quiet.kinds.count(QStringLiteral("reoffer"));
    // Success is the wait running out. It ends early if either side leaves the active phase or
    // shows a notice within eight seconds.
    EXPECT_FALSE(testing::waitUntil([&] { return A->phase() != CallPhase::active || B->phase() != CallPhase::active || A->s()->notice || B->s()->notice; },
                                    8000));
    EXPECT_EQ(other.kinds.count(QStringLiteral("reoffer")) + quiet.kinds.count(QStringLiteral("reoffer")), reoffers);
    EXPECT_EQ(A->s()->iceRestarts, 0);

    // A microphone plugged in now is taken at the button's press, and heard.
    quiet.audio.probe = FakeAudio().probe;
    runTask(quiet.calls->toggleMic());
    EXPECT_TRUE(quiet.s()->audioTrack);
    EXPECT_TRUE(waitFor([&] { return other.peak() > 2000; }));

    runTask(quiet.calls->hangup());
    // Waits until both sessions are gone, not just ended, so the next round starts from a clean
    // state on both sides.
    ASSERT_TRUE(waitFor([&] { return !A->s() && !B->s(); }));
  }
}

TEST_F(RealCallTest, AnUnreadableAnswerEndsTheCall) {
  placeCall();
  // Carries the id of A's running call, so it is taken as the answer to it. The text starts like a
  // description but has nothing to connect with.
  const Json garbage = CallSignal::make(QStringLiteral("answer"), A->s()->callId, Json{{"sdp", "v=0 nothing here"}}).toJson();
  // Sent from B's client, though B has not accepted, and addressed to the one device that placed
  // the call.
  ASSERT_TRUE(runTask(b->client->sendSignal(chat, a->id(), garbage, a->client->e2e().engine()->deviceId())));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
  // The user gets a general message, while the log line holds the detail.
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Не удалось соединиться"));
  EXPECT_TRUE(logged(QStringLiteral("answer: описание сеанса не читается")));
}

TEST_F(RealCallTest, BadCandidatesAreDroppedWithTheirLine) {
  placeCall();
  runTask(B->calls->accept());
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::active; }));
  const QString id = B->s()->callId;
  // The first candidate is broken text on a plausible line. The second is well formed but names a
  // line, "x" with index 7, that the call does not have.
  for (const Json& c : {Json{{"candidate", "candidate:1 1 udp 5 ! fakesink"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}},
                        Json{{"candidate", "candidate:1 1 udp 2015363327 127.0.0.1 9 typ host"}, {"sdpMid", "x"}, {"sdpMLineIndex", 7}}}) {
    ASSERT_TRUE(runTask(a->client->sendSignal(chat, b->id(), CallSignal::make(QStringLiteral("ice"), id, Json{{"c", c}}).toJson())));
  }
  // Each case has its own log text, so waiting for both shows that they were refused for different
  // reasons.
  ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("ICE: кандидат не читается")) && logged(QStringLiteral("ICE: кандидат без своей строки")); }));
  // A bad candidate costs just itself: the call it was sent into stays active.
  EXPECT_EQ(B->phase(), CallPhase::active);
}

TEST_F(RealCallTest, MissingElementsEndTheCallNamingThem) {
  auto options = testSources(440, QStringLiteral("red"));
  // A name that no plugin provides, so the check for elements fails on every machine, whatever is
  // installed.
  options.extraElements = {QStringLiteral("pelk-no-such-codec")};
  A = std::make_unique<RealSide>(a.get(), options);
  auto started = testing::launch(A->calls->start(chat, bob, false));
  // The phase is polled rather than the launched task, because the ended session is what the user
  // sees.
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended; }));
  EXPECT_EQ(A->s()->endMessage, QStringLiteral("Не удалось начать звонок"));
  // The log must name the missing element, which the message on screen leaves out.
  EXPECT_TRUE(logged(QStringLiteral("звонок: нет элементов GStreamer: pelk-no-such-codec")));
}

}  // namespace
}  // namespace pelk::test
