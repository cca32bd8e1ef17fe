// Fetches that try again by themselves: only those the server could not answer, at once when
// the client's connection returns, else after the back-off.
#include "media/fetch_retry.h"
#include "media_service_fixture.h"
#include "net/api.h"

namespace pelk {
namespace {

using testing::pattern;
using testing::runTask;
using testing::waitUntil;

class FetchRetryTest : public testing::MediaServiceFixture {};

TEST_F(FetchRetryTest, OnlyWhatTheServerCouldNotAnswerIsTriedAgain) {
  const MediaRef ref = runTask(service->upload(2, pattern(0, 1000)));
  const QString path = QStringLiteral("/api/media/") + ref.id;
  const Json refusal{{"code", "x"}, {"message", "нет"}};
  const struct {
    const char* what;
    std::function<void()> fail;
    bool again;
  } rows[] = {
      {"the server does not listen", [&] { ASSERT_TRUE(server.setListening(false)); }, true},
      {"503 while it restarts", [&] { server.answerOn("GET", path, 503, refusal); }, true},
      {"502 from a gateway", [&] { server.answerOn("GET", path, 502, refusal); }, true},
      {"504 from a gateway", [&] { server.answerOn("GET", path, 504, refusal); }, true},
      {"404", [&] { server.answerOn("GET", path, 404, refusal); }, false},
      {"403", [&] { server.answerOn("GET", path, 403, refusal); }, false},
      {"500", [&] { server.answerOn("GET", path, 500, refusal); }, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A service of its own for each row, d1 to d7, keeps one row's outcome out of the next.
    auto device = makeService(QStringLiteral("d%1").arg(++n));
    int tries = 0;
    bool got = false;
    // attempt uses retry and retry's callback starts attempt, so retry is declared empty and
    // filled once attempt exists; attempt must not run before that.
    std::optional<FetchRetry> retry;
    auto attempt = [&]() -> QCoro::Task<void> {
      ++tries;
      try {
        auto fetching = device->fetch(ref);
        const QByteArray bytes = co_await fetching;
        got = bytes == pattern(0, 1000);
        retry->reset();
      } catch (const std::exception& e) {
        // failed() judges by the exception whether to schedule another try. The failed fetch is
        // caught here, so runTask(attempt()) below returns normally.
        retry->failed(e, device.get(), QStringLiteral("test"));
      }
    };
    retry.emplace([&] { spawn(attempt(), QStringLiteral("test")); });
    row.fail();
    runTask(attempt());
    EXPECT_EQ(retry->pending(), row.again);
    EXPECT_FALSE(got);
    if (row.again) {
      // The back-off: 1 s, then 2 s.
      clock.advance(999);
      // One millisecond short of the first delay; the spin gives a try that comes too early the
      // chance to run and be counted.
      testing::spin(50);
      EXPECT_EQ(tries, 1);
      clock.advance(1);
      // The server still fails, so the second try schedules a third, now 2 s away.
      ASSERT_TRUE(waitUntil([&] { return tries == 2 && retry->pending(); }));
      clock.advance(1999);
      testing::spin(50);
      EXPECT_EQ(tries, 2);
    }
    // The server answers again, and the connection returns.
    ASSERT_TRUE(server.setListening(true));
    server.clearAnswers();
    // The clock stands 1 ms before the third try is due, so that try can only come from this call.
    // The server has to be answering by now, or the try would fail again.
    device->connectionReturned();
    if (row.again) {
      ASSERT_TRUE(waitUntil([&] { return got; }));
      EXPECT_EQ(tries, 3);
      EXPECT_FALSE(retry->pending());
    } else {
      // A refused fetch has nothing pending: neither the returned connection nor two minutes of
      // clock time may start a second try.
      clock.advance(120000);
      testing::spin(100);
      EXPECT_EQ(tries, 1);
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
}  // namespace pelk
