#include <gtest/gtest.h>

#include "data/device_cookies.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// One cookie per account: found by its server in any spelling and its name in any case,
// replaced by the account's next one, and a damaged entry among good ones is skipped alone.
TEST(DeviceCookiesTest, OnePerAccountFoundByServerAndName) {
  FakeSecureStorage storage;
  storage.values().insert(QString::fromLatin1(DeviceCookies::key),
                          QStringLiteral(R"([{"server":"https://a.example","userId":1,"username":"alice","cookie":"c1"},)"
                                         R"({"server":"https://a.example","userId":"2"},7,)"
                                         R"({"server":"b.example","userId":3,"username":"alice","cookie":"c3"}])"));
  DeviceCookies cookies(storage);
  struct Case {
    const char* server;
    const char* name;
    std::optional<QString> cookie;
  };
  const Case cases[] = {
      {"https://a.example/", "ALICE", QStringLiteral("c1")},
      {"https://b.example", "alice", QStringLiteral("c3")},
      {"https://a.example", "bob", std::nullopt},
      {"https://c.example", "alice", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runTask(cookies.find(QString::fromLatin1(c.server), QString::fromLatin1(c.name))), c.cookie) << c.server << c.name;

  runTask(cookies.keep(QStringLiteral("a.example"), 1, QStringLiteral("alice"), QStringLiteral("c4")));
  DeviceCookies nextStart(storage);
  EXPECT_EQ(runTask(nextStart.find(QStringLiteral("https://a.example"), QStringLiteral("alice"))), QStringLiteral("c4"));
  EXPECT_EQ(runTask(nextStart.find(QStringLiteral("https://b.example"), QStringLiteral("alice"))), QStringLiteral("c3"));
  EXPECT_EQ(storage.values().value(QString::fromLatin1(DeviceCookies::key)).count(QStringLiteral("\"cookie\"")), 2);
}

}  // namespace
}  // namespace pelk
