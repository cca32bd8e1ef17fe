// The attachment tiles' sizes, waves and rules.
#include <gtest/gtest.h>

#include "chat/media_views/media_layout.h"

using namespace pelk;

namespace {

// Feeds literal sizes, counts, points and names to the helpers behind the attachment tiles and
// compares the results with figures worked out by hand. The tests share no state, so they can run
// in any order; sized() only spares the height table from building each MediaRef itself. Order
// matters inside the SeekFilter test, where each call acts on what the calls before it left. The
// line-breaking test measures its text in the font at run time, so its widths are derived, not
// fixed.
MediaRef sized(std::optional<qint64> w, std::optional<qint64> h) {
  MediaRef r;
  r.w = w;
  r.h = h;
  return r;
}

}  // namespace

TEST(MediaLayout, TileHeights) {
  struct Row {
    const char* name;
    std::optional<qint64> w, h;
    double photo, video;
  };
  // Heights for a width of 320. The panorama's ratio of 8 is held at 2.2, giving 145.45. The 9:16
  // portrait would need 320 * 1920 / 1080 = 568.9 and is cut to 420 for a photo, 380 for a video.
  // The defaults 240 and 180 equal 4:3 and 16:9 at this width.
  const Row rows[] = {
      {"no size", std::nullopt, std::nullopt, 240, 180},
      {"square", 1000, 1000, 320, 320},
      {"panorama", 4000, 500, 320 / 2.2, 320 / 2.2},
      {"very tall", 500, 4000, 420, 380},
      {"portrait 9:16", 1080, 1920, 420, 380},
      // A peer's 0 x 0 is no ratio at all (0 / 0): the default one, never NaN.
      {"zero by zero", 0, 0, 240, 180},
      {"zero height", 640, 0, 240, 180},
      {"negative", -4, 3, 240, 180},
  };
  for (const auto& r : rows) {
    EXPECT_NEAR(photoTileHeight(sized(r.w, r.h), 320), r.photo, 0.01) << r.name;
    EXPECT_NEAR(videoTileHeight(sized(r.w, r.h), 320), r.video, 0.01) << r.name;
  }
  // A narrow tile never goes under the least height.
  EXPECT_DOUBLE_EQ(photoTileHeight(sized(4000, 500), 100), 110);
}

TEST(MediaLayout, TileByType) {
  EXPECT_EQ(attachmentTileOf("photo"), AttachmentTile::photo);
  EXPECT_EQ(attachmentTileOf("video"), AttachmentTile::video);
  EXPECT_EQ(attachmentTileOf("voice"), AttachmentTile::voice);
  EXPECT_EQ(attachmentTileOf("circle"), AttachmentTile::circle);
  EXPECT_EQ(attachmentTileOf("file"), AttachmentTile::file);
  // An unknown type falls back to the file tile, so it still gets one.
  EXPECT_EQ(attachmentTileOf("anything"), AttachmentTile::file);
}

TEST(MediaLayout, AutoDownloadLimitIsInclusive) {
  // The limit counts units of 1048576 bytes, while the size is in bytes.
  EXPECT_TRUE(withinAutoDownload(10 * 1048576, 10));
  EXPECT_FALSE(withinAutoDownload(10 * 1048576 + 1, 10));
  // A limit of zero or less refuses even a single byte.
  EXPECT_FALSE(withinAutoDownload(1, 0));
  EXPECT_FALSE(withinAutoDownload(1, -1));
}

TEST(MediaLayout, HalfVisibleCountsExactlyHalf) {
  const QRectF list(0, 0, 400, 600);
  EXPECT_TRUE(halfVisible(QRectF(0, 500, 300, 200), list));   // 100 of 200 inside
  EXPECT_FALSE(halfVisible(QRectF(0, 501, 300, 200), list));  // 99 inside
  EXPECT_TRUE(halfVisible(QRectF(0, -100, 300, 200), list));
  EXPECT_FALSE(halfVisible(QRectF(0, -101, 300, 200), list));
  EXPECT_FALSE(halfVisible(QRectF(400, 0, 300, 200), list));  // no width in common
  // Half of no height is zero, so a bare "visible >= half" would let an empty rectangle through.
  EXPECT_FALSE(halfVisible(QRectF(), list));
}

TEST(MediaLayout, UploadStripMapsCountsOntoTheAttachment) {
  UploadProgress half;
  half.phase = UploadPhase::uploading;
  // These counts are not the attachment's bytes: 7000 of 14000 is a half, and half of 10485760
  // gives the 5242880 expected below.
  half.done = 7000;
  half.total = 14000;
  half.attempt = 2;
  const UploadProgress v = visibleUploadProgress(half, 10485760);
  EXPECT_EQ(v.done, 5242880);
  EXPECT_EQ(v.total, 10485760);
  EXPECT_EQ(v.attempt, 1);
  EXPECT_EQ(uploadStripText(v, 2048), "Отправлено " + formatBytes(5242880) + " из " + formatBytes(10485760) + " · " +
                                           formatBytes(2048) + "/с");
  UploadProgress connecting;
  connecting.phase = UploadPhase::connecting;
  // The speed of 5000 is passed in but must not show in this phase.
  EXPECT_EQ(uploadStripText(visibleUploadProgress(connecting, 100), 5000), "Подключаюсь к серверу…");
  for (auto [phase, moving] : {std::pair{UploadPhase::encrypting, false}, {UploadPhase::connecting, true},
                               {UploadPhase::retrying, true}, {UploadPhase::uploading, false},
                               {UploadPhase::confirming, true}}) {
    EXPECT_EQ(uploadBarIndeterminate(phase), moving) << int(phase);
  }
  // While encrypting the record is shown as it is.
  UploadProgress enc;
  enc.phase = UploadPhase::encrypting;
  enc.done = 3;
  enc.total = 4;
  // Scaled onto the 100 bytes this would read 75.
  EXPECT_EQ(visibleUploadProgress(enc, 100).done, 3);
}

TEST(MediaLayout, WaveBars) {
  auto levels = waveLevels(std::nullopt);
  ASSERT_EQ(levels.size(), 48u);
  for (int l : levels) EXPECT_EQ(l, 4);
  // 4 / 31 of the row's 26 is 3.35, just above the least height of 3.
  EXPECT_NEAR(waveBarHeight(4, 26), 3.35, 0.01);
  levels = waveLevels(QByteArray("\x05\x1f", 2));
  // Two stored levels stretch over 48 bars, 24 bars each.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(levels[size_t(i)], i < 24 ? 5 : 31) << i;
  // A peer's level over 31 stays inside the row.
  levels = waveLevels(QByteArray("\xff\x40", 2));
  // 0xff is -1 where char is signed, so the byte has to be read as unsigned before it is capped at
  // 31.
  EXPECT_EQ(levels[0], 31);
  EXPECT_EQ(levels[47], 31);
  EXPECT_DOUBLE_EQ(waveBarHeight(31, 26), 26);
  // Level 3 would give 3 / 31 * 26 = 2.5, so the lowest levels are raised to 3.
  for (int l = 0; l <= 3; ++l) EXPECT_DOUBLE_EQ(waveBarHeight(l, 26), 3) << l;
  EXPECT_EQ(waveLevels(QByteArray()).front(), 4);
  EXPECT_EQ(wavePlayedBars(0.5), 24);
  EXPECT_EQ(wavePlayedBars(0), 0);
  EXPECT_EQ(wavePlayedBars(1), 48);
}

TEST(MediaLayout, RateChip) {
  EXPECT_EQ(rateChipText(1.0), "1×");
  EXPECT_EQ(rateChipText(1.5), "1,5×");
  EXPECT_EQ(rateChipText(2.0), "2×");
}

TEST(MediaLayout, RoundVideoRing) {
  // A 360 tile: the band is 146..194 from the centre.
  EXPECT_TRUE(onSeekRing(QPointF(180 + 150, 180), 360));
  EXPECT_FALSE(onSeekRing(QPointF(180 + 145, 180), 360));
  EXPECT_TRUE(onSeekRing(QPointF(180, 180 - 194), 360));
  EXPECT_FALSE(onSeekRing(QPointF(180, 180 - 195), 360));
  // Fractions run clockwise from the top of the tile: right is a quarter, bottom a half, left
  // three quarters.
  EXPECT_NEAR(ringFraction(QPointF(180, 0), 360), 0.0, 1e-9);
  EXPECT_NEAR(ringFraction(QPointF(360, 180), 360), 0.25, 1e-9);
  EXPECT_NEAR(ringFraction(QPointF(180, 360), 360), 0.5, 1e-9);
  EXPECT_NEAR(ringFraction(QPointF(0, 180), 360), 0.75, 1e-9);
  // A drag across the top would jump from near the end to near the start, so that step yields no
  // value.
  EXPECT_FALSE(ringDragStep(0.95, 0.05));
  EXPECT_EQ(ringDragStep(0.2, 0.7), 0.7);
  // The first argument is in milliseconds, the second in seconds. The first wins when usable, as
  // 4000 does over 3.0 below; zero or a full day gives way to the second.
  EXPECT_EQ(circleLengthMs(0, 12.5), 12500);
  EXPECT_EQ(circleLengthMs(24LL * 3600 * 1000, 3.0), 3000);
  EXPECT_EQ(circleLengthMs(4000, 3.0), 4000);
  EXPECT_EQ(circleLengthMs(0, std::nullopt), 0);
}

TEST(MediaLayout, LateReportsAfterASeek) {
  SeekFilter f;
  EXPECT_TRUE(f.accept(12000));
  f.seekTo(30000);
  EXPECT_FALSE(f.accept(12000));
  EXPECT_TRUE(f.pending());
  // A report need not hit the target exactly: 30400 is near enough to 30000 to end the wait.
  EXPECT_TRUE(f.accept(30400));
  EXPECT_FALSE(f.pending());
  // With no seek pending, even a position far behind the last one is accepted.
  EXPECT_TRUE(f.accept(12000));
  f.seekTo(5000);
  f.expire(4000);
  EXPECT_TRUE(f.pending());
  // A wait can also end without a matching report, so a seek that is never confirmed need not
  // block later ones.
  f.expire(5000);
  EXPECT_FALSE(f.pending());
}

TEST(MediaLayout, ViewerCloseRule) {
  // Spans x 100 to 300 and y 100 to 200, so x = 302 in the table is 2 px past the right edge.
  const QRectF pic(100, 100, 200, 100);
  struct Row {
    QPointF down, up;
    bool closes;
  };
  const Row rows[] = {
      {{150, 150}, {150, 150}, false},  // on the picture
      {{302, 150}, {302, 150}, false},  // 2 px beside the edge
      {{303, 150}, {303, 150}, true},   // 3 px beside
      {{20, 20}, {38, 20}, true},       // moved 18 px
      {{20, 20}, {39, 20}, false},      // moved 19 px: a pan
  };
  for (const auto& r : rows) EXPECT_EQ(viewerReleaseCloses(r.down, r.up, pic), r.closes) << r.up.x();
  // With no picture rectangle there is nothing to hit, so a plain click closes.
  EXPECT_TRUE(viewerReleaseCloses({1, 1}, {1, 1}, std::nullopt));
}

TEST(MediaLayout, ShownNames) {
  EXPECT_EQ(shownFileName("", "Файл"), "Файл");
  // U+202E makes the text after it display right to left, so this program would look like
  // "aexe.jpg"; dropping the mark shows the real extension.
  EXPECT_EQ(shownFileName(QString::fromUtf8("a\u202Egpj.exe"), "Файл"), "agpj.exe");
  EXPECT_EQ(shownFileName("report.pdf", "Файл"), "report.pdf");
}

TEST(MediaLayout, FileLineBreaksAtTheDotThenBetweenWords) {
  QFont font;
  font.setPixelSize(13);
  const QFontMetricsF fm(font);
  const QString line = QStringLiteral("512 КБ из 2,0 МБ · Восстанавливаю связь…");
  const QString head = QStringLiteral("512 КБ из 2,0 МБ");
  const double whole = fm.horizontalAdvance(line);
  const double headW = fm.horizontalAdvance(head);
  const double word = fm.horizontalAdvance(QStringLiteral("Восстанавливаю"));
  struct Row {
    const char* name;
    double width;
    QStringList rows;
  };
  // A break at the dot drops the " · " itself, so neither row carries it.
  const Row rows[] = {
      {"fits", whole, {line}},
      {"a pixel short", whole - 1, {head, QStringLiteral("Восстанавливаю связь…")}},
      {"the tail wraps too", std::max(headW, word) + 1,
       {head, QStringLiteral("Восстанавливаю"), QStringLiteral("связь…")}},
  };
  // Guards the third row and the two-row case below: if the tail fitted this width, neither would
  // have anything to wrap.
  ASSERT_GT(fm.horizontalAdvance(QStringLiteral("Восстанавливаю связь…")), std::max(headW, word) + 1);
  for (const auto& r : rows) EXPECT_EQ(fileLineRows(line, fm, r.width), r.rows) << r.name;
  // Narrower than the figures: they break at " из ", never between a number and its unit.
  const QStringList narrow = fileLineRows(line, fm, fm.horizontalAdvance(QStringLiteral("Восстанавливаю")) - 1);
  EXPECT_EQ(narrow.mid(0, 2), QStringList({QStringLiteral("512 КБ из"), QStringLiteral("2,0 МБ")}));
  // More rows than allowed: the rest joins the last row, elided.
  const QStringList two = fileLineRows(line, fm, std::max(headW, word) + 1, 2);
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[0], head);
  EXPECT_TRUE(two[1].endsWith(QChar(0x2026)));
  // The ellipsis has to fit within the width too.
  EXPECT_LE(fm.horizontalAdvance(two[1]), std::max(headW, word) + 1);
}
