/*
 * Checks timers and sleeping on virtual time, where calls fire only inside advance(), and one
 * sleep on the system's clock.
 */
#include <gtest/gtest.h>

#include <QList>

#include "clock.h"
#include "run_task.h"

using namespace pelk;

TEST(FakeClock, FiresInTimeOrderOnlyWhenAdvanced) {
  FakeClock clock(1000);
  QList<int> fired;
  clock.schedule(30, [&] { fired << 30; });
  clock.schedule(10, [&] { fired << 10; });
  auto cancelled = clock.schedule(20, [&] { fired << 20; });
  clock.cancel(cancelled);
  clock.advance(9);
  EXPECT_TRUE(fired.isEmpty());
  // Goes from 1009 to 1034, past 1010 and 1030; the call due at 1020 was cancelled.
  clock.advance(25);
  EXPECT_EQ(fired, (QList<int>{10, 30}));
  EXPECT_EQ(clock.nowMs(), 1034);
}

TEST(FakeClock, CallsScheduledWhileFiringRunWithinTheSameStep) {
  FakeClock clock(0);
  QList<qint64> at;
  clock.schedule(5, [&] {
    at << clock.nowMs();
    // Due at 5 + 5 = 10, still within the step to 100; each call sees its own due time as now.
    clock.schedule(5, [&] { at << clock.nowMs(); });
  });
  clock.advance(100);
  EXPECT_EQ(at, (QList<qint64>{5, 10}));
}

TEST(ClockTimer, RepeatsOnVirtualTimeAndStops) {
  FakeClock clock(0);
  ScopedClock scoped(clock);
  int ticks = 0;
  ClockTimer timer;
  timer.startRepeating(20'000, [&] {
    // Stops from inside its own callback: 100 s has room for five ticks, the last two must not
    // come.
    if (++ticks == 3) timer.stop();
  });
  clock.advance(100'000);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.active());
}

TEST(ClockTimer, DestroyedTimerNeverFires) {
  FakeClock clock(0);
  ScopedClock scoped(clock);
  bool fired = false;
  {
    ClockTimer timer;
    timer.start(10, [&] { fired = true; });
  }
  clock.advance(20);
  EXPECT_FALSE(fired);
}

TEST(SystemClock, SleepResumesTheCoroutine) {
  auto task = []() -> QCoro::Task<qint64> {
    const qint64 start = Clock::current().nowMs();
    co_await sleepFor(15);
    co_return Clock::current().nowMs() - start;
  };
  // One less than the sleep, as times are whole milliseconds.
  EXPECT_GE(pelk::testing::runTask(task()), 14);
}
