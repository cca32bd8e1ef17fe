// A desktop notification of a message, shown by a notification service on the journey's
// private session bus, and its click, which brings the chat up.
#include "fake_notifications.h"
#include "journey_fixture.h"

using namespace pelk;
using pelk::testing::FakeNotifications;

namespace {

class NotifyJourney : public test::JourneyFixture {
 protected:
  void SetUp() override {
    JourneyFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service.serve(QString::fromUtf8(bus.address)));
  }
  void TearDown() override {
    JourneyFixture::TearDown();
    service.stop();
  }

  FakeNotifications service;
};

}  // namespace

TEST_F(NotifyJourney, AMessageWhileAwayIsNotifiedAndItsClickOpensTheChat) {
  meet(QStringLiteral("n"), QStringLiteral("Привет!"));
  if (HasFatalFailure()) return;

  // Alice leaves the chat and the window; Bob writes.
  alice->ok(QStringLiteral("go-home"));
  alice->ok(QStringLiteral("background"));
  bob->ok(QStringLiteral("send Ты здесь?"));
  const FakeNotifications::Shown* shown = nullptr;
  ASSERT_TRUE(pelk::testing::waitUntil(
      [&] {
        for (const auto& s : service.shown)
          if (s.body.contains(QStringLiteral("Ты здесь?"))) shown = &s;
        return shown != nullptr;
      },
      test::kStepMs));
  EXPECT_EQ(shown->summary, QStringLiteral("Боб"));
  alice->ok(QStringLiteral("shot journey4_notified"));

  ASSERT_TRUE(service.click(shown->id));
  alice->ok(QStringLiteral("wait-chat ") + chat);
  alice->ok(QStringLiteral("shot journey4_opened"));
}
