/*
 * Turns descriptors, upload records, player reports and pointer positions into the sizes, texts
 * and yes-or-no decisions that attachment tiles act on. The free functions work from their
 * arguments alone and keep nothing between calls. SeekFilter is the exception: it remembers a seek
 * target until a report close enough arrives, so its answers depend on the order of calls.
 * Out-of-range input is mostly clamped or replaced by a default instead of being reported.
 */
#include "chat/media_views/media_layout.h"

#include <QLineF>
#include <algorithm>
#include <cmath>

#include "platform/open_received.h"

namespace pelk {

// The clamp comes last, so it also bounds the default ratio: 4000 by 1000 gives 4.0 and returns
// 2.2.
double mediaAspect(const MediaRef& ref, double defaultW, double defaultH) {
  double ratio = defaultW / defaultH;
  if (ref.w && ref.h && *ref.w > 0 && *ref.h > 0) {
    const double r = double(*ref.w) / double(*ref.h);
    if (std::isfinite(r)) ratio = r;
  }
  return std::clamp(ratio, 0.5, 2.2);
}

// At width 320 a 4:3 photo is 240 high, while a 1:2 portrait would be 640 and stops at 420.
double photoTileHeight(const MediaRef& ref, double width) {
  return std::clamp(width / mediaAspect(ref, 4, 3), 110.0, 420.0);
}

double videoTileHeight(const MediaRef& ref, double width) {
  return std::clamp(width / mediaAspect(ref, 16, 9), 110.0, 380.0);
}

TileCorners pictureCorners(double bubbleRadius, bool caption, bool quote) {
  const double r = std::max(0.0, bubbleRadius - 3);
  // A quote overrides the caption rule. With a bubble radius of 18, r is 15: all corners become 10
  // under a quote, otherwise a caption leaves 15 at the top and 4 at the bottom.
  if (quote) return TileCorners::all(std::min(r, 10.0));
  const double bottom = caption ? std::min(r, 4.0) : r;
  return {r, r, bottom, bottom};
}

AttachmentTile attachmentTileOf(const QString& type) {
  if (type == QLatin1String("photo")) return AttachmentTile::photo;
  if (type == QLatin1String("video")) return AttachmentTile::video;
  if (type == QLatin1String("voice")) return AttachmentTile::voice;
  if (type == QLatin1String("circle")) return AttachmentTile::circle;
  return AttachmentTile::file;
}

bool withinAutoDownload(qint64 size, qint64 limitMb) {
  return limitMb > 0 && size <= limitMb * 1048576;
}

bool halfVisible(const QRectF& tile, const QRectF& list) {
  if (tile.isEmpty() || list.isEmpty()) return false;
  const QRectF both = tile.intersected(list);
  return both.width() > 0 && both.height() >= tile.height() / 2;
}

UploadProgress visibleUploadProgress(const UploadProgress& record, qint64 size) {
  // Only the fraction is carried over: at 0.25 of the record, a 1000-byte attachment shows 250 of
  // 1000. Without a positive total the record passes through unchanged.
  if (record.total > 0 && (record.phase == UploadPhase::uploading || record.phase == UploadPhase::confirming)) {
    UploadProgress v = record;
    v.done = std::llround(double(size) * record.fraction());
    v.total = size;
    v.attempt = 1;
    return v;
  }
  return record;
}

QString uploadStripText(const UploadProgress& visible, qint64 speed) {
  QString text = visible.label();
  if (visible.phase == UploadPhase::uploading) text += QStringLiteral(" · ") + formatBytes(speed) + QStringLiteral("/с");
  return text;
}

bool uploadBarIndeterminate(UploadPhase phase) {
  return phase == UploadPhase::confirming || phase == UploadPhase::connecting || phase == UploadPhase::retrying;
}

std::vector<int> waveLevels(const std::optional<QByteArray>& wave) {
  std::vector<int> out(48, 4);
  const qsizetype n = wave ? wave->size() : 0;
  if (n < 1) return out;
  for (int i = 0; i < 48; ++i) {
    // Picks one byte per bar without averaging: 96 bytes use every second one, 24 bytes show each
    // one twice. Reading as unsigned makes bytes above 127 clamp to 31, not to 0.
    const qsizetype at = std::clamp<qsizetype>(n * i / 48, 0, n - 1);
    out[size_t(i)] = std::clamp(int(quint8(wave->at(at))), 0, 31);
  }
  return out;
}

double waveBarHeight(int level, double height) { return std::max(3.0, level * height / 31.0); }

int wavePlayedBars(double progress) {
  int n = 0;
  for (int i = 0; i < 48; ++i) {
    // A bar counts once its middle has been reached, so progress 0.5 gives 24 bars and 0 gives
    // none.
    if ((i + 0.5) / 48.0 <= progress) ++n;
  }
  return n;
}

QString rateChipText(double rate) {
  if (rate == std::floor(rate)) return QString::number(qint64(rate)) + QStringLiteral("×");
  return QString::number(rate, 'g', 3).replace(QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral("×");
}

bool onSeekRing(const QPointF& p, double size) {
  const double d = QLineF(p, QPointF(size / 2, size / 2)).length();
  // The band is measured from the centre: at size 200 it covers distances 66 to 114, so it reaches
  // 14 beyond the circle's edge.
  return d >= size / 2 - 34 && d <= size / 2 + 14;
}

double ringFraction(const QPointF& p, double size) {
  // Since y grows downwards, the angle grows clockwise; the quarter turn moves zero from three
  // o'clock to twelve. Nine o'clock gives 1.5π, a fraction of 0.75.
  double a = std::atan2(p.y() - size / 2, p.x() - size / 2) + M_PI / 2;
  if (a < 0) a += 2 * M_PI;
  return std::clamp(a / (2 * M_PI), 0.0, 1.0);
}

std::optional<double> ringDragStep(double current, double next) {
  // A step from 0.98 to 0.02 is a change of 0.96 and is refused, while 0.4 to 0.6 passes.
  if (std::abs(next - current) > 0.5) return std::nullopt;
  return next;
}

qint64 circleLengthMs(qint64 reportedMs, const std::optional<double>& dur) {
  if (reportedMs > 0 && reportedMs < 24LL * 3600 * 1000) return reportedMs;
  if (dur && std::isfinite(*dur) && *dur > 0) return std::llround(*dur * 1000.0);
  return 0;
}

bool SeekFilter::accept(qint64 reportedMs) {
  if (!_pending) return true;
  // With a target of 10000, a report of 9200 is dropped and 9400 is taken; after that every report
  // passes until the next seek.
  if (std::abs(reportedMs - *_pending) > 700) return false;
  _pending.reset();
  return true;
}

bool viewerReleaseCloses(const QPointF& down, const QPointF& up, const std::optional<QRectF>& picture) {
  // Distance is tested first, so a long drag does not close the viewer even when it ends outside
  // the picture.
  if (QLineF(down, up).length() > 18) return false;
  if (!picture) return true;
  return !picture->adjusted(-2, -2, 2, 2).contains(up);
}

QStringList fileLineRows(const QString& text, const QFontMetricsF& fm, double width, int maxRows) {
  if (fm.horizontalAdvance(text) <= width) return {text};
  const QString dot = QStringLiteral(" · ");
  const QStringList parts = text.split(dot);
  QStringList rows;
  for (int i = 0; i < parts.size(); ++i) {
    // Each part starts a row, so the separator itself is not drawn.
    const QString& part = parts[i];
    // A figure keeps its unit: "2,0 МБ" never breaks.
    QStringList words;
    for (const QString& word : part.split(u' ', Qt::SkipEmptyParts)) {
      // "МБ" joins a preceding "2,0", but a word that itself starts with a digit stays separate.
      if (!words.isEmpty() && words.back().back().isDigit() && !word.front().isDigit()) words.back() += u' ' + word;
      else words << word;
    }
    QString row;
    for (const QString& word : words) {
      const QString longer = row.isEmpty() ? word : row + u' ' + word;
      // The first word of a row is placed even if it is too wide; the eliding at the end shortens
      // it.
      if (row.isEmpty() || fm.horizontalAdvance(longer) <= width) {
        row = longer;
      } else {
        rows << row;
        row = word;
      }
    }
    if (!row.isEmpty()) rows << row;
  }
  if (rows.size() > maxRows) {
    // With maxRows 4 and six rows, three stay and the last three are joined into the fourth, which
    // is then elided.
    const QString rest = QStringList(rows.mid(maxRows - 1)).join(u' ');
    rows = rows.mid(0, maxRows - 1);
    rows << rest;
  }
  for (QString& row : rows) row = fm.elidedText(row, Qt::ElideRight, width);
  return rows;
}

QString shownFileName(const QString& name, const QString& fallback) {
  // Trimming follows the removal, so a name made only of controls and spaces ends up empty and
  // takes the fallback.
  const QString clean = withoutDirectionControls(name).trimmed();
  return clean.isEmpty() ? fallback : clean;
}

}  // namespace pelk
