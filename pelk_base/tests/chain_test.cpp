/*
 * Checks that a chain runs its jobs one at a time in the order given, and that a failed job does
 * not stop the next. Jobs leave marks in a shared log, where an overlap would show as two starts
 * in a row.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "chain.h"
#include "clock.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Logs "name>" at the start and "<name" at the end, before any throw, and gives the name's length.
QCoro::Task<int> job(QStringList* log, QString name, qint64 sleepMs, bool fail) {
  log->append(name + ">");
  co_await sleepFor(sleepMs);
  log->append("<" + name);
  if (fail) throw std::runtime_error("boom");
  co_return int(name.size());
}

}  // namespace

TEST(Chain, RunsJobsOneAfterAnotherInOrder) {
  Chain chain;
  QStringList log;
  auto a = chain.run([&] { return job(&log, "a", 30, false); });
  auto b = chain.run([&] { return job(&log, "bb", 0, false); });
  auto c = chain.run([&] { return job(&log, "ccc", 10, false); });
  // The first job sleeps 30 ms, so none has ended and all three count.
  EXPECT_EQ(chain.queued(), 3);
  EXPECT_EQ(runTask(std::move(c)), 3);
  EXPECT_EQ(runTask(std::move(a)), 1);
  EXPECT_EQ(runTask(std::move(b)), 2);
  EXPECT_EQ(log, (QStringList{"a>", "<a", "bb>", "<bb", "ccc>", "<ccc"}));
  EXPECT_EQ(chain.queued(), 0);
}

TEST(Chain, FailureReachesOnlyItsCaller) {
  Chain chain;
  QStringList log;
  auto a = chain.run([&] { return job(&log, "a", 5, true); });
  auto b = chain.run([&] { return job(&log, "b", 0, false); });
  EXPECT_THROW(runTask(std::move(a)), std::runtime_error);
  EXPECT_EQ(runTask(std::move(b)), 1);
}

// If each job started the next from inside its own end, 20000 of them would pile up on the stack.
TEST(Chain, ManyImmediateJobsDoNotNest) {
  Chain chain;
  int count = 0;
  std::vector<QCoro::Task<void>> tasks;
  for (int i = 0; i < 20000; ++i) {
    tasks.push_back(chain.run([&]() -> QCoro::Task<void> {
      ++count;
      co_return;
    }));
  }
  for (auto& t : tasks) runTask(std::move(t));
  EXPECT_EQ(count, 20000);
}
