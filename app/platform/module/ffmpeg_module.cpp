// The video work on the FFmpeg libraries behind the program's module pelk_ffmpeg.
#include "platform/video_channel_ffmpeg.h"

extern "C" Q_DECL_EXPORT const pelk::video::VideoWork* pelk_video_work() {
  static const pelk::video::VideoWork work{pelk::video::probe, pelk::video::compress, pelk::video::videoEncoderName,
                                          pelk::video::encodeVoice, pelk::video::canEncodeVoice};
  return &work;
}
