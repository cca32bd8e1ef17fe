// A second start on a profile that a running program holds: the later copy asks the running
// one to come forward over the session bus, and ends; nothing else of it runs.
#include "journey_fixture.h"

using namespace pelk;

namespace {

class SecondStartJourney : public test::JourneyFixture {};

}  // namespace

TEST_F(SecondStartJourney, ASecondStartRaisesTheFirstWindowAndEnds) {
  alice = program(QStringLiteral("alice"));
  ASSERT_TRUE(alice->started);
  alice->ok(QStringLiteral("username"));  // the sign-in page is up
  alice->ok(QStringLiteral("hide-window"));

  // The program itself, started again on Alice's profile as its desktop entry starts it.
  QProcess second;
  second.setProcessEnvironment(test::ProgramProcess::environment(root.filePath(QStringLiteral("alice")), server.address,
                                                                 bus.address, releaseSigner.publicKey()));
  second.setProcessChannelMode(QProcess::ForwardedChannels);
  second.start(QStringLiteral(PELK_PROGRAM), {});
  ASSERT_TRUE(second.waitForStarted(30000));
  // The first answers while the second waits on it: the test does not block its own loop.
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return second.state() == QProcess::NotRunning; }, test::kStepMs));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(alice->ok(QStringLiteral("window-shown")).startsWith(QLatin1String("visible")));
  // The first copy goes on as before.
  alice->ok(QStringLiteral("username"));
}
