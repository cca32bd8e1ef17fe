/*
 * Records the microphone through PulseAudio's threaded main loop. open() prepares the file, loop
 * and context; once the context is ready, startStream() connects the stream, and onRead() then
 * passes each fragment to append(), which writes it and updates the loudness figures. Errors from
 * any stage meet in failed(), which reports the first one to the receiver's thread. The loop's
 * thread and close() take turns through the loop's lock, while the frame count and the current
 * peak are atomic so they can be polled during recording. The slice list is plain data and is
 * complete only after close().
 */
#include "media/mic_capture.h"

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace pelk {

// _sliceFrames uses the clamped _rate, which is declared and so initialised before it. At 48000 Hz
// and 100 ms a slice is 4800 frames; the minimum of 1 matters because append() compares a count
// that starts at 1.
MicCapture::MicCapture(QString pcmPath, int sampleRate, int channels, int sliceMs)
    : _path(std::move(pcmPath)),
      _rate(std::max(1, sampleRate)),
      _channels(std::clamp(channels, 1, 2)),
      _sliceFrames(std::max<qint64>(1, qint64(_rate) * sliceMs / 1000)) {}

MicCapture::~MicCapture() { close(); }

void MicCapture::open(const QByteArray& device, QObject* context, std::function<void()> onSound,
                      std::function<void(QString)> onFailure) {
  _device = device;
  _receiver = context;
  _onSound = std::move(onSound);
  _onFailure = std::move(onFailure);
  _file = std::fopen(QFile::encodeName(_path).constData(), "wb");
  _loop = pa_threaded_mainloop_new();
  if (!_file || !_loop) {
    failed(QStringLiteral("не удалось начать запись"));
    return;
  }
  _context = pa_context_new(pa_threaded_mainloop_get_api(_loop), "Pelk");
  if (!_context) {
    failed(QStringLiteral("нет связи со звуковым сервером"));
    return;
  }
  // Set before the loop starts, so no change of state is missed.
  pa_context_set_state_callback(_context, &MicCapture::onContextState, this);
  if (pa_threaded_mainloop_start(_loop) < 0) {
    failed(QStringLiteral("не удалось начать запись"));
    return;
  }
  // The connection is made on the loop's thread: nothing here waits for the server.
  pa_threaded_mainloop_lock(_loop);
  // The loop is already running, so its lock must be held to add work to it.
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(_loop),
      [](pa_mainloop_api*, void* self) {
        auto* me = static_cast<MicCapture*>(self);
        // close() may have cleared _context before this runs. The flag keeps the client library
        // from starting a sound server when none is running.
        if (me->_context && pa_context_connect(me->_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
          me->failed(QString::fromUtf8(pa_strerror(pa_context_errno(me->_context))));
        }
      },
      this);
  pa_threaded_mainloop_unlock(_loop);
}

// Runs on the loop's thread with its lock held, as the stream callbacks do.
void MicCapture::onContextState(pa_context* c, void* self) {
  auto* me = static_cast<MicCapture*>(self);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      me->startStream();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      me->failed(QString::fromUtf8(pa_strerror(pa_context_errno(c))));
      break;
    default:
      break;
  }
}

void MicCapture::startStream() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(_rate), uint8_t(_channels)};
  _stream = pa_stream_new(_context, "Голосовое сообщение", &spec, nullptr);
  if (!_stream) {
    failed(QString::fromUtf8(pa_strerror(pa_context_errno(_context))));
    return;
  }
  pa_stream_set_state_callback(_stream, &MicCapture::onStreamState, this);
  pa_stream_set_read_callback(_stream, &MicCapture::onRead, this);
  pa_buffer_attr attr;
  // The value -1 leaves a setting to the server; for recording, fragsize is the one that sets how
  // often sound arrives.
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  // At 48000 Hz mono, 20 ms is 960 frames of 2 bytes, so 1920 bytes.
  attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(kFragmentMs) * 1000, &spec));
  if (pa_stream_connect_record(_stream, _device.isEmpty() ? nullptr : _device.constData(), &attr,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    failed(QString::fromUtf8(pa_strerror(pa_context_errno(_context))));
  }
}

void MicCapture::onStreamState(pa_stream* s, void* self) {
  auto* me = static_cast<MicCapture*>(self);
  if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
    me->failed(QString::fromUtf8(pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
  }
}

void MicCapture::onRead(pa_stream* s, size_t, void* self) {
  auto* me = static_cast<MicCapture*>(self);
  // Several fragments may be waiting at one call, so it reads until none is left.
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) {
      me->failed(QString::fromUtf8(pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
      return;
    }
    // Nothing is buffered, and in this case PulseAudio wants no drop call.
    if (bytes == 0) break;
    if (data) {
      me->append(data, bytes);
    } else {
      // A hole in the stream is silence of its length.
      const std::vector<char> silence(bytes, 0);
      me->append(silence.data(), bytes);
    }
    // Moves on to the next fragment, and is due for holes too; without it, peek would return the
    // same one again.
    pa_stream_drop(s);
  }
}

void MicCapture::append(const void* data, size_t bytes) {
  const size_t frameBytes = size_t(2 * _channels);
  // Keeps whole frames only: in stereo, 10 bytes become 8, which is two frames.
  bytes -= bytes % frameBytes;
  if (bytes == 0 || _failed) return;
  // Written before anything is counted, so frames() never includes samples that fwrite() did not
  // accept.
  if (std::fwrite(data, 1, bytes, _file) != bytes) {
    failed(QStringLiteral("не удалось сохранить запись"));
    return;
  }
  const auto* samples = static_cast<const qint16*>(data);
  int peak = 0;
  for (size_t i = 0; i < bytes / 2; ++i) {
    // Widened to int first, since the absolute value of -32768 does not fit in 16 bits; it gives a
    // level of exactly 1.
    const int v = std::abs(int(samples[i]));
    peak = std::max(peak, v);
    _slicePeak = std::max(_slicePeak, v);
    // Counts frames, not samples, so a stereo slice takes the louder of both channels. The fill
    // carries over between calls, as fragments and slices need not line up.
    if ((i + 1) % size_t(_channels) == 0 && ++_sliceFill == _sliceFrames) {
      _slices.push_back(std::min(1.0f, float(_slicePeak) / 32768.0f));
      _sliceFill = 0;
      _slicePeak = 0;
    }
  }
  const float level = std::min(1.0f, float(peak) / 32768.0f);
  float seen = _peak.load();
  // Only ever raises the peak. takePeak() may reset it meanwhile; the exchange then fails, reloads
  // seen and compares again.
  while (level > seen && !_peak.compare_exchange_weak(seen, level)) {
  }
  _frames += qint64(bytes / frameBytes);
  // The first samples count as sound even when they are silent.
  if (!_soundSeen) {
    _soundSeen = true;
    if (_receiver && _onSound) QMetaObject::invokeMethod(_receiver, _onSound, Qt::QueuedConnection);
  }
}

void MicCapture::failed(const QString& why) {
  // Later errors are often results of the first, so only that one is reported; from then on
  // append() drops what arrives.
  if (_failed) return;
  _failed = true;
  if (_receiver && _onFailure) {
    // Queued, so the callback never runs inside open() or under the loop's lock.
    QMetaObject::invokeMethod(_receiver, [f = _onFailure, why] { f(why); }, Qt::QueuedConnection);
  }
}

// Can be called again, as the destructor does: each handle is cleared once released. It must not
// run on the loop's own thread, which it waits for.
void MicCapture::close() {
  if (_loop) {
    pa_threaded_mainloop_lock(_loop);
    if (_stream) {
      // What the client library already holds belongs to the recording.
      onRead(_stream, 0, this);
      // Callbacks go before the disconnect, so an ordinary end is not reported as a failure.
      pa_stream_set_read_callback(_stream, nullptr, nullptr);
      pa_stream_set_state_callback(_stream, nullptr, nullptr);
      pa_stream_disconnect(_stream);
      pa_stream_unref(_stream);
      _stream = nullptr;
    }
    if (_context) {
      pa_context_set_state_callback(_context, nullptr, nullptr);
      pa_context_disconnect(_context);
      pa_context_unref(_context);
      _context = nullptr;
    }
    pa_threaded_mainloop_unlock(_loop);
    // Called with the lock released, because the thread needs it to finish.
    pa_threaded_mainloop_stop(_loop);
    pa_threaded_mainloop_free(_loop);
    _loop = nullptr;
  } else if (_context) {
    pa_context_unref(_context);
    _context = nullptr;
  }
  if (_file) {
    std::fclose(_file);
    _file = nullptr;
  }
  // The rest of an unfinished slice: 250 ms of sound in 100 ms slices gives three values.
  if (_sliceFill > 0) {
    _slices.push_back(std::min(1.0f, float(_slicePeak) / 32768.0f));
    _sliceFill = 0;
  }
}

}  // namespace pelk
