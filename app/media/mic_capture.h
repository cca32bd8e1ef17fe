#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace pelk {

// 16-bit PCM from the sound server's microphone into a file, on the client library's own
// thread: the interface thread never waits for the server or the device. The stream asks for
// 20 ms fragments, so sound arrives as it is spoken and not in the server's largest blocks.
class MicCapture {
 public:
  static constexpr int kFragmentMs = 20;

  // pcmPath: the file the samples go to (created, truncated); sliceMs: the stretch of sound
  // each loudness in slicePeaks() covers.
  MicCapture(QString pcmPath, int sampleRate, int channels, int sliceMs);
  ~MicCapture();  // closes
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Connects and starts the stream without waiting. onSound runs once, on context's thread,
  // when the first samples are in the file; onFailure with the reason when the server or the
  // device fails (before or after that). device: a source name, empty for the default.
  void open(const QByteArray& device, QObject* context, std::function<void()> onSound,
            std::function<void(QString)> onFailure);
  // Ends the stream and the thread and closes the file; blocks only for the thread to end.
  void close();

  qint64 frames() const { return _frames.load(); }
  qint64 recordedMs() const { return _frames.load() * 1000 / _rate; }
  // The highest sample since the last call, 0..1.
  float takePeak() { return _peak.exchange(0.0f); }
  // The highest sample of each slice of the sound, 0..1, the last one partial; read it closed.
  const std::vector<float>& slicePeaks() const { return _slices; }
  const QString& pcmPath() const { return _path; }
  int sampleRate() const { return _rate; }
  int channels() const { return _channels; }

 private:
  static void onContextState(pa_context* c, void* self);
  static void onStreamState(pa_stream* s, void* self);
  static void onRead(pa_stream* s, size_t bytes, void* self);
  void startStream();
  void failed(const QString& why);
  void append(const void* data, size_t bytes);

  const QString _path;
  const int _rate;
  const int _channels;
  const qint64 _sliceFrames;
  QByteArray _device;
  pa_threaded_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;
  pa_stream* _stream = nullptr;
  std::FILE* _file = nullptr;
  QObject* _receiver = nullptr;  // outlives the capture
  std::function<void()> _onSound;
  std::function<void(QString)> _onFailure;
  bool _soundSeen = false;
  bool _failed = false;
  std::atomic<qint64> _frames{0};
  std::vector<float> _slices;
  qint64 _sliceFill = 0;
  int _slicePeak = 0;
  std::atomic<float> _peak{0.0f};
};

}  // namespace pelk
