#pragma once
#include <coroutine>
#include <memory>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

namespace pelk {

// A serial chain: a FIFO of asynchronous jobs that run one after another.
// A job's failure reaches only its own caller and never stops the jobs after it.
// The next job starts on the following turn of the event loop, so long chains of
// jobs that finish at once never nest on the stack.
class Chain {
 public:
  Chain() : _state(std::make_shared<State>()) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // job: a callable returning QCoro::Task<T>; the result is the job's result.
  template <typename Job>
  auto run(Job job) -> decltype(job()) {
    auto state = _state;
    auto gate = std::make_shared<Gate>();
    auto previous = std::exchange(state->tail, gate);
    ++state->queued;
    // Wait holds a plain pointer (previous keeps the gate alive): the compiler in use
    // destroys temporaries of an await expression twice.
    if (previous) co_await Wait{previous.get()};
    Release release{state, gate};
    if constexpr (std::is_void_v<typename decltype(job())::value_type>) {
      co_await job();
    } else {
      co_return co_await job();
    }
  }

  // Jobs queued or running.
  int queued() const { return _state->queued; }

 private:
  struct Gate {
    bool isOpen = false;
    std::coroutine_handle<> waiter;
    void open();
  };
  struct State {
    std::shared_ptr<Gate> tail;
    int queued = 0;
  };
  struct Release {
    std::shared_ptr<State> state;
    std::shared_ptr<Gate> gate;
    ~Release() {
      --state->queued;
      gate->open();
    }
  };
  struct Wait {
    Gate* gate;
    bool await_ready() const noexcept { return gate->isOpen; }
    void await_suspend(std::coroutine_handle<> h) { gate->waiter = h; }
    void await_resume() const noexcept {}
  };
  std::shared_ptr<State> _state;
};

}  // namespace pelk
