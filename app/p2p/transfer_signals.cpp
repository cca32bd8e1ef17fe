#include "transfer_signals.h"

#include "spawn.h"

namespace pelk {

namespace {
// Runs a task whose failure its caller has no use for.
Detached runQuietly(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}
}  // namespace

TransferSignals::TransferSignals(Send send) : _state(std::make_shared<State>()) { _state->send = std::move(send); }

QCoro::Task<bool> TransferSignals::description(Json signal) {
  auto state = _state;
  if (state->closed) co_return false;
  auto sent = state->send(std::move(signal));
  const bool ok = co_await sent;
  if (!ok || state->closed) co_return false;
  state->described = true;
  auto held = std::exchange(state->held, {});
  for (auto& c : held) {
    // Each goes on the chain now; its failure stays with it.
    auto queued = state->chain.run([state, c = std::move(c)]() { return sendOne(state, c); });
    runQuietly(std::move(queued));
  }
  // The chain's end: every candidate queued above has gone.
  auto last = state->chain.run([]() -> QCoro::Task<void> { co_return; });
  co_await last;
  co_return true;
}

QCoro::Task<void> TransferSignals::candidate(Json signal) {
  auto state = _state;
  if (state->closed) co_return;
  if (!state->described) {
    state->held.push_back(std::move(signal));
    co_return;
  }
  auto step = state->chain.run([state, signal = std::move(signal)]() { return sendOne(state, signal); });
  co_await step;
}

QCoro::Task<void> TransferSignals::sendOne(std::shared_ptr<State> state, Json signal) {
  if (state->closed) co_return;
  auto sent = state->send(std::move(signal));
  const bool ok = co_await sent;
  if (!ok) throw StateError(QStringLiteral("сигнал не доставлен"));
}

void TransferSignals::close() {
  _state->closed = true;
  _state->held.clear();
}

}  // namespace pelk
