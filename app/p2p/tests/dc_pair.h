#pragma once
// Two webrtcbin peer connections in one process, joined on loopback, with the offerer's data
// channel "file" open on both sides.
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "p2p/gst_data_channel.h"
#include "run_task.h"

namespace pelk::testing {

struct DcPair {
  std::shared_ptr<DcPeer> offerer, answerer;
  std::shared_ptr<DcPort> offered, answered;  // the channel at the offerer and at the answerer
  void close() {
    offered->close();
    answered->close();
    offerer->close();
    answerer->close();
  }
};

inline DcPair connectDcPair() {
  // Candidates go across once both descriptions are set.
  struct Trickle {
    std::shared_ptr<DcPeer> to;
    std::vector<DcCandidate> held;
    bool ready = false;
    void add(DcCandidate c) {
      if (!ready) {
        held.push_back(std::move(c));
        return;
      }
      launch(to->addCandidate(std::move(c)));
    }
    void open() {
      ready = true;
      for (auto& c : std::exchange(held, {})) add(std::move(c));
    }
  };
  GstDcStack stack;
  DcPair out;
  out.offerer = runTask(stack.createPeer(Json::array()));
  out.answerer = runTask(stack.createPeer(Json::array()));
  auto toAnswerer = std::make_shared<Trickle>(Trickle{out.answerer, {}, false});
  auto toOfferer = std::make_shared<Trickle>(Trickle{out.offerer, {}, false});
  out.offerer->onCandidate = [toAnswerer](DcCandidate c) { toAnswerer->add(std::move(c)); };
  out.answerer->onCandidate = [toOfferer](DcCandidate c) { toOfferer->add(std::move(c)); };
  auto theirs = std::make_shared<std::shared_ptr<DcPort>>();
  out.answerer->onChannel = [theirs](std::shared_ptr<DcPort> port) { *theirs = std::move(port); };
  out.offered = out.offerer->createChannel(QStringLiteral("file"));
  const QString offer = runTask(out.offerer->createOffer());
  runTask(out.answerer->setRemoteDescription(QStringLiteral("offer"), offer));
  const QString answer = runTask(out.answerer->createAnswer());
  runTask(out.offerer->setRemoteDescription(QStringLiteral("answer"), answer));
  toAnswerer->open();
  toOfferer->open();
  if (!waitUntil([&] { return out.offered->isOpen() && *theirs && (*theirs)->isOpen(); }, 30000)) {
    throw std::runtime_error("the data channel did not open");
  }
  out.answered = *theirs;
  return out;
}

}  // namespace pelk::testing
