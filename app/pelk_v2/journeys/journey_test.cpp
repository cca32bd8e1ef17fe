// Whole journeys of two users, each in a program of their own, through the real start-up.
#include <QCryptographicHash>
#include <QFile>

#include "calls/tones.h"
#include "journey_fixture.h"
#include "notify/sounds.h"

using namespace pelk;

namespace {

using Journey = test::JourneyFixture;

// What the program's "ring" answers for these bytes.
QString ringOf(const QByteArray& bytes) {
  return QString::number(bytes.size()) + QLatin1Char(' ') +
         QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Alice and Bob register, Alice finds Bob and writes, Bob answers; each sees the other on line
// and, once Bob has quit, when he was last seen.
TEST_F(Journey, RegisterFindWriteAndPresence) {
  meet(QStringLiteral("j"), QStringLiteral("Привет, Боб!"));
  if (HasFatalFailure()) return;
  bob->ok(QStringLiteral("send Привет, Алиса!"));
  alice->ok(QStringLiteral("wait-text Привет, Алиса!"));
  alice->ok(QStringLiteral("wait-status 60000 в сети"));
  bob->ok(QStringLiteral("wait-status 60000 в сети"));
  alice->ok(QStringLiteral("shot journey1_alice_chat"));
  bob->ok(QStringLiteral("shot journey1_bob_chat"));

  ASSERT_TRUE(bob->quit());
  alice->ok(QStringLiteral("wait-status 60000 был(а) только что"));
  alice->ok(QStringLiteral("shot journey1_alice_bob_left"));
  alice->ok(QStringLiteral("wait-status 120000 был(а) 1 минуту назад"));
}

// Alice calls Bob with sound and pictures from test sources: Bob's program rings with the ring
// he chose (the siren, then his own file), he answers, both receive the other's media, Alice
// hangs up and both are back in the chat with its record. A logout during a call ends it.
TEST_F(Journey, CallRingsAnswersCarriesMediaAndEnds) {
  meet(QStringLiteral("c"), QStringLiteral("Позвоню?"));
  if (HasFatalFailure()) return;

  // The siren rings.
  bob->ok(QStringLiteral("set-ring siren"));
  alice->ok(QStringLiteral("call video"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  EXPECT_EQ(bob->ok(QStringLiteral("ring")), ringOf(Sounds::builtIn(Sounds::kSiren)));
  bob->ok(QStringLiteral("shot journey3_bob_ringing"));
  bob->ok(QStringLiteral("tap Отклонить"));
  alice->ok(QStringLiteral("wait-phase ended"));

  // His own file rings; he answers and both sides receive the other's media.
  const QString own = root.filePath(QStringLiteral("own-ring.wav"));
  const QByteArray ownBytes = CallTones::wav({{660, 0.4}, {0, 0.2}, {880, 0.4}});
  QFile file(own);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(ownBytes) == ownBytes.size());
  file.close();
  bob->ok(QStringLiteral("set-ring-file ") + own);
  alice->ok(QStringLiteral("call video"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  EXPECT_EQ(bob->ok(QStringLiteral("ring")), ringOf(ownBytes));
  bob->ok(QStringLiteral("tap Ответить"));
  alice->ok(QStringLiteral("wait-phase active"));
  bob->ok(QStringLiteral("wait-phase active"));
  alice->ok(QStringLiteral("media"));
  bob->ok(QStringLiteral("media"));
  alice->ok(QStringLiteral("shot journey3_alice_in_call"));
  bob->ok(QStringLiteral("shot journey3_bob_in_call"));
  alice->ok(QStringLiteral("tap Завершить"));
  alice->ok(QStringLiteral("wait-phase ended"));
  bob->ok(QStringLiteral("wait-phase ended"));
  alice->ok(QStringLiteral("wait-record ended"));
  bob->ok(QStringLiteral("wait-record ended"));
  alice->ok(QStringLiteral("shot journey3_alice_after_call"));

  // A logout in the middle of a call ends it on both sides.
  alice->ok(QStringLiteral("call audio"));
  bob->ok(QStringLiteral("wait-phase incoming"));
  bob->ok(QStringLiteral("tap Ответить"));
  alice->ok(QStringLiteral("wait-phase active"));
  bob->ok(QStringLiteral("logout"));
  bob->ok(QStringLiteral("wait-phase ended"));
  alice->ok(QStringLiteral("wait-phase ended"));
}

// The application lock: a code set before a restart locks the program after it; wrong codes
// are refused, the fifth starts a 30 s wait, and the right code opens once it is over.
TEST_F(Journey, LockAsksForTheCodeAfterARestart) {
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  alice->ok(QStringLiteral("register alice_l Алиса"));
  alice->ok(QStringLiteral("set-lock 1357"));
  ASSERT_TRUE(alice->quit());

  // Without a secret service the session is not kept: Alice signs in again.
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  alice->ok(QStringLiteral("signin alice_l"));
  alice->ok(QStringLiteral("lock-screen"));
  alice->ok(QStringLiteral("shot journey6_locked"));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(alice->ok(QStringLiteral("unlock 0000")).contains(QStringLiteral("Неверный код-пароль"))) << i;
  }
  const QString fifth = alice->ok(QStringLiteral("unlock 0000"));
  EXPECT_TRUE(fifth.contains(QStringLiteral("Слишком много попыток — подождите"))) << fifth.toStdString();
  alice->ok(QStringLiteral("shot journey6_waiting"));
  EXPECT_EQ(alice->ok(QStringLiteral("unlock-after-wait 1357")), QStringLiteral("opened"));
}
