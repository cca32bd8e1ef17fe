// The watch of the interface thread that the transfer tests bound: a hold of the thread's own
// counts, on an idle processor and on one that busy threads share with it; a busy processor
// alone does not.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "loop_watch.h"
#include "run_task.h"

using namespace pelk;

namespace {

qint64 threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Work of the calling thread for this much of its own processor time.
void work(qint64 ms) {
  const qint64 until = threadCpuMs() + ms;
  volatile quint64 sink = 0;
  while (threadCpuMs() < until) {
    for (int i = 0; i < 10000; ++i) sink = sink + quint64(i);
  }
}

// The calling thread and `busy` threads that never rest, all on one processor; the thread's
// own processors again at the end.
class SharedProcessor {
 public:
  explicit SharedProcessor(int busy) {
    if (busy == 0) return;
    pthread_getaffinity_np(pthread_self(), sizeof _own, &_own);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &_own)) {
        CPU_SET(c, &one);
        break;
      }
    }
    _pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    for (int i = 0; i < busy; ++i) {
      _threads.emplace_back([this] {
        while (!_stop.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~SharedProcessor() {
    _stop = true;
    for (auto& t : _threads) t.join();
    if (_pinned) pthread_setaffinity_np(pthread_self(), sizeof _own, &_own);
  }
  bool pinned() const { return _pinned || _threads.empty(); }

 private:
  cpu_set_t _own{};
  bool _pinned = false;
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
};

}  // namespace

TEST(LoopWatchTest, CountsTheThreadsOwnHoldsAndNotABusyProcessor) {
  enum class Hold { none, asleep, working, pieces };
  const struct {
    const char* what;
    int busy;  // threads that share the processor with the interface thread
    Hold hold;
    qint64 atLeast, below;  // bounds of the lateness the watch counts
  } rows[] = {
      {"an idle thread", 0, Hold::none, 0, 300},
      {"a thread held 3 s in a wait", 0, Hold::asleep, 2500, 4000},
      {"a thread held 3 s in a wait on a busy processor", 3, Hold::asleep, 2500, 4500},
      {"a thread held by 3 s of its own work", 0, Hold::working, 2500, 4000},
      // Each piece takes about four times its length on the processor shared with three
      // busy threads: late by more than a second as measured, by the piece of its own.
      {"a thread working in pieces of 500 ms on a busy processor", 3, Hold::pieces, 250, 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SharedProcessor processor(row.busy);
    ASSERT_TRUE(processor.pinned());
    pelk::testing::LoopWatch watch;
    pelk::testing::spin(300);
    switch (row.hold) {
      case Hold::none:
        pelk::testing::spin(1000);
        break;
      case Hold::asleep:
        std::this_thread::sleep_for(std::chrono::seconds(3));
        break;
      case Hold::working:
        work(3000);
        break;
      case Hold::pieces:
        for (int i = 0; i < 2; ++i) {
          work(500);
          pelk::testing::spin(50);
        }
        EXPECT_GT(watch.worstMeasuredMs(), 1000);
        break;
    }
    pelk::testing::spin(300);
    EXPECT_GE(watch.worstLateMs(), row.atLeast) << "measured " << watch.worstMeasuredMs() << ", machine "
                                                 << watch.worstMachineMs();
    EXPECT_LT(watch.worstLateMs(), row.below) << "measured " << watch.worstMeasuredMs() << ", machine "
                                               << watch.worstMachineMs();
  }
}
