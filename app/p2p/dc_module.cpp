/*
 * Stands in for the DcStack of the pelk_gst module, which is made on the first createPeer call and
 * kept; while it cannot be made, each call tries again and throws with the reason.
 */
#include "errors.h"
#include "gst_data_channel.h"
#include "modules.h"

namespace pelk {

namespace {

class ModuleDcStack final : public DcStack {
 public:
  QCoro::Task<std::shared_ptr<DcPeer>> createPeer(Json iceServers) override {
    QString missing;
    if (!_real) {
      if (DcStack* made = modules::make<DcStack>(QStringLiteral("pelk_gst"), "pelk_gst_dc_stack", &missing)) {
        _real.reset(made);
      }
    }
    if (!_real) throw StateError(QStringLiteral("GStreamer: ") + missing);
    auto stack = _real;
    co_return co_await stack->createPeer(std::move(iceServers));
  }

 private:
  std::shared_ptr<DcStack> _real;
};

}  // namespace

std::shared_ptr<DcStack> openGstDcStack() { return std::make_shared<ModuleDcStack>(); }

}  // namespace pelk
