/*
 * Checks the awaitables that carry one outcome to their waiters, the time-out put around a task,
 * and the wake-up signal. A test launches a coroutine that waits, settles the outcome from its own
 * body and then looks at what the waiter got. A gate plays the operation still running: gated()
 * ends only once the gate is settled. Time-outs run on a FakeClock installed by ScopedClock, so
 * they fall due only through advance().
 */
#include <gtest/gtest.h>

#include <QString>
#include <optional>
#include <vector>

#include "awaitables.h"
#include "clock.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::launch;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// A task that ends with what the gate gets.
QCoro::Task<int> gated(std::shared_ptr<SharedResult<int>> gate) {
  SharedResult<int>::Awaiter wait{gate};
  co_return co_await wait;
}

QCoro::Task<int> failsAtOnce() {
  throw StateError(QStringLiteral("сразу"));
  // Never reached, but it makes the function a coroutine: the exception is kept in the task
  // instead of leaving the call itself.
  co_return 0;
}

}  // namespace

// Settling the gate ends gated(), which settles op, which resumes the three waiters, all before
// setValue() or setError() returns: the checks below run no event loop in between.
TEST(SharedResult, EveryWaiterGetsTheOneValueOrTheOneFailure) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto gate = SharedResult<int>::make();
    auto op = SharedResult<int>::start(gated(gate));
    std::vector<std::shared_ptr<pelk::testing::Launched>> waiters;
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
      // What the coroutine needs comes as parameters, which live in its frame; captures would die
      // with the temporary lambda while the coroutine is still suspended.
      waiters.push_back(launch([](auto op, std::vector<int>& got) -> QCoro::Task<void> {
        auto wait = op->wait();
        got.push_back(co_await wait);
      }(op, got)));
    }
    EXPECT_FALSE(op->done());
    if (fail) {
      gate->setError(std::make_exception_ptr(StateError(QStringLiteral("нет"))));
    } else {
      gate->setValue(7);
    }
    gate->setValue(8);  // a second outcome is ignored
    ASSERT_TRUE(op->done());
    for (const auto& w : waiters) {
      EXPECT_TRUE(w->done);
      EXPECT_EQ(w->failedWith<StateError>(), fail);
    }
    // On failure co_await throws before push_back, so nothing is collected.
    EXPECT_EQ(got, (fail ? std::vector<int>{} : std::vector<int>{7, 7, 7}));
  }
}

TEST(SharedResult, ATaskThatThrowsBeforeItsFirstAwaitFailsItsWaiters) {
  auto op = startShared(failsAtOnce());
  ASSERT_TRUE(op->done());
  // A waiter that comes after the end still gets the stored failure, and so does take().
  EXPECT_THROW(runTask(op->wait()), StateError);
  EXPECT_THROW(op->take(), StateError);
}

TEST(Completion, EndsEveryWaiterOnceWithSuccessOrTheError) {
  auto ok = Completion::make();
  auto failed = Completion::make();
  auto a = launch(ok->wait());
  auto b = launch(failed->wait());
  EXPECT_FALSE(a->done);
  ok->complete();
  failed->complete(std::make_exception_ptr(StateError(QStringLiteral("сброс"))));
  // Comes after the error and must not turn it into success; the late wait below still throws.
  failed->complete();
  EXPECT_TRUE(a->done && !a->error);
  EXPECT_TRUE(b->failedWith<StateError>());
  EXPECT_THROW(runTask(failed->wait()), StateError);
}

// The limit is 1000 ms: at 999 the task is still pending, and the one further millisecond of the
// time-out case reaches it.
TEST(WithTimeout, GivesTheValueTheFailureOrNothingOnTheClock) {
  FakeClock clock;
  ScopedClock scoped(clock);
  struct Case {
    const char* name;
    bool settleFirst;
    bool fail;
  };
  for (const Case& c : {Case{"value", true, false}, Case{"failure", true, true}, Case{"time-out", false, false}}) {
    SCOPED_TRACE(c.name);
    auto gate = SharedResult<int>::make();
    // The outer optional is filled once the await has returned, the inner one is withTimeout()'s
    // answer, nullopt for a time-out. A failure leaves the outer one empty, so it is read only
    // when the case does not fail.
    std::optional<std::optional<int>> out;
    auto run = launch([](auto gate, auto& out) -> QCoro::Task<void> {
      auto timed = withTimeout(gated(gate), 1000);
      out = co_await timed;
    }(gate, out));
    clock.advance(999);
    EXPECT_FALSE(run->done);
    if (c.settleFirst) {
      if (c.fail) {
        gate->setError(std::make_exception_ptr(StateError(QStringLiteral("нет"))));
      } else {
        gate->setValue(5);
      }
      EXPECT_EQ(clock.pending(), 0);  // the time-out timer is gone
    } else {
      clock.advance(1);
    }
    ASSERT_TRUE(run->done);
    EXPECT_EQ(run->failedWith<StateError>(), c.fail);
    if (!c.fail) EXPECT_EQ(*out, c.settleFirst ? std::optional<int>(5) : std::nullopt);
    gate->setValue(6);  // a task that outlived its time-out ends quietly
  }
}

TEST(Wake, KeepsAFireForTheNextWaitAndTimesOutOnTheClock) {
  FakeClock clock;
  ScopedClock scoped(clock);
  Wake wake;
  std::vector<bool> woke;
  wake.fire();
  auto run = launch([](Wake& wake, std::vector<bool>& woke) -> QCoro::Task<void> {
    for (int i = 0; i < 3; ++i) {
      const bool w = co_await wake.wait(500);
      woke.push_back(w);
    }
  }(wake, woke));
  EXPECT_EQ(woke, std::vector<bool>{true});  // the kept fire ends the first wait at once
  clock.advance(500);
  // Must hold before woke[1] is read. The third wait starts at virtual time 500 and would time out
  // at 1000, which the clock never reaches, so its true can only come from the second fire().
  ASSERT_TRUE(waitUntil([&] { return woke.size() == 2; }, 5000));
  EXPECT_FALSE(woke[1]);
  wake.fire();
  ASSERT_TRUE(waitUntil([&] { return run->done; }, 5000));
  EXPECT_EQ(woke, (std::vector<bool>{true, false, true}));
}
