#pragma once
#include <QStringList>

#include "data_channel.h"

namespace pelk {

// Peer connections on webrtcbin without media: one pipeline per connection, bundled, one
// data channel. Free of GStreamer's headers.
// The data channels of the module pelk_gst (GStreamer is not linked), made for the first
// peer; without the module, making a peer fails as when GStreamer does not start.
std::shared_ptr<DcStack> openGstDcStack();

class GstDcStack final : public DcStack {
 public:
  // The elements a data channel needs.
  static QStringList requiredElements();
  QCoro::Task<std::shared_ptr<DcPeer>> createPeer(Json iceServers) override;
};

}  // namespace pelk

// The module's function for data channels: a new stack, which the caller owns.
extern "C" pelk::DcStack* pelk_gst_dc_stack();
