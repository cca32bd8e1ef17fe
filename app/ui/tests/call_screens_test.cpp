// The call screens: texts and fits as tables, the buttons by state, and a walk of a call
// between two real clients on the test server, each with its own window.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "call_fixture.h"
#include "calls/call_controls.h"
#include "calls/call_devices_panel.h"
#include "calls/call_screen.h"
#include "calls/call_texts.h"
#include "calls/calls_view.h"
#include "chat/chat_view.h"
#include "profile/mini_profile.h"
#include "widgets/overlays.h"
#include "calls/rtc/gst_stack.h"
#include "pelk_v2/client_adapters.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "theme/animation.h"

namespace pelk::test {
namespace {

// Fills in only the id and the shown name; every other field keeps its default, so a test that
// depends on another field must set it itself.
UserPublic person(qint64 id, const QString& name) {
  UserPublic u;
  u.id = id;
  u.displayName = name;
  return u;
}

// Rows are milliseconds and the text they must give. Part seconds are dropped, not rounded: 65900
// ms is 65.9 s and reads 01:05. The hour appears only from 3600000 ms on, without a leading zero,
// and minutes then stay two digits: 36061000 ms reads 10:01:01.
TEST(CallTexts, Timer) {
  const std::vector<std::pair<qint64, QString>> cases{
      {0, "00:00"}, {5000, "00:05"}, {65900, "01:05"}, {3599000, "59:59"}, {3600000, "1:00:00"}, {3725000, "1:02:05"},
      {36000000 + 61000, "10:01:01"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(callTimer(ms), text) << ms;
}

// Each row builds a session by hand, so no call engine is involved. While the caller waits,
// peerRinging decides between the two outgoing texts. An incoming call names video, a connecting
// one does not, and an ended one prefers its own message over the general one.
TEST(CallTexts, StatusByPhase) {
  FakeClock clock(1000000);
  // Declared after the clock, so it is destroyed before the clock it refers to.
  ScopedClock scoped(clock);
  struct Case {
    CallPhase phase;
    bool caller, video, ringing;
    std::optional<QString> endMessage;
    QString text;
  };
  const std::vector<Case> cases{
      {CallPhase::outgoing, true, false, false, {}, "Ожидание…"},
      {CallPhase::outgoing, true, false, true, {}, "Звонок…"},
      {CallPhase::incoming, false, false, false, {}, "Входящий звонок"},
      {CallPhase::incoming, false, true, false, {}, "Входящий видеозвонок"},
      {CallPhase::connecting, false, true, false, {}, "Соединение…"},
      {CallPhase::active, true, false, false, {}, "01:23"},
      {CallPhase::ended, true, false, false, QStringLiteral("Занято"), "Занято"},
      {CallPhase::ended, true, false, false, {}, "Звонок завершён"},
  };
  for (const auto& c : cases) {
    CallSession s(1, "call", c.caller, person(2, "Боб"), c.video);
    s.phase = c.phase;
    s.peerRinging = c.ringing;
    s.endMessage = c.endMessage;
    // The start is placed in the past relative to the fake clock: 1000000 - 83500 = 916500, so
    // 83.5 s have run and the text is 01:23. Other phases leave activeSince alone.
    if (c.phase == CallPhase::active) s.activeSince = clock.nowMs() - 83500;
    EXPECT_EQ(callStatusText(s), c.text) << int(c.phase);
  }
}

// The rows fix the precedence. The sound check hides any notice, and slow devices give a line
// worded by needsPermission and video. Otherwise the microphone, output and general notices are
// joined in that order, one per line, with repeats dropped: A, B, A gives A and B. An ended call
// has no hint.
TEST(CallTexts, Hint) {
  struct Case {
    std::function<void(CallSession&)> set;
    std::optional<QString> hint;
  };
  const std::vector<Case> cases{
      {[](CallSession&) {}, std::nullopt},
      {[](CallSession& s) { s.checkingAudio = true; s.notice = "x"; }, QStringLiteral("Проверяю звук Windows…")},
      {[](CallSession& s) { s.slowDevices = true; }, QStringLiteral("Разрешите Pelk доступ к микрофону")},
      {[](CallSession& s) { s.slowDevices = true; s.video = true; }, QStringLiteral("Разрешите Pelk доступ к микрофону и камере")},
      {[](CallSession& s) { s.slowDevices = true; s.needsPermission = false; s.video = true; },
       QStringLiteral("Микрофон или камера долго не отвечает — система открывает звуковое устройство…")},
      {[](CallSession& s) { s.slowDevices = true; s.needsPermission = false; },
       QStringLiteral("Микрофон долго не отвечает — система открывает звуковое устройство…")},
      {[](CallSession& s) { s.micNotice = "Микрофон не найден"; s.notice = "Связь восстанавливается…"; },
       QStringLiteral("Микрофон не найден\nСвязь восстанавливается…")},
      {[](CallSession& s) { s.micNotice = "A"; s.outputNotice = "B"; s.notice = "A"; }, QStringLiteral("A\nB")},
      {[](CallSession& s) { s.notice = "A"; s.phase = CallPhase::ended; }, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CallSession s(1, "call", true, person(2, "Боб"), false);
    // The phase is set before the row's setter runs, because the last row has to replace it with
    // ended.
    s.phase = CallPhase::active;
    cases[i].set(s);
    // The dash stands for no hint, so a hint that is present but empty does not pass as a missing
    // one.
    EXPECT_EQ(callHintText(s).value_or("-"), cases[i].hint.value_or("-")) << i;
  }
}

// Landscape or portrait is compared between the window and the picture after rotation, not the
// exact ratios: 1280x800 is 1.6 and 640x480 is 1.33, yet the picture fills. At 90 degrees the same
// picture counts as 480x640 and stays inside. A choice by the user comes before both this
// comparison and the shared screen rule.
TEST(CallTexts, RemoteFit) {
  struct Case {
    QSizeF box;
    QSize frame;
    int rotation;
    bool screen;
    std::optional<bool> chosen;
    bool cover;
  };
  const std::vector<Case> cases{
      {{1280, 800}, {640, 480}, 0, false, {}, true},     // both landscape: fill
      {{1280, 800}, {480, 640}, 0, false, {}, false},    // portrait in landscape: inside
      {{1280, 800}, {640, 480}, 90, false, {}, false},   // turned: portrait
      {{400, 800}, {480, 640}, 0, false, {}, true},      // both portrait
      {{1280, 800}, {640, 480}, 0, true, {}, false},     // a shared screen: inside
      {{1280, 800}, {480, 640}, 0, false, true, true},   // the user's choice wins
      {{1280, 800}, {640, 480}, 0, true, true, true},
      {{1280, 800}, {0, 480}, 0, false, {}, false},      // no frame yet
      {{1280, 0}, {640, 480}, 0, false, {}, true},       // no height: ratio 1
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(callVideoCovers(c.box, c.frame, c.rotation, c.screen, c.chosen), c.cover) << i;
  }
}

// Of the five audio inputs, the default and communications entries and the one with an empty id
// are left out, which leaves m1 and m2. Neither has a label, so they are numbered in list order; a
// device with a label keeps it.
TEST(CallTexts, DevicesAndSources) {
  const std::vector<rtc::Device> all{{"default", "audioinput", "Default"},
                                     {"communications", "audioinput", "Comms"},
                                     {"", "audioinput", "Hidden"},
                                     {"m1", "audioinput", ""},
                                     {"c1", "videoinput", "Камера USB"},
                                     {"m2", "audioinput", ""}};
  const auto mics = callDevicesOf(all, "audioinput");
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(callDeviceLabels(mics, "Микрофон"), QStringList({"Микрофон 1", "Микрофон 2"}));
  EXPECT_EQ(callDeviceLabels(callDevicesOf(all, "videoinput"), "Камера"), QStringList({"Камера USB"}));

  using S = rtc::ScreenSource;
  // Screens move ahead of windows although the input starts with a window. A lone screen without a
  // title gets the whole-screen text, and an untitled window the general window text.
  EXPECT_EQ(callSourceLabels({S{"w1", "Почта", "window", {}}, S{"s1", "", "screen", {}}, S{"w2", "", "window", {}}}),
            QStringList({"Весь экран", "Почта", "Окно"}));
  // With two screens the whole-screen text would be ambiguous, so both are numbered.
  EXPECT_EQ(callSourceLabels({S{"s1", "", "screen", {}}, S{"s2", "", "screen", {}}}), QStringList({"Экран 1", "Экран 2"}));
}

// The labels come from the session's state alone, and their order is part of the check. A missing
// track gives the no-microphone label with a badge, unless the microphone is just starting. The
// turn button needs both a camera that is on and more than one camera; the three rows with a video
// track vary one condition at a time.
TEST(CallControlsTable, ButtonsByState) {
  CallManager calls(quietCallDeps());
  const auto track = std::make_shared<rtc::FakeTrack>("t", "video");
  const auto mic = std::make_shared<rtc::FakeTrack>("m", "audio");
  struct Case {
    std::function<void(CallSession&)> set;
    QStringList labels;
    QString warned;  // the label with the badge
  };
  const std::vector<Case> cases{
      {[](CallSession& s) { s.phase = CallPhase::incoming; }, {"Отклонить", "Ответить"}, {}},
      {[](CallSession& s) { s.phase = CallPhase::incoming; s.video = true; }, {"Отклонить", "Без видео", "Ответить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; }, {"Камера", "Экран", "Микрофон", "Устройства", "Завершить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; s.micOn = false; }, {"Камера", "Экран", "Без звука", "Устройства", "Завершить"}, {}},
      {[](CallSession&) {}, {"Камера", "Экран", "Нет микрофона", "Устройства", "Завершить"}, "Нет микрофона"},
      {[](CallSession& s) { s.micStarting = true; }, {"Камера", "Экран", "Включаю…", "Устройства", "Завершить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; s.videoTrack = track; s.camOn = true; s.cameraCount = 2; },
       {"Камера", "Повернуть", "Экран", "Микрофон", "Устройства", "Завершить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; s.videoTrack = track; s.camOn = true; s.cameraCount = 1; },
       {"Камера", "Экран", "Микрофон", "Устройства", "Завершить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; s.videoTrack = track; s.camOn = false; s.cameraCount = 2; },
       {"Камера", "Экран", "Микрофон", "Устройства", "Завершить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; s.camStarting = true; s.sharingScreen = true; },
       {"Включаю…", "Не показывать", "Микрофон", "Устройства", "Завершить"}, {}},
      {[&](CallSession& s) { s.audioTrack = mic; s.screenStarting = true; },
       {"Камера", "Открываю…", "Микрофон", "Устройства", "Завершить"}, {}},
      {[](CallSession& s) { s.phase = CallPhase::ended; }, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CallSession s(1, "call", true, person(2, "Боб"), false);
    s.phase = CallPhase::active;
    // Runs after the phase is set to active, so rows for incoming and ended calls can override it.
    cases[i].set(s);
    QStringList labels;
    QString warned;
    for (const auto& spec : CallControls::specs(calls, s, {}, {})) {
      labels << spec.label;
      // An empty warned text at the end means that no button had the badge, which is what the rows
      // with an empty last field demand.
      if (spec.warning) warned = spec.label;
    }
    EXPECT_EQ(labels, cases[i].labels) << i;
    EXPECT_EQ(warned, cases[i].warned) << i;
  }
  // Only the answer breathes; the camera button is light while the camera is off.
  CallSession ringing(1, "call", false, person(2, "Боб"), true);
  // The phase is left as the constructor sets it for the called side. The answer button is the
  // last one and the decline button the first, which is why back and front are read.
  const auto specs = CallControls::specs(calls, ringing, {}, {});
  EXPECT_TRUE(specs.back().pulse);
  EXPECT_FALSE(specs.front().pulse);
  CallSession active(1, "call", true, person(2, "Боб"), false);
  active.phase = CallPhase::active;
  EXPECT_TRUE(CallControls::specs(calls, active, {}, {}).front().highlighted);
}

// Renderers that give a picture once a stream is set: a warm one for the own camera (made
// first), a cool one for the peer.
class PictureRenderer final : public rtc::GstRenderer {
 public:
  explicit PictureRenderer(QColor color) : _color(color) {}
  QCoro::Task<void> initialize() override { co_return; }
  // The stream is kept alive by the shared pointer until dispose or the next source. The second
  // argument plays no part in the picture.
  void setSource(rtc::StreamPtr stream, std::optional<QString>) override { _source = std::move(stream); }
  void dispose() override { _source.reset(); }
  rtc::StreamPtr source() const override { return _source; }
  // Draws the picture anew on every call and gives a null image while no stream is set, so a
  // screen can tell that there is nothing to show. The size is fixed at 640x480, landscape, and
  // the walk's check that the peer's picture covers the window depends on that.
  QImage frame() const override {
    if (!_source) return {};
    QImage img(640, 480, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 640, 480);
    g.setColorAt(0, _color);
    g.setColorAt(1, _color.darker(250));
    p.fillRect(img.rect(), g);
    p.setBrush(_color.lighter(160));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(320, 210), 90, 90);
    // Runs from y 320 to 520, so its lower 40 pixels fall outside the image and the shape ends
    // flush with the bottom edge.
    p.drawRoundedRect(QRectF(180, 320, 280, 200), 120, 120);
    return img;
  }

 private:
  QColor _color;
  rtc::StreamPtr _source;
};

// The fake stack with picture renderers, an output device and more screens to pick from.
class ScreenStack final : public rtc::Stack {
 public:
  // Public and shared, so that tests can reach the last peer connection and the capture settings
  // behind this wrapper. Connections, streams and device selection are passed on to it.
  std::shared_ptr<rtc::FakeStack> fake = std::make_shared<rtc::FakeStack>();
  QCoro::Task<rtc::PeerConnectionPtr> createPeerConnection(Json config) override { return fake->createPeerConnection(config); }
  rtc::StreamPtr createLocalStream(const QString& label) override { return fake->createLocalStream(label); }
  QCoro::Task<rtc::StreamPtr> getUserMedia(Json c) override { return fake->getUserMedia(c); }
  QCoro::Task<rtc::StreamPtr> getDisplayMedia(Json c) override { return fake->getDisplayMedia(c); }
  // Appends to the fake's own list, so its devices come first. The added entries cover a default
  // output, a normal output, an input with an empty id and a name too long for one line; the
  // devices step of the walk compares against the result in this order.
  QCoro::Task<std::vector<rtc::Device>> devices() override {
    auto listing = fake->devices();
    auto out = co_await listing;
    out.push_back({"default", "audiooutput", "Как в системе"});
    out.push_back({"speakers", "audiooutput", "Встроенные динамики"});
    out.push_back({"", "audioinput", ""});
    out.push_back({"mic-2", "audioinput", "Гарнитура USB с очень длинным названием, которое не помещается в одну строку"});
    co_return out;
  }
  // The requested size is ignored. Only the screen has a thumbnail, and one window has no title,
  // so the list holds entries with and without each.
  QCoro::Task<std::vector<rtc::ScreenSource>> screenSources(QSize) override {
    QImage thumb(320, 180, QImage::Format_RGB32);
    thumb.fill(QColor(0x3A, 0x6E, 0xA5));
    co_return std::vector<rtc::ScreenSource>{{"screen:0", "", "screen", thumb},
                                             {"window:1", "Заметки", "window", {}},
                                             {"window:2", "", "window", {}}};
  }
  QCoro::Task<void> selectAudioInput(QString id) override { return fake->selectAudioInput(id); }
  QCoro::Task<void> selectAudioOutput(QString id) override { return fake->selectAudioOutput(id); }
  std::unique_ptr<rtc::Renderer> createRenderer() override {
    // The counter belongs to the stack and is never reset, so only the first renderer of a side is
    // warm, however many follow.
    return std::make_unique<PictureRenderer>(renderers++ == 0 ? QColor(0xC8, 0x6A, 0x3C) : QColor(0x3C, 0x7A, 0xC8));
  }
  bool canShareScreen() const override { return true; }
  bool picksScreenSource() const override { return true; }
  int renderers = 0;
};

// One side of the walk: a call engine over the picture stack and a window of its own.
struct WindowSide {
  // The engine and the session are attached to the client before the providers point at them, and
  // the window gets the providers before it is shown. The client is only borrowed and has to
  // outlive this object.
  explicit WindowSide(ChatClient* client) : c(client) {
    calls = std::make_unique<CallManager>(CallDeps{stack, tones, AudioGuard(&audio), wake});
    calls->attach(c->client.get());
    session.attach(c->client.get());
    providers.client = &session;
    providers.calls = calls.get();
    // Reads the client's preferences at the time of the call, through this object, so a WindowSide
    // must stay at its address.
    providers.prefs = [this] { return c->prefs; };
    window.setProviders(&providers);
    // A landscape size: 1000x720 is about 1.39, the same orientation as the 640x480 test picture.
    window.resize(1000, 720);
    window.show();
  }
  // Takes the test's page off the window while all members still exist. The engine is declared
  // last and so is destroyed first, before the window, and a page that uses it must not be left in
  // place by then.
  ~WindowSide() { window.setPage(new QWidget); }
  const CallSessionPtr& s() const { return calls->current(); }
  // No session counts as ended, so a wait for ended also succeeds once the session has been
  // cleared. To tell the two apart, check s() as well.
  CallPhase phase() const { return s() ? s()->phase : CallPhase::ended; }
  CallLayer* layer() const { return qobject_cast<CallLayer*>(window.callLayer()); }
  // Expects the window's layer to be a CallLayer and does not check for null. Tests call it while
  // a call is up.
  CallScreen* screen() const { return layer()->screen(); }
  // Asks for the newest connection each time, so it should not be stored across a reconnect. Tests
  // set the connection state on it by hand.
  std::shared_ptr<rtc::FakePeerConnection> pc() const { return stack->fake->last(); }
  // Looks a button up by its present label, which changes with the state: the microphone button
  // has to be asked for under another text once it is muted. A label that is not there makes the
  // checks on the result fail.
  CallButton* button(const QString& label) const { return screen()->controls()->button(label); }
  QString status() const { return screen()->findChild<QLabel*>("call.status")->text(); }

  ChatClient* c;
  std::shared_ptr<ScreenStack> stack = std::make_shared<ScreenStack>();
  std::shared_ptr<FakeTones> tones = std::make_shared<FakeTones>();
  FakeAudio audio;
  std::shared_ptr<FakeWakeLock> wake = std::make_shared<FakeWakeLock>();
  ClientAdapter session;
  Providers providers;
  RootWindow window;
  std::unique_ptr<CallManager> calls;
};

struct Look {
  bool dark;
  double scale;
};

// Alice's and Bob's windows, each over its own call engine, on virtual time.
class CallScreens : public VirtualClock, public TwoClients {
 protected:
  // Day colours at normal size, unless a fixture overrides it; SetUp, TearDown and the screenshot
  // names all depend on it.
  virtual Look look() const { return {false, 1.0}; }
  // Motion, theme and scale are process-wide, so they are set before any window is built. The
  // clients come next, because each window side needs one.
  void SetUp() override {
    Motion::setReduced(true);
    Theme::current().apply(look().dark ? PelkTheme::dark() : PelkTheme::light(), false);
    Theme::current().setScale(look().scale);
    TwoClients::SetUp();
    // A fatal failure inside the base SetUp only leaves that function, so it has to be checked
    // here; otherwise the window sides would be built over clients that may not exist.
    if (HasFatalFailure()) return;
    A = std::make_unique<WindowSide>(a.get());
    B = std::make_unique<WindowSide>(b.get());
    // Bob as Alice's client knows him, which is the form her engine takes when a test starts a
    // call directly.
    bob = *testing::runTask(a->client->users().get(b->id()));
  }
  // Runs even when SetUp stopped early, hence the null check on each side. Calls are hung up and
  // given seven seconds to clear while the windows and clients still exist. The windows go before
  // the clients they borrow, and the shared theme and motion settings are put back last for the
  // next test.
  void TearDown() override {
    for (auto* side : {A.get(), B.get()}) {
      if (side && side->calls->inCall()) testing::runTask(side->calls->hangup());
    }
    clock.advance(7000);
    pelk::testing::spin(30);
    A.reset();
    B.reset();
    TwoClients::TearDown();
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    Motion::setReduced(false);
  }
  bool waitFor(const std::function<bool()>& pred) { return testing::waitUntil(pred, 60000); }
  // Moves the virtual clock in steps of at most a second and lets the event loop run after each:
  // 2500 ms becomes 1000, 1000 and 500. A single jump would give timers that start again, and
  // messages between the two clients, no chance to run in between. Zero or less does nothing.
  void advance(qint64 ms) {
    while (ms > 0) {
      const qint64 step = std::min<qint64>(ms, 1000);
      clock.advance(step);
      ms -= step;
      pelk::testing::spin(10);
    }
  }
  // Saves the window for people to look at; the test checks only that the file was written, not
  // what it shows. The name holds the look, as in call_bar_night_150.png, but not the test, so two
  // tests using the same name and look would overwrite each other.
  void shot(WindowSide& side, const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(PELK_UI_SHOTS_DIR);
    const QString file = QStringLiteral(PELK_UI_SHOTS_DIR "/call_%1_%2_%3.png")
                             .arg(name, look().dark ? "night" : "day")
                             .arg(int(look().scale * 100));
    EXPECT_TRUE(side.window.grab().save(file)) << file.toStdString();
  }
  // A failed ASSERT here leaves only this function: the test is marked failed, but its body goes
  // on. The widget is not touched after the click, since a click may replace the buttons.
  static void click(QWidget* w) {
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    pelk::testing::spin(5);
  }

  std::unique_ptr<WindowSide> A, B;
  UserPublic bob;
};

// Takes the look from the test parameter, so SetUp applies a different theme and scale for each
// run of the same walk.
class CallWalk : public CallScreens, public ::testing::WithParamInterface<Look> {
 protected:
  Look look() const override { return GetParam(); }
};

// One call from start to finish, in which each step relies on the state the previous one left.
// Changes that travel to the other client are awaited with waitFor, while effects inside the same
// window are mostly checked straight after the click.
TEST_P(CallWalk, FromCallsPageToHangUp) {
  // A's window shows the calls page; Bob is listed with the two buttons.
  auto* page = new CallsView(nullptr);
  A->window.setPage(page);
  ASSERT_TRUE(waitFor([&] { return page->people() == std::vector<qint64>{chat}; }));
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::none);
  shot(*A, "page");

  click(page->findChild<QPushButton*>("calls.call"));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::outgoing && B->phase() == CallPhase::incoming; }));
  // Alice's side learns that Bob's is ringing in a step of its own, and until then her status is
  // the waiting text. The check of the ringing text below needs this wait.
  ASSERT_TRUE(waitFor([&] { return A->s()->peerRinging; }));
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::screen);
  EXPECT_EQ(A->status(), "Звонок…");
  EXPECT_TRUE(A->screen()->pulse()->ringing());
  // The page under the call screen takes no input while the screen covers it.
  EXPECT_FALSE(A->window.pages()->isEnabled());
  shot(*A, "outgoing");

  // B's window shows the incoming call with two buttons.
  EXPECT_EQ(B->layer()->band(), CallLayer::Band::screen);
  EXPECT_EQ(B->status(), "Входящий звонок");
  QStringList labels;
  for (auto* b : B->screen()->controls()->buttons()) labels << b->spec().label;
  EXPECT_EQ(labels, QStringList({"Отклонить", "Ответить"}));
  EXPECT_TRUE(B->screen()->pills().isEmpty());
  shot(*B, "incoming");

  click(B->button("Ответить"));
  // Alice connecting is not enough: Bob's side must have signalled too before the two connections
  // are reported as connected by hand.
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::connecting && B->s() && B->s()->signalled; }));
  A->pc()->setState(rtc::PcState::connected);
  B->pc()->setState(rtc::PcState::connected);
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::active && B->phase() == CallPhase::active; }));
  EXPECT_EQ(A->status(), "00:00");
  EXPECT_TRUE(A->screen()->controlsPanelPainted());
  advance(65000);
  // Alice's time is exact because she was at 00:00 when the 65 seconds began. Bob's side became
  // active at its own moment, so anything from 01:00 to 01:09 is accepted.
  ASSERT_TRUE(waitFor([&] { return A->status() == "01:05" && B->status().startsWith("01:0"); }));
  EXPECT_FALSE(A->screen()->pulse()->ringing());
  // The same colour is expected in all four looks, so the backdrop must not follow the day or
  // night theme.
  EXPECT_EQ(A->screen()->backdrop()->colors()[0], QColor(0xFF172F2D));
  shot(*A, "active");

  // Mute reaches the other side as a pill.
  click(A->button("Микрофон"));
  // Found under its muted label, which shows that the click took effect on Alice's own side before
  // Bob's is awaited.
  EXPECT_TRUE(A->button("Без звука"));
  ASSERT_TRUE(waitFor([&] { return B->screen()->pills() == QStringList({"У собеседника выключен микрофон"}); }));
  shot(*B, "peer_muted");
  click(A->button("Без звука"));
  ASSERT_TRUE(waitFor([&] { return B->screen()->pills().isEmpty(); }));

  // Minimized: the green bar over the app, which keeps its page; a tap brings the screen back.
  click(A->screen()->minimizeButton());
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::bar);
  EXPECT_TRUE(A->window.pages()->isEnabled());
  EXPECT_EQ(A->window.page(), page);
  // The bar pushes the pages down by its own height instead of lying over them; once the screen is
  // back, their top is 0 again.
  EXPECT_EQ(A->window.pages()->geometry().top(), CallBar::barHeight());
  EXPECT_EQ(A->layer()->bar()->color(), QColor(0xFF3FAE62));
  // Still 01:05, as the test has not advanced the clock since the 65 seconds.
  EXPECT_EQ(A->layer()->bar()->text(), A->s()->peer.displayName + " · 01:05");
  shot(*A, "bar");
  click(A->layer()->bar()->micButton());
  EXPECT_FALSE(A->s()->micOn);
  // A tap on the bar's microphone button must not count as a tap on the bar itself, which would
  // open the screen.
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::bar);
  click(A->layer()->bar()->micButton());
  QTest::mouseClick(A->layer()->bar(), Qt::LeftButton, {}, A->layer()->bar()->rect().center());
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::screen);
  EXPECT_EQ(A->window.pages()->geometry().top(), 0);

  // The devices panel lists the engine's devices; a tap on the dim area closes it.
  click(A->button("Устройства"));
  ASSERT_TRUE(A->screen()->devicesPanel());
  // The list arrives asynchronously, so entries are read only after loading has ended and the
  // event loop has run once more.
  ASSERT_TRUE(waitFor([&] { return !A->screen()->devicesPanel()->loading(); }));
  pelk::testing::spin(5);
  QStringList entries;
  for (auto* e : A->screen()->devicesPanel()->findChildren<QAbstractButton*>("call.devices.entry"))
    entries << e->text() + (e->isChecked() ? "*" : "");
  // A star marks the chosen entry. The first three are microphones, the next two cameras, the last
  // two outputs, each group starting with the system choice. The input with the empty id does not
  // appear, and the default output is covered by its group's first entry.
  EXPECT_EQ(entries, QStringList({"Как в системе", "mic-1*", "Гарнитура USB с очень длинным названием, которое не помещается в одну строку",
                                  "Как в системе*", "cam-1", "Как в системе*", "Встроенные динамики"}));
  shot(*A, "devices");
  // The point near the corner lies on the panel widget but outside its list, in the dim area.
  QTest::mouseClick(A->screen()->devicesPanel(), Qt::LeftButton, {}, QPoint(5, 5));
  // The session's flag changes at once, while the panel itself is gone only after the event loop
  // has run.
  EXPECT_FALSE(A->s()->devicesOpen);
  pelk::testing::spin(5);
  EXPECT_FALSE(A->screen()->devicesPanel());

  // The camera: the own picture in the corner, the peer's full-window with the compact title.
  click(A->button("Камера"));
  ASSERT_TRUE(waitFor([&] { return A->s()->camOn && B->s()->remoteVideo; }));
  // Bob's camera is turned on only after Alice's has arrived on his side, so the two changes do
  // not cross.
  click(B->button("Камера"));
  ASSERT_TRUE(waitFor([&] { return B->s()->camOn && A->s()->remoteVideo; }));
  pelk::testing::spin(5);
  EXPECT_TRUE(A->screen()->remoteShown());
  EXPECT_TRUE(A->screen()->ownCameraInCorner());
  EXPECT_TRUE(A->screen()->videoLayout());
  // The window and the 640x480 picture are both landscape, and the user has chosen no fit, so the
  // picture fills.
  EXPECT_TRUE(A->screen()->remoteVideo()->cover());
  shot(*A, "video");

  // A hangs up: both end, then both layers clear.
  click(A->button("Завершить"));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::ended && B->phase() == CallPhase::ended; }));
  EXPECT_EQ(A->status(), "Звонок завершён");
  EXPECT_FALSE(A->screen()->minimizeButton()->isVisible());
  EXPECT_TRUE(A->screen()->controls()->buttons().empty());
  // No empty dark panel stays where the buttons were.
  EXPECT_FALSE(A->screen()->controlsPanelPainted());
  ASSERT_TRUE(waitFor([&] { return B->status() == "Звонок завершён"; }));
  EXPECT_FALSE(B->screen()->controlsPanelPainted());
  shot(*B, "ended");
  advance(7000);
  ASSERT_TRUE(waitFor([&] { return !A->s() && !B->s(); }));
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::none);
  EXPECT_EQ(B->layer()->band(), CallLayer::Band::none);
  EXPECT_TRUE(A->window.pages()->isEnabled());
}


// A video call between two computers without cameras: both screens say so while it is true,
// also after the caller's side has won the connection back from a short break.
TEST_P(CallWalk, WithoutCamerasBothSidesSayItThroughoutTheCall) {
  // Both lists are emptied before the call starts, so neither side finds a camera when it looks
  // for one.
  A->stack->fake->capture.cameras.clear();
  B->stack->fake->capture.cameras.clear();
  auto starting = testing::launch(A->calls->start(chat, bob, true));
  ASSERT_TRUE(waitFor([&] { return starting->done && B->phase() == CallPhase::incoming; }));
  click(B->button("Ответить"));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::connecting && B->s() && B->s()->signalled; }));
  A->pc()->setState(rtc::PcState::connected);
  B->pc()->setState(rtc::PcState::connected);
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::active && B->phase() == CallPhase::active; }));
  const QString line = QStringLiteral("Камера не найдена — звонок без видео");
  // Gives an empty text when the label is missing or hidden, so a line that is set but not visible
  // fails the comparison.
  auto shownLine = [](WindowSide& side) {
    auto* hint = side.screen()->findChild<QLabel*>("call.hint");
    return hint && hint->isVisible() ? hint->text() : QString();
  };
  EXPECT_EQ(shownLine(*A), line);
  EXPECT_EQ(shownLine(*B), line);

  // The caller's connection drops for a while: its reconnection line stands over the camera's.
  A->pc()->setState(rtc::PcState::disconnected);
  advance(CallManager::kRecoverDisconnectedMs);
  // The whole text is compared, so the reconnection line has to replace the camera line and not be
  // joined to it. That is why the camera line must be seen to come back afterwards.
  ASSERT_TRUE(waitFor([&] { return shownLine(*A) == QStringLiteral("Связь восстанавливается…"); }));
  ASSERT_TRUE(waitFor([&] { return !A->s()->recovering; }));
  // The connection is asked for again instead of being kept from before, so the state goes to the
  // newest one if recovery has made another.
  A->pc()->setState(rtc::PcState::connected);
  ASSERT_TRUE(waitFor([&] { return shownLine(*A) == line; }));
  EXPECT_EQ(shownLine(*B), line);
  // Five more seconds show that the line stays for the whole call and is not a notice that times
  // out.
  advance(5000);
  EXPECT_EQ(shownLine(*A), line);
  EXPECT_EQ(shownLine(*B), line);
  shot(*A, "no_camera_caller");
  shot(*B, "no_camera_callee");
}

using CallsPageTest = CallScreens;

// The group and the saved chat exist only to be left out. Bob's client gets its groups as well,
// since he is a member.
TEST_F(CallsPageTest, ListsPersonalChatsOnlyAndFollowsTheList) {
  auto& groups = a->withGroups();
  b->withGroups();
  testing::runTask(groups.create(QStringLiteral("Клуб"), {b->client->me()->user}));
  testing::runTask(a->chats->openSaved());
  auto* page = new CallsView(nullptr);
  A->window.setPage(page);
  // Waits until the chat list holds all three entries; before that, a page listing just Bob would
  // prove nothing.
  ASSERT_TRUE(waitFor([&] { return a->chats->chats().size() >= 3; }));
  pelk::testing::spin(5);
  EXPECT_EQ(page->people(), std::vector<qint64>{chat});
  EXPECT_FALSE(page->findChild<QWidget*>("calls.empty")->isVisible());

  // A new personal chat shows up without leaving the page.
  Profile pc;
  // The profile is declared first and so outlives the client made from it; the client is closed by
  // hand at the end of the test.
  auto carol = signUp(pc, QStringLiteral("carol"));
  auto carolUser = testing::runTask(a->client->users().get(carol->id()));
  ASSERT_TRUE(carolUser);
  const qint64 second = testing::runTask(a->chats->openDirect(*carolUser));
  ASSERT_TRUE(waitFor([&] { return page->people().size() == 2; }));
  EXPECT_TRUE(std::find(page->people().begin(), page->people().end(), second) != page->people().end());

  // Two columns on a wide page, one on a narrow one.
  A->window.resize(1100, 720);
  // The number of columns follows the layout after the resize, so it is awaited. 1100 wide gives
  // two columns and 560 gives one.
  ASSERT_TRUE(waitFor([&] { return page->columns() == 2; }));
  shot(*A, "page_two");
  A->window.resize(560, 720);
  ASSERT_TRUE(waitFor([&] { return page->columns() == 1; }));
  carol->close();
}

// The presence line is the person's own, as the chat's header reads it, not the copy the
// chat list was loaded with; it ages with the clock.
TEST_F(CallsPageTest, PresenceFollowsThePersonAndTheClock) {
  Profile pc;
  auto carol = signUp(pc, QStringLiteral("carol"));
  const qint64 carolId = carol->id();
  auto carolUser = testing::runTask(a->client->users().get(carolId));
  ASSERT_TRUE(carolUser);
  const qint64 second = testing::runTask(a->chats->openDirect(*carolUser));
  auto* page = new CallsView(nullptr);
  A->window.setPage(page);
  // All cards share one object name, so Carol's is found by its chat id; Bob has a card here too.
  // The text is empty while her card or its line is missing.
  const auto presence = [&] {
    for (auto* card : page->findChildren<QWidget*>(QStringLiteral("calls.person"))) {
      if (card->property("chatId").toLongLong() != second) continue;
      if (auto* line = card->findChild<QLabel*>(QStringLiteral("calls.person.presence"))) return line->text();
    }
    return QString();
  };
  ASSERT_TRUE(waitFor([&] { return presence() == QStringLiteral("в сети"); })) << presence().toStdString();
  carol->close();
  // First the cached person must turn offline, then the page must follow. Two waits show which
  // half failed.
  ASSERT_TRUE(waitFor([&] { return !a->client->users().cached(carolId)->online; }));
  ASSERT_TRUE(waitFor([&] { return presence() == QStringLiteral("был(а) только что"); })) << presence().toStdString();
  EXPECT_EQ(presence(), Fmt::presence(*a->client->users().cached(carolId)));
  // Nothing new arrives about Carol in these 300 virtual seconds, so only the page's own ageing of
  // the line can change the text.
  advance(5 * 60000);
  ASSERT_TRUE(waitFor([&] { return presence() == QStringLiteral("был(а) 5 минут назад"); })) << presence().toStdString();
  shot(*A, "page_presence");
}

TEST_F(CallsPageTest, EmptyWithoutPersonalChats) {
  // Bob has a chat with Alice; a fresh third account has none.
  Profile pc;
  auto carol = signUp(pc, QStringLiteral("carol"));
  // Declared after the client it borrows, so it is destroyed first.
  WindowSide C(carol.get());
  auto* page = new CallsView(nullptr);
  C.window.setPage(page);
  // The list is empty from the start, so a wait for that would succeed at once. Running the event
  // loop gives an unwanted entry the time to show up.
  pelk::testing::spin(10);
  EXPECT_TRUE(page->people().empty());
  EXPECT_TRUE(page->findChild<QWidget*>("calls.empty")->isVisible());
  shot(C, "page_empty");
  // The page goes before the client it reads from is closed.
  C.window.setPage(new QWidget);
  carol->close();
}

TEST_F(CallsPageTest, StartRefusedShowsTheBarAndTheCallGoesOn) {
  auto* page = new CallsView(nullptr);
  A->window.setPage(page);
  ASSERT_TRUE(waitFor([&] { return page->people().size() == 1; }));
  auto started = testing::launch(A->calls->start(chat, bob, false));
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::incoming; }));
  // With the call minimized the page shows; its own call is refused while the first one rings.
  click(A->screen()->minimizeButton());
  // Asks for video on purpose: the first call has none, so the last check can tell that the
  // refused attempt left it unchanged.
  testing::runTask(page->call(chat, true));
  bool shown = false;
  // Looks through every bar in the window, since the refusal need not be the only one.
  for (auto* bar : A->window.findChildren<TransientBar*>())
    shown = shown || bar->text() == QStringLiteral("Не удалось начать звонок. Попробуйте ещё раз.");
  EXPECT_TRUE(shown);
  EXPECT_EQ(A->phase(), CallPhase::outgoing);
  EXPECT_FALSE(A->s()->video);
}

TEST_F(CallsPageTest, ChatHeaderCallActionStartsTheCall) {
  // The conversation's video call action reaches the window's engine through the hook.
  HomeController home;
  home.open(ChatPage{chat});
  auto* view = new ChatView(chat, false, &home, A->window.pages());
  A->window.setPage(view);
  QToolButton* video = nullptr;
  // The action may appear only after the header has loaded. The lambda stores the button it finds,
  // so after the wait the pointer is the visible one.
  ASSERT_TRUE(waitFor([&] {
    video = view->findChild<QToolButton*>("chat.video");
    return video && video->isVisible();
  }));
  click(video);
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::incoming; }));
  EXPECT_TRUE(A->s()->video);
  EXPECT_EQ(B->status(), "Входящий видеозвонок");
  EXPECT_EQ(A->layer()->band(), CallLayer::Band::screen);
  // The view holds a pointer to the local home controller, so it is taken off the window, and the
  // event loop run, before that controller goes out of scope.
  A->window.setPage(new QWidget);
  pelk::testing::spin(5);
}

// Labels of a window that would lay out text holding needle as rich text.
QStringList richLabelsHolding(QWidget* root, const QString& needle) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->text().contains(needle)) continue;
    const bool rich = l->textFormat() == Qt::RichText ||
                      (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (rich) out << l->objectName() + QStringLiteral(": ") + l->text();
  }
  return out;
}

// Names that look like markup, a local picture included, stay text on every screen that shows
// them: the calls page, both sides of a call, the conversation and the mini card.
TEST_F(CallsPageTest, NamesThatLookLikeMarkupAreNeverLaidOutAsRichText) {
  const QString bobName = QStringLiteral("<b>Боб</b><img src=\"file:///etc/hostname\">");
  const QString aliceName = QStringLiteral("<i>Алиса</i><a href=\"https://x.example\">тут</a>");
  testing::runTask(b->client->updateProfile(bobName, QString()));
  testing::runTask(a->client->updateProfile(aliceName, QString()));
  // The chat lists keep their own copy of the other person, so both are loaded again to pick up
  // the new names.
  testing::runTask(a->chats->load());
  testing::runTask(b->chats->load());
  // The names must arrive with their markup intact; if it were stripped on the way, the label
  // checks below would find nothing and pass for the wrong reason.
  ASSERT_EQ(a->chats->byId(chat)->peer->displayName, bobName);
  ASSERT_EQ(b->chats->byId(chat)->peer->displayName, aliceName);
  // Only the start of each name is searched for, so a label that shows a shortened name is still
  // found.
  const QString bobMark = QStringLiteral("<b>Боб");
  const QString aliceMark = QStringLiteral("<i>Алиса");
  const auto walk = [&](WindowSide& side, const QString& mark, const char* where) {
    pelk::testing::spin(5);
    EXPECT_EQ(richLabelsHolding(&side.window, mark), QStringList()) << where;
  };

  auto* page = new CallsView(nullptr);
  A->window.setPage(page);
  ASSERT_TRUE(waitFor([&] { return page->people() == std::vector<qint64>{chat}; }));
  // Waits until the new name is really shown, so the check that follows has a label to judge.
  ASSERT_TRUE(waitFor([&] {
    auto* name = page->findChild<QLabel*>(QStringLiteral("calls.person.name"));
    return name && name->text().startsWith(bobMark);
  }));
  walk(*A, bobMark, "calls page");

  click(page->findChild<QPushButton*>("calls.call"));
  ASSERT_TRUE(waitFor([&] { return A->phase() == CallPhase::outgoing && B->phase() == CallPhase::incoming; }));
  walk(*A, bobMark, "outgoing call");
  walk(*B, aliceMark, "incoming call");
  testing::runTask(A->calls->hangup());
  // Lets the ended call clear on both sides, so that its screen is not still over the conversation
  // opened next.
  advance(7000);
  ASSERT_TRUE(waitFor([&] { return !A->s() && !B->s(); }));

  HomeController home;
  home.open(ChatPage{chat});
  auto* view = new ChatView(chat, false, &home, A->window.pages());
  A->window.setPage(view);
  ASSERT_TRUE(waitFor([&] { return view->findChild<QToolButton*>("chat.video") != nullptr; }));
  walk(*A, bobMark, "conversation");

  auto* card = new MiniProfileCard(*a->chats->byId(chat)->peer, MiniProfileCard::Options{});
  A->window.setPage(card);
  walk(*A, bobMark, "mini card");
  A->window.setPage(new QWidget);
  pelk::testing::spin(5);
}

// Every walk runs in four looks, day and night at 100 and 150 percent. The suffix, such as
// Night150, uses the scale as a whole number because test names may not contain a dot, and the
// suffixes must differ from each other.
INSTANTIATE_TEST_SUITE_P(Looks, CallWalk,
                         ::testing::Values(Look{false, 1.0}, Look{true, 1.0}, Look{false, 1.5}, Look{true, 1.5}),
                         [](const auto& info) {
                           return std::string(info.param.dark ? "Night" : "Day") + std::to_string(int(info.param.scale * 100));
                         });

}  // namespace
}  // namespace pelk::test
