/*
 * Maps each quality to its limits, turns a probe reply into a checked VideoInfo and computes the
 * frame size for a transcode. dimensions divides by the sides, so it relies on fromMap having
 * refused any of 1 or less.
 */
#include "media/video_quality.h"

#include <algorithm>
#include <cmath>

#include "errors.h"

namespace pelk {

const VideoQualityPreset& preset(VideoQuality quality) {
  // Indexed by the enum's value, so the rows must keep the order of VideoQuality.
  static const VideoQualityPreset presets[] = {
      {QStringLiteral("480p · меньше размер"), 480, 854, 700'000},
      {QStringLiteral("720p · обычное"), 720, 1280, 1'600'000},
      {QStringLiteral("1080p · высокое"), 1080, 1920, 3'200'000},
      {QStringLiteral("Оригинал · без сжатия"), 0, 0, 0},
  };
  return presets[int(quality)];
}

QList<VideoQuality> allVideoQualities() {
  return {VideoQuality::small, VideoQuality::balanced, VideoQuality::high, VideoQuality::original};
}

VideoInfo VideoInfo::fromMap(const QVariantMap& map) {
  auto number = [&](const char* key) {
    const QVariant v = map.value(QLatin1String(key));
    bool ok = false;
    const double d = v.toDouble(&ok);
    // A missing or non-numeric value becomes 0, which the check at the end rejects.
    return ok ? d : 0.0;
  };
  VideoInfo info;
  const double w = number("width");
  const double h = number("height");
  // The range is tested before the cast, as converting a double that does not fit an int is
  // undefined.
  info.width = std::isfinite(w) && std::abs(w) < 1e9 ? int(w) : 0;
  info.height = std::isfinite(h) && std::abs(h) < 1e9 ? int(h) : 0;
  info.seconds = number("seconds");
  const QVariant thumb = map.value(QStringLiteral("thumb"));
  if (thumb.isValid() && !thumb.isNull()) info.thumbnail = thumb.toByteArray();
  if (info.width <= 1 || info.height <= 1 || !std::isfinite(info.seconds) || info.seconds <= 0) {
    throw StateError(QStringLiteral("Не удалось прочитать видео"));
  }
  return info;
}

QSize dimensions(VideoQuality quality, const VideoInfo& info) {
  const auto& p = preset(quality);
  if (quality == VideoQuality::original) return {info.width, info.height};
  // The tighter side decides: 2560x1002 at balanced gives 1280/2560 = 0.5 against 720/1002 = 0.72,
  // so the result is 1280x500, with 501 rounded down to even.
  const double scale = std::min({double(p.shortSide) / std::min(info.width, info.height),
                                 double(p.longSide) / std::max(info.width, info.height), 1.0});
  const int w = std::max(2, 2 * int(std::floor(info.width * scale / 2)));
  const int h = std::max(2, 2 * int(std::floor(info.height * scale / 2)));
  return {w, h};
}

}  // namespace pelk
