// An audio call between a program with a microphone and one whose sound server has speakers
// only: it holds, whichever side places it, and leaves one record of its true length.
#include <QElapsedTimer>

#include "journey_fixture.h"
#include "sound_server.h"

using namespace pelk;

namespace {

class CallHoldJourney : public test::JourneyFixture {
 protected:
  void SetUp() override {
    JourneyFixture::SetUp();
    if (HasFatalFailure()) return;
    const QString withMic = microphone.start({.microphone = true});
    const QString without = speakersOnly.start({.microphone = false});
    if (!withMic.isEmpty() || !without.isEmpty()) GTEST_SKIP() << (withMic + without).toStdString();
  }
  // Alice's sound server has a microphone, Bob's only speakers.
  QProcessEnvironment environmentOf(const QString& name) const override {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PULSE_SERVER"),
               (name == QLatin1String("alice") ? microphone : speakersOnly).address());
    return env;
  }

  // `caller` places an audio call and `callee` answers; both stay active for 90 s, then
  // `hanger` ends it. Gives the bounds of the call's length in whole seconds.
  std::pair<qint64, qint64> holdACall(test::ProgramProcess& caller, test::ProgramProcess& callee,
                                      test::ProgramProcess& hanger) {
    caller.ok(QStringLiteral("call audio"));
    callee.ok(QStringLiteral("wait-phase incoming"));
    callee.ok(QStringLiteral("tap Ответить"));
    caller.ok(QStringLiteral("wait-phase active"));
    QElapsedTimer active;
    active.start();
    callee.ok(QStringLiteral("wait-phase active"));
    // Bob's call has no microphone: the sound server's monitor is no microphone.
    const QString mic = alice->ok(QStringLiteral("call-mic"));
    EXPECT_TRUE(mic.startsWith(QLatin1String("mic "))) << mic.toStdString();
    EXPECT_EQ(bob->ok(QStringLiteral("call-mic")), QStringLiteral("none Микрофон не найден — подключите его"));
    // A call that ends here fails the journey at once (the rest would only wait for it).
    for (auto [side, ms] : {std::pair{&caller, 90000}, std::pair{&callee, 1000}}) {
      const QString held = side->ask(QStringLiteral("hold %1").arg(ms), ms + 30000);
      if (!held.startsWith(QLatin1String("ok"))) {
        ADD_FAILURE() << (side == &caller ? "caller: " : "callee: ") << held.toStdString();
        return {};
      }
    }
    const qint64 lower = active.elapsed() / 1000;
    hanger.ok(QStringLiteral("tap Завершить"));
    const qint64 upper = active.elapsed() / 1000 + 1;
    // The side that hung up first: its ended screen is held the shorter time.
    for (auto* side : {&hanger, &hanger == &caller ? &callee : &caller}) {
      EXPECT_TRUE(side->ok(QStringLiteral("wait-end 10000")).endsWith(QStringLiteral(" Звонок завершён")));
    }
    return {lower, upper};
  }
  // Both sides' chats hold exactly these records, of the caller's; each one's length within
  // its bounds.
  void expectRecords(const std::vector<std::pair<qint64, qint64>>& bounds) {
    for (auto* side : {alice.get(), bob.get()}) {
      side->ok(QStringLiteral("wait-record ended %1").arg(bounds.size()));
      const QStringList records = side->ok(QStringLiteral("records")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      ASSERT_EQ(records.size(), qsizetype(bounds.size())) << records.join(' ').toStdString();
      for (size_t i = 0; i < bounds.size(); ++i) {
        const QStringList parts = records[qsizetype(i)].split(QLatin1Char(':'));
        ASSERT_EQ(parts.size(), 2) << records[qsizetype(i)].toStdString();
        EXPECT_EQ(parts[0], QStringLiteral("ended"));
        EXPECT_GE(parts[1].toLongLong(), bounds[i].first - 1);
        EXPECT_LE(parts[1].toLongLong(), bounds[i].second);
      }
    }
  }

  pelk::testing::SoundServer microphone, speakersOnly;
};

}  // namespace

// Bob has no microphone: Alice calls him and he hangs up after 90 s; then he calls her and she
// hangs up. Both calls stay active throughout, and each leaves one record of its length.
TEST_F(CallHoldJourney, AnAudioCallHoldsWithoutAMicrophoneOnEitherEnd) {
  meet(QStringLiteral("h"), QStringLiteral("Созвонимся?"));
  if (HasFatalFailure()) return;
  const auto first = holdACall(*alice, *bob, *bob);
  if (HasFailure()) return;
  expectRecords({first});
  const auto second = holdACall(*bob, *alice, *alice);
  if (HasFailure()) return;
  expectRecords({first, second});
}
