#pragma once
#include "platform/native_channel.h"

namespace pelk {

// The "pelk/audio" channel on Linux: method "probe" ({"mic": optional input id})
// answers {"service", "output", "mic", "micId", "outputId"} from the devices Qt Multimedia
// sees (ids are the sound server's names); "service" answers "running".
class AudioProbeChannel final : public NativeChannel {
 public:
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override;

  // The process-wide layer.
  static AudioProbeChannel& instance();
};

}  // namespace pelk
