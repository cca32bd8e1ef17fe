#pragma once
#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chain.h"
#include "platform/native_channel.h"
#include "media/video_quality.h"

namespace pelk {

// A stopped video preparation.
class VideoCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "video cancelled"; }
};

// A cancel switch; copies share one flag.
class VideoCancellation {
 public:
  VideoCancellation() : _flag(std::make_shared<bool>(false)) {}
  void cancel() { *_flag = true; }
  bool cancelled() const { return *_flag; }
  void check() const {
    if (*_flag) throw VideoCancelled();
  }

 private:
  std::shared_ptr<bool> _flag;
};

struct PreparedVideo {
  QByteArray bytes;
  QString mime;
  VideoInfo info;
  bool transcoded = false;
};

using VideoProgress = std::function<void(double)>;

// One source video in a private temporary folder, probed and transcoded on the
// "pelk/video" channel, one compression at a time. close() before destroying it.
class VideoCompression {
 public:
  static constexpr qint64 kPollMs = 160;

  // channel: the "pelk/video" layer; by default the process-wide one.
  static QCoro::Task<std::unique_ptr<VideoCompression>> open(QByteArray bytes, QString name, QString mime,
                                                             VideoCancellation cancellation,
                                                             NativeChannel* channel = nullptr);
  ~VideoCompression();

  const VideoInfo& info() const { return _info; }
  const QString& folder() const { return _folder; }

  QCoro::Task<PreparedVideo> compress(VideoQuality quality, VideoCancellation cancellation,
                                      VideoProgress progress = {});
  QCoro::Task<void> close();

  // The source file name for a given name: "source" + its extension, or "source.video".
  static QString sourceName(const QString& name);

 private:
  VideoCompression(NativeChannel& channel, QByteArray bytes, QString mime, QString folder);
  QCoro::Task<QVariantMap> native(QVariantMap task, VideoCancellation cancellation, VideoProgress progress = {});
  QCoro::Task<PreparedVideo> runCompress(VideoQuality quality, VideoCancellation cancellation,
                                         VideoProgress progress);

  NativeChannel& _channel;
  QByteArray _bytes;
  QString _mime;
  QString _folder;
  QString _source;
  VideoInfo _info;
  bool _closed = false;
  bool _running = false;
  std::optional<VideoCancellation> _cancellation;
  Chain _chain;
};

}  // namespace pelk
