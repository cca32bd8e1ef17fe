// Voice notes and round videos from the composer, with scripted devices, two real clients on
// the test server and the recording clock on virtual time.
#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "chat/composer.h"
#include "chat/record_controls.h"
#include "chat/record_session.h"
#include "chat_screen.h"
#include "chats_fixture.h"
#include "look_shots.h"
#include "loop_watch.h"
#include "sound_check.h"
#include "sound_server.h"
#include "clock.h"
#include "record_fakes.h"
#include "theme/animation.h"
#include "widgets/interface_surface.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Plays both ends of a chat in one process: a Screen shows A's side, script steers the devices,
// and B's thread shows what arrived. The usual order is openBoth when something must be delivered,
// then open, then virtualTime. From there the test moves the recording with clock.advance or tick,
// while waitUntil still runs the real event loop for the network and the coroutines.
class RecordTest : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    // The hook holds this, so TearDown has to clear it; a later vibration would otherwise write
    // into a destroyed list.
    Haptics::hook = [this](Haptics::Kind k) { haptics << k; };
    Haptics::enabled = true;
    TwoClients::SetUp();
    a->withMedia();
    b->withMedia();
    devices = std::make_unique<ScopedDevices>(script, temp.path());
  }
  void TearDown() override {
    // The screen goes first, because its page's session uses the clock, the devices and client A
    // and must end while they exist. The clock and the devices follow, and the clients come last.
    screen.reset();
    scopedClock.reset();
    devices.reset();
    TwoClients::TearDown();
    Haptics::hook = nullptr;
    Motion::setReduced(false);
  }
  Screen& open(QSize size = {420, 720}) {
    screen = std::make_unique<Screen>(*a, chat, size);
    // The thread loads through the event loop. Waiting for it and then handling pending events
    // lets the composer settle before a test looks for its button.
    EXPECT_TRUE(waitUntil([&] { return a->chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  // Virtual time from here on: the long press, the clock and the hints.
  void virtualTime() { scopedClock = std::make_unique<ScopedClock>(clock); }
  RecordSession& session() { return recordSessionOf(*screen->page); }
  RecordButton* button() { return screen->window.findChild<RecordButton*>(QStringLiteral("record.button")); }
  QPoint centre() { return QPoint(button()->width() / 2, button()->height() / 2); }
  void press() { QTest::mousePress(button(), Qt::LeftButton, {}, centre()); }
  // The offset is measured from the button's centre and not from the last move: move({0, -40})
  // followed by move({-30, -71}) leaves the finger at (-30, -71).
  void move(QPointF by) {
    const QPointF at = QPointF(centre()) + by;
    // A move has no button that caused it, so the held left button appears in the mask of pressed
    // buttons alone.
    QMouseEvent e(QEvent::MouseMove, at, button()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(button(), &e);
  }
  void releaseButton() { QTest::mouseRelease(button(), Qt::LeftButton, {}, centre()); }
  // Holds the button past the long press until the recorder runs.
  void hold() {
    press();
    // The long press runs on the fake clock, so virtualTime must have been called before. The
    // start that follows is a coroutine and needs the real event loop, hence the wait. A failed
    // ASSERT here leaves only this helper, not the calling test.
    clock.advance(RecordButton::kLongPressMs);
    ASSERT_TRUE(waitUntil([&] { return session().phase() == RecPhase::recording; }));
  }
  void tick(qint64 ms) {
    // Small steps with event handling in between let timers and their effects follow each other as
    // in a real run. The time is rounded up to whole steps: tick(250) would advance by 300.
    for (qint64 done = 0; done < ms; done += 100) {
      clock.advance(100);
      QApplication::processEvents();
    }
  }
  // B's messages with an attachment of that kind.
  std::vector<ChatMessagePtr> received(const QString& name) {
    std::vector<ChatMessagePtr> out;
    for (const auto& m : b->chats->thread(chat).messages) {
      // A message whose id is still 0 is left out, and content may be null, so it is tested before
      // use.
      if (m->id != 0 && m->content && m->content->media() && m->content->media()->name == name) out.push_back(m);
    }
    return out;
  }
  // Unlike received, this doesn't look at the id, so a note that is still on its way counts too.
  // An empty result therefore also rules out a send that has merely begun.
  std::vector<ChatMessagePtr> sentBy(ChatClient& who) {
    std::vector<ChatMessagePtr> out;
    for (const auto& m : who.chats->thread(chat).messages)
      if (m->content && m->content->media()) out.push_back(m);
    return out;
  }
  // An empty path means that the microphone was never started, which counts as gone too.
  bool voiceFileGone() { return script.lastVoicePath.isEmpty() || !QFile::exists(script.lastVoicePath); }

  // Order matters: devices refers to script and scopedClock to clock, so script and clock are
  // declared first and destroyed after their users.
  QTemporaryDir temp;
  DeviceScript script;
  std::unique_ptr<ScopedDevices> devices;
  FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
  std::unique_ptr<ScopedClock> scopedClock;
  std::unique_ptr<Screen> screen;
  QList<Haptics::Kind> haptics;
};

TEST_F(RecordTest, HeldButtonSendsAVoiceNoteThatThePeerReceivesWithDurationAndWave) {
  openBoth();
  Screen& s = open();
  ASSERT_NE(button(), nullptr);
  virtualTime();
  hold();
  EXPECT_TRUE(haptics.contains(Haptics::Kind::medium));
  EXPECT_FALSE(s.has(QStringLiteral("composer.field")));  // the bar holds the row
  EXPECT_TRUE(s.has(QStringLiteral("record.bar")));
  tick(2000);
  EXPECT_EQ(session().elapsed().count(), 2000);
  releaseButton();
  // The note travels through the server in real time, whatever the fake clock shows, so this wait
  // gets a longer limit.
  ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("голосовое")).size() == 1; }, 20000));
  const auto got = received(QStringLiteral("голосовое")).front();
  EXPECT_EQ(got->content->type(), QStringLiteral("voice"));
  // The length can only come from the recording clock, as the bytes are no real sound: 20 steps of
  // 100 ms make 2.0 s.
  EXPECT_DOUBLE_EQ(got->content->media()->dur.value_or(0), 2.0);
  ASSERT_TRUE(got->content->media()->wave);
  EXPECT_EQ(got->content->media()->wave->size(), 48);
  // These are the bytes the scripted microphone wrote at stop, fetched by B, so the file was
  // uploaded before it was deleted.
  EXPECT_EQ(runTask(b->media->fetch(*got->content->media())), QByteArray("voice-bytes"));
  EXPECT_TRUE(voiceFileGone());
  EXPECT_EQ(script.micDisposes, 1);
  EXPECT_TRUE(s.has(QStringLiteral("composer.field")));
}

TEST_F(RecordTest, DragLeftCancelsDragUpLocksAndATapSends) {
  openBoth();
  Screen& s = open();
  virtualTime();
  hold();
  tick(1000);
  // One pixel beyond the 110 that cancel a recording.
  move({-111, 0});
  EXPECT_TRUE(waitUntil([&] { return session().phase() == RecPhase::idle && script.micCancels == 1; }));
  EXPECT_TRUE(voiceFileGone());
  // The finger comes up after the cancel has ended the recording, and this late release must not
  // start or send anything.
  releaseButton();
  EXPECT_EQ(session().phase(), RecPhase::idle);

  hold();
  move({0, -40});
  // 40 of the 70 pixels to the lock, about 0.57.
  EXPECT_DOUBLE_EQ(session().lockProgress(), 40.0 / 70);
  shotsInEveryLook(s, QStringLiteral("record_recording"));
  // 71 up passes the lock distance of 70, while 30 to the left is far from the 110 that would
  // cancel.
  move({-30, -71});
  EXPECT_EQ(session().phase(), RecPhase::locked);
  EXPECT_TRUE(haptics.contains(Haptics::Kind::heavy));
  releaseButton();  // a locked recording goes on
  tick(1500);
  EXPECT_EQ(session().phase(), RecPhase::locked);
  EXPECT_TRUE(s.has(QStringLiteral("record.cancel")));
  shotsInEveryLook(s, QStringLiteral("record_locked"));
  QTest::mouseClick(button(), Qt::LeftButton, {}, centre());  // a tap sends
  ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("голосовое")).size() == 1; }, 20000));
  EXPECT_EQ(sentBy(*a).size(), 1u);  // the cancelled one never left
}

TEST_F(RecordTest, RoundVideoGoesByItselfAtOneMinuteWithItsThumbnail) {
  openBoth();
  Screen& s = open();
  virtualTime();
  // The fake clock stands still between press and release, so this is a tap however slowly the
  // test runs.
  QTest::mouseClick(button(), Qt::LeftButton, {}, centre());  // tap: round video
  EXPECT_EQ(session().mode(), RecMode::circle);
  EXPECT_EQ(session().hint(), QStringLiteral("Кружок: удерживайте кнопку, чтобы записать"));
  EXPECT_TRUE(haptics.contains(Haptics::Kind::selection));
  hold();
  auto* overlay = s.window.findChild<CircleRecordingOverlay*>(QStringLiteral("record.circle"));
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(waitUntil([&] { return overlay->hasPreview(); }));
  EXPECT_FALSE(s.has(QStringLiteral("record.flip")));  // not while recording
  move({0, -71});  // locked, the finger may go
  releaseButton();
  tick(20000);
  shotsInEveryLook(s, QStringLiteral("record_circle"));
  // Brings the clock from 20 s to 59.9 s, one step short of the limit. The button is already up,
  // so what ends the recording after the next 100 ms is the clock and not a touch.
  tick(39900);
  EXPECT_EQ(session().phase(), RecPhase::locked);  // 59.9 s
  tick(100);
  ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("кружок")).size() == 1; }, 20000));
  const auto got = received(QStringLiteral("кружок")).front();
  EXPECT_EQ(got->content->type(), QStringLiteral("circle"));
  EXPECT_DOUBLE_EQ(got->content->media()->dur.value_or(0), 60.0);
  EXPECT_TRUE(got->content->media()->thumb.has_value());
  // The camera may be released after the note has reached B, so this is waited for and not read at
  // once.
  EXPECT_TRUE(waitUntil([&] { return script.cameraDisposes == 1; }));
  EXPECT_FALSE(s.has(QStringLiteral("record.circle")));
}

TEST_F(RecordTest, APressReleasedBeforeTheStartTeachesTheHold) {
  openBoth();
  Screen& s = open();
  virtualTime();
  // The start now stops at the gate with its empty file already written, which leaves time to let
  // go during the starting phase.
  script.hangStart = true;
  press();
  clock.advance(RecordButton::kLongPressMs);
  ASSERT_TRUE(waitUntil([&] { return script.micStarts == 1; }));
  EXPECT_EQ(session().phase(), RecPhase::starting);
  EXPECT_EQ(screen->window.findChild<RecordingBar*>()->statusText(), QStringLiteral("Включаю микрофон…"));
  releaseButton();
  // The microphone opens only after the release, so the session has to notice on waking that the
  // finger has gone, close the device and remove the file.
  script.startGate->complete();
  ASSERT_TRUE(waitUntil([&] { return session().hint().has_value(); }));
  EXPECT_EQ(*session().hint(), QStringLiteral("Удерживайте кнопку, чтобы записать голосовое"));
  EXPECT_EQ(session().phase(), RecPhase::idle);
  EXPECT_TRUE(waitUntil([&] { return script.micDisposes == 1 && voiceFileGone(); }));
  // The hint is shown as the field's placeholder, so the field must be back in the row at this
  // point.
  auto* field = s.window.findChild<QWidget*>(QStringLiteral("composer.field"));
  EXPECT_EQ(field->property("placeholderText").toString(), *session().hint());
  clock.advance(RecordSession::kHintMs);
  EXPECT_FALSE(session().hint().has_value());
  EXPECT_TRUE(sentBy(*a).empty());
}

TEST_F(RecordTest, ClosingTheChatWhileRecordingSendsNothingAndReleasesTheMicrophone) {
  openBoth();
  open();
  virtualTime();
  hold();
  tick(3000);
  // Destroys the page and its session in the middle of a recording. The microphone is released by
  // work that may go on afterwards, hence the wait below.
  screen.reset();
  EXPECT_TRUE(waitUntil([&] { return script.micCancels == 1 && script.micDisposes == 1; }));
  EXPECT_TRUE(voiceFileGone());
  EXPECT_FALSE(script.micOpen);
  // Nothing signals that a note was not sent, so the event loop gets 200 ms in which a wrong one
  // could appear.
  pelk::testing::spin(200);
  EXPECT_TRUE(sentBy(*a).empty());
}

// Mended: the page that closed while the microphone was opening kept it open and the
// session went on after the wait.
TEST_F(RecordTest, APageClosedWhileTheRecorderStartsLeavesNothingOpen) {
  open();
  virtualTime();
  script.hangStart = true;
  press();
  clock.advance(RecordButton::kLongPressMs);
  ASSERT_TRUE(waitUntil([&] { return script.micStarts == 1; }));
  // A QPointer becomes null when its object is destroyed, which proves that the session is gone
  // while the start is still held at the gate.
  QPointer<RecordSession> s = &session();
  int notified = 0;
  // Counts from here on, so the final 0 means that neither the closing nor the late start
  // announced a change.
  QObject::connect(s, &RecordSession::changed, [&] { ++notified; });
  screen.reset();
  ASSERT_TRUE(s.isNull());
  script.startGate->complete();  // the microphone opens only now
  // micOpen is still false before the held start resumes, so that test alone would pass at once;
  // the dispose count makes the wait last until the late opening has been dealt with.
  EXPECT_TRUE(waitUntil([&] { return !script.micOpen && script.micDisposes >= 1; }));
  EXPECT_TRUE(voiceFileGone());
  EXPECT_EQ(notified, 0);
}

// Mended: a recorder that wrote an empty file was sent as an empty note.
TEST_F(RecordTest, AnEmptyRecordingIsNoRecording) {
  openBoth();
  Screen& s = open();
  virtualTime();
  // The file will exist with zero bytes after stop. The 1.5 s below are long enough for a note, so
  // the refusal comes from the missing content and not from the length.
  script.voiceBytes.clear();
  hold();
  tick(1500);
  releaseButton();
  EXPECT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Запись не получилась: микрофон ничего не записал. Попробуйте ещё раз"); }));
  EXPECT_TRUE(sentBy(*a).empty());

  script.videoBytes.clear();
  clock.advance(5000);  // the bar goes
  // A tap switches to round video, so the same check now runs for the camera with its own message.
  QTest::mouseClick(button(), Qt::LeftButton, {}, centre());
  hold();
  tick(1500);
  releaseButton();
  EXPECT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Кружок не записался: камера ничего не сняла. Попробуйте ещё раз"); }));
  EXPECT_TRUE(sentBy(*a).empty());
}

TEST_F(RecordTest, ShortestNoteIsSevenTenthsOfASecond) {
  openBoth();
  open();
  virtualTime();
  struct Case {
    qint64 ms;
    bool sent;
  };
  // The limit is inclusive: 600 ms is refused and exactly 700 ms is sent.
  for (const Case c : {Case{600, false}, Case{700, true}}) {
    // Taken anew for each case, so notes already in the thread don't matter.
    const size_t before = sentBy(*a).size();
    hold();
    tick(c.ms);
    releaseButton();
    if (c.sent) {
      EXPECT_TRUE(waitUntil([&] { return sentBy(*a).size() == before + 1; })) << c.ms;
    } else {
      ASSERT_TRUE(waitUntil([&] { return session().hint().has_value(); })) << c.ms;
      EXPECT_EQ(*session().hint(), QStringLiteral("Слишком коротко — удерживайте кнопку, пока говорите"));
      EXPECT_EQ(sentBy(*a).size(), before);
    }
    // Lets the hint run out; a leftover one would satisfy a later wait for a hint.
    clock.advance(RecordSession::kHintMs);
  }
}

TEST_F(RecordTest, DragsCancelBeyond110AndLockBeyond70CancelFirst) {
  open();
  virtualTime();
  struct Case {
    QPointF offset;
    RecPhase phase;
  };
  // Both limits are exclusive: exactly 110 to the left or 70 up goes on recording. At (-111, -71)
  // both are passed and the cancel wins. (40, 30) points right and down, which moves nothing, as
  // dx and dy stay at zero or below.
  const Case cases[] = {
      {{-110, 0}, RecPhase::recording}, {{-110.5, 0}, RecPhase::idle},    {{0, -70}, RecPhase::recording},
      {{0, -71}, RecPhase::locked},     {{-111, -71}, RecPhase::idle},    {{40, 30}, RecPhase::recording},
  };
  for (const Case& c : cases) {
    hold();
    // Calls the session directly, without a mouse event, so the offset reaches it exactly as
    // written in the table.
    session().drag(c.offset);
    EXPECT_TRUE(waitUntil([&] { return session().phase() == c.phase; })) << c.offset.x() << "," << c.offset.y();
    EXPECT_LE(session().dx(), 0);
    EXPECT_LE(session().dy(), 0);
    releaseButton();
    // A locked recording goes on after the release, so it is cancelled here; the next hold needs
    // an idle session.
    if (session().phase() != RecPhase::idle) runTask(session().cancel());
  }
}

TEST_F(RecordTest, AllowsChooseTheModeAndRefuseTheForbiddenOne) {
  open();
  struct Case {
    bool voice, circles;
    RecMode start;
    RecMode after;     // after applyAllows and a toggle
    const char* hint;  // of the toggle
  };
  // In the third row voice is forbidden, so applyAllows moves the session to circles, and the
  // toggle back is refused with the hint about voice notes. The fourth row is the mirror case: it
  // starts on circles, is moved to voice and must stay there.
  const Case cases[] = {
      {true, true, RecMode::voice, RecMode::circle, "Кружок: удерживайте кнопку, чтобы записать"},
      {true, false, RecMode::voice, RecMode::voice, "Кружки в этой группе выключены"},
      {false, true, RecMode::voice, RecMode::circle, "Голосовые в этой группе выключены"},
      {true, false, RecMode::circle, RecMode::voice, "Кружки в этой группе выключены"},
  };
  for (const Case& c : cases) {
    // A session for each case, apart from the page's own, so no mode or hint carries over from the
    // row before.
    RecordSession s(chat, a->chats, [](const QString&) {}, screen->page);
    // A new session starts in voice mode, so one toggle brings it to circles.
    if (c.start == RecMode::circle) s.toggleMode();
    s.applyAllows(c.voice, c.circles);
    s.toggleMode();
    EXPECT_EQ(s.mode(), c.after) << c.hint;
    EXPECT_EQ(s.hint(), QString::fromUtf8(c.hint));
  }
}

TEST_F(RecordTest, TheCameraTurnsWhileItStartsAndAFailedTurnIsShown) {
  Screen& s = open();
  virtualTime();
  QTest::mouseClick(button(), Qt::LeftButton, {}, centre());
  script.hangStart = true;  // the camera is ready but not recording yet
  press();
  clock.advance(RecordButton::kLongPressMs);
  // The button for turning the camera belongs to the time between an open camera and a running
  // recording, and the gate holds the session there.
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("record.flip")); }));
  EXPECT_EQ(screen->window.findChild<RecordingBar*>()->statusText(), QStringLiteral("Включаю камеру…"));
  shotsInEveryLook(s, QStringLiteral("record_circle_starting"));
  s.click(QStringLiteral("record.flip"));
  EXPECT_TRUE(waitUntil([&] { return script.flips == 1; }));
  // Set after one good turn, so the same button is seen to work first and then to report the
  // device's own words.
  script.flipError = QStringLiteral("занята");
  s.click(QStringLiteral("record.flip"));
  EXPECT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Камера не повернулась: занята"); })) << s.bar().toStdString();
  // The failed turn must not spoil the start: once the gate opens, recording begins as usual.
  script.startGate->complete();
  ASSERT_TRUE(waitUntil([&] { return session().phase() == RecPhase::recording; }));
  EXPECT_FALSE(s.has(QStringLiteral("record.flip")));
  runTask(session().cancel());
  EXPECT_TRUE(waitUntil([&] { return script.cameraDisposes == 1; }));
  EXPECT_FALSE(s.has(QStringLiteral("record.circle")));
  releaseButton();
}

// The real recorder on a sound server whose microphone plays a tone, in real time: the button
// held for 4 s from the press gives the peer a note of at least 3.5 s that holds the tone from
// its first half second, labelled with its sound's length; the interface thread runs on
// while the microphone opens.
TEST_F(RecordTest, HeldButtonRecordsTheToneMicrophoneFromTheStart) {
  pelk::testing::SoundServer server;
  const QString why = server.start({.microphone = true, .toneHz = 440});
  // start gives the reason for a failure as text, and an empty string means that the server runs.
  // Without one the test is skipped, not failed.
  if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  server.useInThisProcess();
  // Only the microphone and the guard are dropped from the installed devices. tempRoot still
  // points to the test's folder, so leftover files can be looked for at the end.
  RecordDevices::current().microphone = nullptr;
  RecordDevices::current().guard = nullptr;
  openBoth();
  Screen& s = open();
  ASSERT_NE(button(), nullptr);

  pelk::testing::LoopWatch watch;
  // Started before the press, so the four seconds include the opening of the microphone; the 3.5 s
  // asked for below leave half a second for it.
  QElapsedTimer held;
  held.start();
  press();
  ASSERT_TRUE(waitUntil([&] { return session().phase() == RecPhase::recording; }, 10000));
  EXPECT_LT(watch.take(), 100) << "the interface thread was held while the microphone opened";
  EXPECT_TRUE(s.has(QStringLiteral("record.bar")));
  // Waits for the rest of the four seconds: if opening took 300 ms, 3700 remain. The lower bound
  // of 0 covers an opening that took longer than that.
  pelk::testing::spin(int(std::max<qint64>(0, 4000 - held.elapsed())));
  EXPECT_GT(session().elapsed().count(), 0);
  releaseButton();
  ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("голосовое")).size() == 1; }, 20000)) << s.bar().toStdString();
  EXPECT_LT(watch.take(), 100) << "the interface thread was held while the note was made";

  const auto got = received(QStringLiteral("голосовое")).front();
  const double stated = got->content->media()->dur.value_or(0);
  const QVector<float> sound = pelk::testing::decodeSound(runTask(b->media->fetch(*got->content->media())));
  const double seconds = pelk::testing::secondsOf(sound);
  EXPECT_GE(seconds, 3.5);
  // The label is compared with the sound decoded from the file B fetched, not with how long the
  // finger was down.
  EXPECT_NEAR(stated, seconds, 0.2);
  // Looks at the first half second alone, where sound lost while opening would show.
  EXPECT_GT(pelk::testing::toneIn(sound, 0.0, 0.5, 440).share, 0.8);
  // The recorder's temporary folder must hold no file once the note has been delivered.
  EXPECT_EQ(QDir(QDir(temp.path()).filePath(QStringLiteral("temp"))).entryList(QDir::Files), QStringList());
  // Asked only now, so the press above was the process's first use of the sound server.
  EXPECT_EQ(QMediaDevices::defaultAudioInput().id(), QByteArray("microphone"));
}

// The system microphone where the machine has none: the recorder's own message in the bar.
TEST_F(RecordTest, WithoutAMicrophoneTheRecordersMessageIsShown) {
  if (!QMediaDevices::audioInputs().isEmpty()) GTEST_SKIP() << "this machine has a microphone";
  // Drops the scripted devices with their guard and folder, so the defaults are used and the
  // system itself is asked.
  RecordDevices::current() = {};
  Screen& s = open();
  virtualTime();
  press();
  clock.advance(RecordButton::kLongPressMs);
  // The long press ran on the fake clock, but the system's answer comes in real time, so the wait
  // is generous.
  EXPECT_TRUE(waitUntil([&] { return !s.bar().isEmpty(); }, 15000));
  EXPECT_TRUE(s.bar().contains(QStringLiteral("Микрофон"))) << s.bar().toStdString();
  EXPECT_EQ(session().phase(), RecPhase::idle);
  releaseButton();
}

}  // namespace
}  // namespace pelk::test
