#pragma once
#include <QColor>
#include <cstdlib>

namespace pelk {

// Sizes of the message rows in logical pixels; every one is read through Theme::px.
namespace bubble {
inline constexpr double kOuterSide = 48, kInnerSide = 8, kLinesRight = 12;
inline constexpr double kTailCorner = 4;
inline constexpr double kMetaBase = 38, kMetaSeconds = 17, kMetaClock12 = 22, kMetaEdited = 34, kMetaTicks = 20;
inline constexpr double kMetaHeight = 12, kMetaSize = 12;
inline constexpr double kTextGapBelow = 2;
inline constexpr double kAlbumMax = 390, kAlbumGap = 3, kAlbumExtra = 36, kAlbumCorner = 5;
inline constexpr double kPhotoMax = 320, kStickerMax = 168, kP2pMax = 340, kThemeCardMax = 280;
// The file card's height before it is made (header and one button row).
inline constexpr double kP2pCardHeight = 92;
inline constexpr double kQuoteBar = 3, kQuoteCorner = 4, kQuotePadH = 8, kQuotePadV = 4, kQuoteBelow = 5;
inline constexpr double kChipRadius = 14;
inline constexpr double kReactionsOuter = 10, kReactionsBelow = 5;
}  // namespace bubble

// The author colour of a user id: entry |id| mod 7 of a fixed palette (no overflow at the
// lowest id).
inline QColor authorColor(qint64 senderId) {
  static constexpr unsigned kPalette[7] = {0xFFE17076, 0xFFF5A15E, 0xFFA695E7, 0xFF6DBF5C,
                                           0xFF4DB7C8, 0xFF5CA3DE, 0xFFE575A6};
  const qint64 m = senderId % 7;  // in -6..6, never overflows
  return QColor::fromRgba(kPalette[m < 0 ? -m : m]);
}

}  // namespace pelk
