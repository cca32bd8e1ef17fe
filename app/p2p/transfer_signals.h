#pragma once
#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chain.h"
#include "json.h"

namespace pelk {

// The outgoing signals of one link: the description first, then its candidates in the order
// they were made. Candidates made before the description wait for it.
class TransferSignals {
 public:
  // send: true when the signal went out.
  using Send = std::function<QCoro::Task<bool>(Json signal)>;
  explicit TransferSignals(Send send);

  // Sends the description, then the held candidates; true once it and they went out.
  QCoro::Task<bool> description(Json signal);
  // Sends one candidate after those before it, or holds it until the description went out.
  QCoro::Task<void> candidate(Json signal);
  void close();
  bool closed() const { return _state->closed; }

 private:
  struct State {
    Send send;
    std::vector<Json> held;
    Chain chain;
    bool described = false;
    bool closed = false;
  };
  static QCoro::Task<void> sendOne(std::shared_ptr<State> state, Json signal);
  std::shared_ptr<State> _state;
};

}  // namespace pelk
