// A call whose program ends: in order (the quit, SIGTERM) the other side hears it at once; killed,
// the other side ends the call when the connection stays lost, and keeps its record.
#include <QElapsedTimer>

#include "journey_fixture.h"

using namespace pelk;

namespace {

class CallEndJourney : public test::JourneyFixture {
 protected:
  // Alice calls Bob and he answers: both are in the call, media flowing. Gives the time since
  // Alice saw it active.
  void callAndAnswer(QElapsedTimer& active) {
    alice->ok(QStringLiteral("call video"));
    bob->ok(QStringLiteral("wait-phase incoming"));
    bob->ok(QStringLiteral("tap Ответить"));
    alice->ok(QStringLiteral("wait-phase active"));
    active.start();
    bob->ok(QStringLiteral("wait-phase active"));
    alice->ok(QStringLiteral("media"));
    bob->ok(QStringLiteral("media"));
  }
  // The end message of a call that ended within `ms`.
  QString endWithin(test::ProgramProcess& side, int ms) {
    const QString reply = side.ok(QStringLiteral("wait-end %1").arg(ms));
    return reply.section(QLatin1Char(' '), 1);
  }
};

}  // namespace

// Alice quits in the middle of a call: Bob's call ends at once and his chat shows her record.
// She comes back and calls again; this time Bob's program gets SIGTERM: her call ends at once
// and her record holds the call's true length.
TEST_F(CallEndJourney, AProgramThatEndsInACallEndsItOnBothSides) {
  meet(QStringLiteral("e"), QStringLiteral("Созвонимся?"));
  if (HasFatalFailure()) return;
  QElapsedTimer active;
  callAndAnswer(active);
  ASSERT_TRUE(alice->quit());
  EXPECT_EQ(endWithin(*bob, 5000), QStringLiteral("Звонок завершён"));
  bob->ok(QStringLiteral("wait-record ended"));
  bob->ok(QStringLiteral("shot call_end_bob_after_quit"));

  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  alice->ok(QStringLiteral("signin alice_e"));
  alice->ok(QStringLiteral("open-chat ") + chat);
  callAndAnswer(active);
  const qint64 lower = active.elapsed() / 1000;
  ASSERT_TRUE(bob->terminate());
  const qint64 upper = active.elapsed() / 1000;
  EXPECT_EQ(endWithin(*alice, 5000), QStringLiteral("Звонок завершён"));
  const qint64 seconds = alice->ok(QStringLiteral("wait-record ended 2")).toLongLong();
  EXPECT_GE(seconds, lower - 1);
  EXPECT_LE(seconds, upper + 1);
}

// Alice's program is killed in a call: Bob's connection stays lost, his call ends as lost after
// 35 s, and as Alice is no longer on line, he keeps the call's record.
TEST_F(CallEndJourney, AProgramKilledInACallLeavesTheOtherSideTheRecord) {
  meet(QStringLiteral("k"), QStringLiteral("Созвонимся?"));
  if (HasFatalFailure()) return;
  QElapsedTimer active;
  callAndAnswer(active);
  alice->kill();
  EXPECT_EQ(endWithin(*bob, 60000), QStringLiteral("Связь потеряна"));
  bob->ok(QStringLiteral("wait-record ended"));
}
