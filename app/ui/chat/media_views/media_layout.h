#pragma once
#include <QByteArray>
#include <QFontMetricsF>
#include <QStringList>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

#include "media/media_ref.h"
#include "media/upload_progress.h"

namespace pelk {

// Sizes, waves and rules of the attachment tiles, apart from their widgets.

// The descriptor's width / height, or the default ratio when either side is missing, not
// positive or the ratio is not a finite number; clamped to 0.5..2.2.
double mediaAspect(const MediaRef& ref, double defaultW, double defaultH);
// 4:3 by default, height 110..420.
double photoTileHeight(const MediaRef& ref, double width);
// 16:9 by default, height 110..380.
double videoTileHeight(const MediaRef& ref, double width);

// Corner radii of a photo or video tile in logical pixels.
struct TileCorners {
  double tl = 12, tr = 12, br = 12, bl = 12;
  static TileCorners all(double r) { return {r, r, r, r}; }
  bool operator==(const TileCorners&) const = default;
};
// The corners of a lone picture in a bubble of a corner radius: radius - 3 (not below 0), at
// most 4 at the bottom under a caption, at most 10 all round under a reply quote.
TileCorners pictureCorners(double bubbleRadius, bool caption, bool quote);

// The tile chosen for a content type.
enum class AttachmentTile { photo, video, voice, circle, file };
AttachmentTile attachmentTileOf(const QString& type);

// Whether size bytes may be fetched by themselves under a limit in MiB (0 or less: never).
bool withinAutoDownload(qint64 size, qint64 limitMb);

// A tile is on screen when its box meets the list's with some width and at least half its
// own height.
bool halfVisible(const QRectF& tile, const QRectF& list);

// The record an upload strip shows: byte counts mapped onto the attachment's size while
// uploading or confirming.
UploadProgress visibleUploadProgress(const UploadProgress& record, qint64 size);
// The strip's line: the phase text, and while uploading " · " and the speed "/с".
QString uploadStripText(const UploadProgress& visible, qint64 speed);
// Whether the strip's bar moves without a value.
bool uploadBarIndeterminate(UploadPhase phase);

// The 48 bar levels of a voice wave (levels clamped to 0..31; none: 4 each).
std::vector<int> waveLevels(const std::optional<QByteArray>& wave);
// A bar's height on an area of the given height: at least 3.
double waveBarHeight(int level, double height);
// How many bars are drawn as played at a progress.
int wavePlayedBars(double progress);
// "1×", "1,5×", "2×".
QString rateChipText(double rate);

// Round video: the ring band that seeks, the fraction under a point (0 at twelve o'clock,
// clockwise), and the drag rule that stops the knob jumping across twelve.
bool onSeekRing(const QPointF& p, double size);
double ringFraction(const QPointF& p, double size);
std::optional<double> ringDragStep(double current, double next);
// The length a round video plays for: the player's duration when it is above 0 and under
// 24 h, else the descriptor's, else 0 (ms).
qint64 circleLengthMs(qint64 reportedMs, const std::optional<double>& dur);

// Position reports while a seek is pending: one further than 700 ms from the target is
// stale; the first within it is taken and ends the wait.
class SeekFilter {
 public:
  void seekTo(qint64 targetMs) { _pending = targetMs; }
  // True when the report is taken.
  bool accept(qint64 reportedMs);
  // The wait ends after a second even without a matching report.
  void expire(qint64 targetMs) {
    if (_pending == targetMs) _pending.reset();
  }
  bool pending() const { return _pending.has_value(); }
  void clear() { _pending.reset(); }

 private:
  std::optional<qint64> _pending;
};

// Release over a viewer: closes when the pointer moved at most 18 px and the release lies
// more than 2 px outside the picture.
bool viewerReleaseCloses(const QPointF& down, const QPointF& up, const std::optional<QRectF>& picture);

// The rows of a file card's second line at a width: the whole line when it fits, else a row
// for each part between " · " (the separator left out), wrapped between words (a figure
// keeps its unit); at most maxRows, each elided to the width.
QStringList fileLineRows(const QString& text, const QFontMetricsF& fm, double width, int maxRows = 4);

// A name shown for a received file: without direction controls, or the fallback.
QString shownFileName(const QString& name, const QString& fallback);

}  // namespace pelk
