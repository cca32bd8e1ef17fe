#pragma once
#include <QString>

namespace pelk {

// Start, minimum and maximum bitrates for the video codecs of a session description.
class CallQuality {
 public:
  static constexpr const char* kParams =
      "x-google-start-bitrate=1500;x-google-min-bitrate=150;x-google-max-bitrate=4000";

  // Every VP8, VP9, H264, H265 and AV1 payload of the video sections gets kParams on its
  // format line (a line is added after its rtpmap when it has none). Line endings are kept;
  // rewritten text comes back unchanged.
  static QString withVideoBitrate(const QString& sdp);
};

}  // namespace pelk
