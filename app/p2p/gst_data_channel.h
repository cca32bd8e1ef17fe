#pragma once
#include <QStringList>

#include "data_channel.h"

namespace pelk {

// Peer connections on webrtcbin without media: one pipeline per connection, bundled, one
// data channel. Free of GStreamer's headers.
class GstDcStack final : public DcStack {
 public:
  // The elements a data channel needs.
  static QStringList requiredElements();
  QCoro::Task<std::shared_ptr<DcPeer>> createPeer(Json iceServers) override;
};

}  // namespace pelk
