#pragma once
#include "platform/native_channel.h"

namespace pelk {

// The "pelk/audio" channel on Linux: method "probe" ({"device": optional input id})
// answers {"service", "output", "mic", "hung"} from the devices Qt Multimedia sees.
// The sound server has no service of its own to watch here, so "service" is "running".
class AudioProbeChannel final : public NativeChannel {
 public:
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override;

  // The process-wide layer.
  static AudioProbeChannel& instance();
};

}  // namespace pelk
