/*
 * Checks two ways a failing task surfaces: spawn turns the exception into one log line, while
 * runTask throws it back to the caller. The tasks sleep first, so they fail after suspending.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "clock.h"
#include "run_task.h"
#include "spawn.h"

using namespace pelk;

TEST(Spawn, LogsTheFailureWithItsPrefixAndNothingEscapes) {
  QStringList lines;
  setLogSink([&](const QString& l) { lines << l; });
  spawn([]() -> QCoro::Task<void> {
    co_await sleepFor(1);
    throw FormatError("плохо");
  }(), "сигнал");
  bool finished = false;
  spawn([&]() -> QCoro::Task<int> {
    finished = true;
    co_return 1;
  }(), "x");
  EXPECT_TRUE(pelk::testing::waitUntil([&] { return !lines.isEmpty(); }, 2000));
  // The sink refers to the local list, so it is removed before that list goes away.
  setLogSink({});
  EXPECT_EQ(lines, QStringList{"сигнал: плохо"});
  EXPECT_TRUE(finished);
}

TEST(RunTask, RethrowsTheTaskException) {
  auto failing = []() -> QCoro::Task<int> {
    co_await sleepFor(1);
    throw StateError("Нет соединения с сервером");
  };
  try {
    pelk::testing::runTask(failing());
    FAIL() << "no exception";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Нет соединения с сервером");
  }
}
