#pragma once
#include <qcoro/qcorotask.h>

namespace pelk {

// The encrypted copies of chat files this device keeps and serves, as the transfer engine
// offers them to the settings (the engine's view implements it beside P2pTransfers).
class ReplicaCopies {
 public:
  virtual ~ReplicaCopies() = default;
  // Tells the server which copies this device serves (and whether it serves any).
  virtual QCoro::Task<void> announceReplicas() = 0;
  // Drops the temporary copies, stops serving and fetching them, then announces again.
  virtual QCoro::Task<void> clearMediaCache() = 0;
};

}  // namespace pelk
