/*
 * Takes a transfer from running to either cancelled or committed, never both, and empties the hook
 * list on either change.
 */
#include "platform/transfer_cancellation.h"

namespace pelk {

void TransferCancellation::check() const {
  if (_cancelled) throw TransferCancelled();
}

std::function<void()> TransferCancellation::onCancel(std::function<void()> action) {
  if (_cancelled) {
    action();
    return [] {};
  }
  if (_committed) return [] {};
  auto hook = std::make_shared<Hook>(Hook{std::move(action)});
  _hooks->push_back(hook);
  std::weak_ptr<std::list<std::shared_ptr<Hook>>> hooks = _hooks;
  // The list is held weakly, so unregistering after the token is gone does nothing.
  return [hooks, hook] {
    if (auto list = hooks.lock()) list->remove(hook);
  };
}

void TransferCancellation::cancel() {
  if (!canCancel()) return;
  _cancelled = true;
  const auto copy = *_hooks;  // a hook may unregister itself
  _hooks->clear();
  for (const auto& hook : copy) hook->action();
}

void TransferCancellation::commit() {
  check();
  _committed = true;
  _hooks->clear();
}

}  // namespace pelk
