// The calls page on Alice's window: the devices the media stack lists, the stored choices,
// the names that come once access is granted and the audio service's failures.
#include <gtest/gtest.h>

#include <QComboBox>

#include "calls/rtc/fake_stack.h"
#include "settings/call_devices_section.h"
#include "widgets/settings_rows.h"
#include "settings_fixture.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// Runs the calls page on a fake media stack and a scripted audio probe, so the outcome doesn't
// depend on the devices of the machine. A test first puts a call manager with its own probe into
// providers.calls, then fills the fake stack's device lists, and only then opens the page through
// section(). That call sets the view in which the other helpers look up widgets by name. Choices
// made in the pickers are checked in Alice's prefs, and access requests in the captures the fake
// stack recorded.
class ScriptedAudio final : public NativeChannel {
 public:
  explicit ScriptedAudio(QVariantMap probe) : _probe(std::move(probe)) {}
  // Gives the same answer whatever the method and arguments, and completes without waiting for
  // anything.
  QCoro::Task<QVariant> invoke(const QString&, const QVariantMap&) override { co_return QVariant(_probe); }

 private:
  QVariantMap _probe;
};

class CallsPage : public test::SettingsFixture {
 protected:
  // The base closes down first, while the probed manager still exists. The provider pointer is
  // then moved off that manager before it is freed, so it never dangles.
  void TearDown() override {
    test::SettingsFixture::TearDown();
    providers.calls = calls.get();
    probed.reset();
  }
  // Alice's call engine with an audio probe that answers `probe` (this machine may have no
  // microphone at all).
  void probeAnswers(QVariantMap probe) {
    // The guard gets a raw pointer, so the fixture owns the channel and has to keep it alive as
    // long as the manager.
    audio = std::make_unique<ScriptedAudio>(std::move(probe));
    CallDeps deps = quietCallDeps();
    deps.audio = AudioGuard(audio.get());
    probed = std::make_unique<CallManager>(std::move(deps));
    providers.calls = probed.get();
  }
  // Follows whichever manager is in providers.calls at the moment, so device lists must be set
  // after probeAnswers(). The cast holds only for a manager built on the fake stack.
  rtc::FakeStack& stack() { return static_cast<rtc::FakeStack&>(providers.calls->stack()); }
  // Must run before box(), choose() or shown(), which all dereference the view set here. It
  // returns once the loading mark is gone.
  CallDevicesSection* section() {
    view = open(SettingsSection::calls);
    auto* s = view->findChild<CallDevicesSection*>();
    EXPECT_TRUE(waitUntil([&] { return !view->findChild<QWidget*>(QStringLiteral("calls.loading")); }));
    return s;
  }
  // Looks the combo box up anew on each call and waits for it, because the page may replace it;
  // null means it didn't appear in time.
  QComboBox* box(const QString& picker) {
    QComboBox* out = nullptr;
    waitUntil([&] { return (out = view->findChild<QComboBox*>(picker + QStringLiteral(".choice"))) != nullptr; });
    return out;
  }
  static QStringList entries(QComboBox* b) {
    QStringList out;
    for (int i = 0; i < b->count(); ++i) out << b->itemText(i);
    return out;
  }
  // Qt emits activated only for a choice made by the user, so setting the index from code needs
  // the signal sent by hand.
  void choose(const QString& picker, const QString& text) {
    QComboBox* b = box(picker);
    ASSERT_TRUE(b);
    const int i = b->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    b->setCurrentIndex(i);
    emit b->activated(i);
  }
  bool shown(const QString& name) {
    QWidget* w = view->findChild<QWidget*>(name);
    return w && w->isVisible();
  }
  SettingsView* view = nullptr;
  // Declared before the manager that uses it, so it is destroyed after it.
  std::unique_ptr<ScriptedAudio> audio;
  std::unique_ptr<CallManager> probed;
};

TEST_F(CallsPage, DevicesGetNamesOnceAccessIsGrantedAndChoicesAreStored) {
  probeAnswers({{"service", "running"}, {"output", "ok"}, {"mic", "ok"}});
  stack().capture.mics = {QStringLiteral("default"), QStringLiteral("communications"), QStringLiteral("usb-mic")};
  stack().capture.cameras = {QStringLiteral("cam-1")};
  stack().capture.namesAfterAccess = true;
  // An id that the stack doesn't list, to see that a stored choice survives its device being
  // absent.
  runTask(a->prefs->setCallMicId(QStringLiteral("unplugged-mic")));
  section();

  // Before access: numbered entries, the row that asks for access, the missing choice kept.
  EXPECT_TRUE(shown(QStringLiteral("calls.show")));
  // Three ids are listed but one numbered entry is expected: "default" and "communications" get
  // none of their own, so usb-mic becomes number 1. The last entry stands for the stored
  // unplugged-mic.
  EXPECT_EQ(entries(box(QStringLiteral("calls.mic"))),
            (QStringList{QStringLiteral("Как в системе"), QStringLiteral("Микрофон 1"), QStringLiteral("Выбранное не подключено")}));
  EXPECT_EQ(box(QStringLiteral("calls.mic"))->currentText(), QStringLiteral("Выбранное не подключено"));
  EXPECT_EQ(entries(box(QStringLiteral("calls.cam"))), (QStringList{QStringLiteral("Как в системе"), QStringLiteral("Камера 1")}));
  EXPECT_EQ(box(QStringLiteral("calls.cam"))->currentText(), QStringLiteral("Как в системе"));
  // findChild also finds hidden widgets, so this demands that the output picker doesn't exist at
  // all.
  EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("calls.out")));
  shots(QStringLiteral("calls"), QStringLiteral("unnamed"));

  // Access asked: a microphone capture and then a camera one, both stopped at once.
  click(view->findChild<QWidget*>(QStringLiteral("calls.show")));
  // The box is checked for null before its entries are read, as it can be missing while the page
  // changes.
  ASSERT_TRUE(waitUntil([&] { return !shown(QStringLiteral("calls.show")) && box(QStringLiteral("calls.mic")) &&
                                     entries(box(QStringLiteral("calls.mic"))).contains(QStringLiteral("usb-mic")); }));
  ASSERT_EQ(stack().captures.size(), 2u);
  EXPECT_TRUE(stack().captures[0]["audio"].is_object());
  EXPECT_TRUE(stack().captures[1]["video"].is_object());
  ASSERT_EQ(stack().streams.size(), 2u);
  for (const auto& stream : stack().streams) {
    EXPECT_TRUE(stream->disposed);
    for (const auto& track : stream->tracks()) EXPECT_TRUE(std::static_pointer_cast<rtc::FakeTrack>(track)->stopped);
  }

  choose(QStringLiteral("calls.mic"), QStringLiteral("Как в системе"));
  // The system's choice is stored as no id at all.
  EXPECT_FALSE(a->prefs->callMicId());
  // Two entries remain, the system's and usb-mic: the one for the missing device goes once nothing
  // refers to it.
  ASSERT_TRUE(waitUntil([&] { return box(QStringLiteral("calls.mic")) && box(QStringLiteral("calls.mic"))->count() == 2; }));
  choose(QStringLiteral("calls.mic"), QStringLiteral("usb-mic"));
  EXPECT_EQ(a->prefs->callMicId(), QStringLiteral("usb-mic"));
  choose(QStringLiteral("calls.cam"), QStringLiteral("cam-1"));
  EXPECT_EQ(a->prefs->callCamId(), QStringLiteral("cam-1"));

  // An output device shows its picker after "Обновить".
  stack().capture.outputs = {QStringLiteral("speakers")};
  click(view->findChild<QWidget*>(QStringLiteral("calls.refresh")));
  ASSERT_TRUE(waitUntil([&] { return box(QStringLiteral("calls.out")) != nullptr && shown(QStringLiteral("calls.out")); }));
  choose(QStringLiteral("calls.out"), QStringLiteral("speakers"));
  EXPECT_EQ(a->prefs->callOutId(), QStringLiteral("speakers"));
  // The microphone chosen earlier must still be selected after the refresh.
  ASSERT_TRUE(waitUntil([&] { return box(QStringLiteral("calls.mic"))->currentText() == QStringLiteral("usb-mic"); }));
  shots(QStringLiteral("calls"), QStringLiteral("named"));
}

TEST_F(CallsPage, WithoutAWorkingMicrophoneOnlyTheCameraIsAskedForAccess) {
  probeAnswers({{"service", "running"}, {"output", "ok"}, {"mic", "none"}});
  stack().capture.namesAfterAccess = true;
  section();
  click(view->findChild<QWidget*>(QStringLiteral("calls.show")));
  ASSERT_TRUE(waitUntil([&] { return !shown(QStringLiteral("calls.show")) && box(QStringLiteral("calls.cam")) &&
                                     entries(box(QStringLiteral("calls.cam"))).contains(QStringLiteral("cam-1")); }));
  // With the probe reporting no microphone, a single capture is made, and it holds video only.
  ASSERT_EQ(stack().captures.size(), 1u);
  EXPECT_FALSE(stack().captures[0]["audio"].is_object());
  EXPECT_TRUE(stack().captures[0]["video"].is_object());
}

TEST_F(CallsPage, AFailedAudioServiceIsNamedAndTheListStaysAvailable) {
  struct Case {
    QVariantMap probe;
    const char* text;
  } cases[] = {
      {{{"stuck", true}}, "Звук не отвечает — похоже, завис звуковой сервер системы. Подождите пару минут или перезагрузите компьютер"},
      {{{"service", "stopped"}},
       "Звук не работает: звуковой сервер системы остановился. Обычно система сама запускает его снова через пару минут — "
       "тогда попробуйте снова"},
  };
  for (const Case& c : cases) {
    // The channel is declared before the manager, so at the end of each round the manager goes
    // first.
    ScriptedAudio audio(c.probe);
    CallDeps deps = quietCallDeps();
    deps.audio = AudioGuard(&audio);
    auto broken = std::make_unique<CallManager>(std::move(deps));
    providers.calls = broken.get();
    section();
    QLabel* error = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (error = view->findChild<QLabel*>(QStringLiteral("calls.error"))) != nullptr; }));
    EXPECT_EQ(error->text(), QString::fromUtf8(c.text));
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("calls.loading")));
    EXPECT_TRUE(shown(QStringLiteral("calls.refresh")));
    EXPECT_TRUE(shown(QStringLiteral("calls.show")));
    if (c.probe.contains("stuck")) shots(QStringLiteral("calls"), QStringLiteral("hung"));
    // The page has to be gone before the provider pointer is put back and this round's manager is
    // destroyed.
    ws->controller().pop();
    ASSERT_TRUE(waitUntil([&] { return !window.findChild<SettingsView*>(); }));
    providers.calls = calls.get();
  }
}

}  // namespace
