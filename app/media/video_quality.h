#pragma once
#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace pelk {

// Quality presets of an outgoing video, in the order they are offered.
enum class VideoQuality { small, balanced, high, original };

struct VideoQualityPreset {
  QString label;
  int shortSide;  // 0 for original
  int longSide;
  qint64 bitrate;  // bit/s
};

const VideoQualityPreset& preset(VideoQuality quality);
QList<VideoQuality> allVideoQualities();

// Size, length and still picture of a video.
struct VideoInfo {
  int width = 0;
  int height = 0;
  double seconds = 0;
  std::optional<QByteArray> thumbnail;

  // Reads a probe reply; fails with StateError "Не удалось прочитать видео" when the
  // size or length is unusable.
  static VideoInfo fromMap(const QVariantMap& map);
};

// The size a video of info gets at quality: scaled down (never up) to fit both sides of
// the preset, each side even and at least 2; original keeps the source size.
QSize dimensions(VideoQuality quality, const VideoInfo& info);

}  // namespace pelk
