#pragma once
#include <functional>
#include <list>
#include <memory>

#include "errors.h"

namespace pelk {

// The one error of a cancelled upload, download or save; callers treat it as a quiet stop.
class TransferCancelled : public PelkError {
 public:
  TransferCancelled() : PelkError(QStringLiteral("Передача отменена")) {}
};

// Cancellation token of one transfer. Layers register hooks that abort their own work;
// commit() marks the point after which the transfer can no longer be undone.
class TransferCancellation {
 public:
  bool cancelled() const { return _cancelled; }
  bool canCancel() const { return !_cancelled && !_committed; }
  // Raises TransferCancelled when cancelled.
  void check() const;
  // Runs action on cancel (at once when already cancelled; never after commit). The returned
  // action unregisters it.
  std::function<void()> onCancel(std::function<void()> action);
  void cancel();
  // check(), then no cancel has effect any more.
  void commit();

 private:
  struct Hook {
    std::function<void()> action;
  };
  bool _cancelled = false;
  bool _committed = false;
  std::shared_ptr<std::list<std::shared_ptr<Hook>>> _hooks =
      std::make_shared<std::list<std::shared_ptr<Hook>>>();
};

using Cancellation = std::shared_ptr<TransferCancellation>;

}  // namespace pelk
