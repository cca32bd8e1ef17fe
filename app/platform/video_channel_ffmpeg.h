#pragma once
#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <stdexcept>

// Blocking video work on the FFmpeg libraries, for the worker threads of VideoChannel. The
// libraries are not linked: the module pelk_ffmpeg carries this work and gives its entry points.
namespace pelk::video {

struct ProbeResult {
  int width = 0;  // as shown, rotation applied
  int height = 0;
  double seconds = 0;
  QByteArray thumb;  // JPEG of the first frame, empty when none could be decoded
};

struct CompressJob {
  QString input;
  QString output;
  int width = 0;  // of the shown picture, even
  int height = 0;
  qint64 bitrate = 0;
};

// A failure of the work; the message is shown to the user.
class VideoWorkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when the cancel flag was seen.
class VideoWorkCancelled : public std::runtime_error {
 public:
  VideoWorkCancelled() : std::runtime_error("cancelled") {}
};

ProbeResult probe(const QString& path);

enum class VoiceCodec { aac, opus };

// Raw 16-bit little-endian PCM into a voice note: AAC in MP4 or Opus in Ogg.
struct VoiceJob {
  QString input;
  int inputRate = 44100;
  int channels = 1;
  QString output;
  VoiceCodec codec = VoiceCodec::aac;
  int sampleRate = 44100;
  int bitRate = 48000;
};

// Encodes a whole recording; a failed run deletes output.
void encodeVoice(const VoiceJob& job);
bool canEncodeVoice(VoiceCodec codec);

// Transcodes to MP4 (H.264 and AAC) at the given size and bit rate. progress gets the
// fraction done; cancel is read between packets. A failed or cancelled run deletes output.
void compress(const CompressJob& job, const std::function<void(double)>& progress,
              const std::atomic<bool>& cancel);

// The H.264 encoder in use ("libx264", or whatever this FFmpeg has), for logs and tests.
QString videoEncoderName();

// The module's entry points: the functions above.
struct VideoWork {
  ProbeResult (*probe)(const QString& path);
  void (*compress)(const CompressJob& job, const std::function<void(double)>& progress, const std::atomic<bool>& cancel);
  QString (*encoderName)();
  void (*encodeVoice)(const VoiceJob& job);
  bool (*canEncodeVoice)(VoiceCodec codec);
};

// The module's table; nullptr when the module is missing (*error says why).
const VideoWork* loadVideoWork(QString* error = nullptr);

}  // namespace pelk::video

// The module's one function.
extern "C" const pelk::video::VideoWork* pelk_video_work();
