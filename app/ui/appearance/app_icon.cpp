/*
 * Draws the app icon at run time and can pack it as an icon file. A style picks three colours, the
 * painter turns them into PNG bytes, and icoFromPng only puts a header before such bytes, without
 * decoding them or checking their size.
 */
#include "appearance/app_icon.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QtEndian>


namespace pelk {

namespace {

struct IconColors {
  QRgb from;
  QRgb to;
  QRgb mark;
};

IconColors colorsOf(AppIconStyle style) {
  switch (style) {
    case AppIconStyle::night: return {0xFF2B3A55, 0xFF0E1621, 0xFF5EB5F7};
    case AppIconStyle::day: return {0xFFFFFFFF, 0xFFDDEBFA, 0xFF3390EC};
    case AppIconStyle::mint: return {0xFF26B58A, 0xFF0F5A45, 0xFFE2FFF4};
    case AppIconStyle::sunset: return {0xFFF0A93B, 0xFFE35D9B, 0xFFFFFFFF};
    case AppIconStyle::graphite: return {0xFF48484B, 0xFF1C1C1E, 0xFFF0A93B};
    case AppIconStyle::violet: return {0xFF4B3D86, 0xFF1B1530, 0xFFB9ABFF};
  }
  // Reached only by a value outside the enum, which gets the night colours.
  return {0xFF2B3A55, 0xFF0E1621, 0xFF5EB5F7};
}

void putLe16(QByteArray& out, quint16 v) {
  char b[2];
  qToLittleEndian(v, b);
  out.append(b, 2);
}

void putLe32(QByteArray& out, quint32 v) {
  char b[4];
  qToLittleEndian(v, b);
  out.append(b, 4);
}

}  // namespace

QByteArray renderAppIcon(AppIconStyle style) {
  constexpr double side = 256;
  const IconColors c = colorsOf(style);
  QImage image{int(side), int(side), QImage::Format_ARGB32_Premultiplied};
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, side, side);
  gradient.setColorAt(0, QColor::fromRgba(c.from));
  gradient.setColorAt(1, QColor::fromRgba(c.to));
  const QPointF centre(side / 2, side / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawEllipse(centre, side / 2, side / 2);
  const QColor mark = QColor::fromRgba(c.mark);
  // A pen is centred on its path, so the radius is the ring's outer edge less half the pen. The
  // edge lies at 0.28 × 256 = 71.68 and the pen is 17.92 wide, so the path runs at 62.72 and the
  // inner edge at 53.76.
  const double ring = (0.28 - 0.035) * side;
  p.setPen(QPen(mark, 0.07 * side));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(centre, ring, ring);
  p.setPen(Qt::NoPen);
  p.setBrush(mark);
  p.drawEllipse(centre, 0.07 * side, 0.07 * side);
  // Painting has to end before the image is saved.
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

QByteArray icoFromPng(const QByteArray& png) {
  QByteArray out;
  out.reserve(22 + png.size());
  putLe16(out, 0);  // reserved
  putLe16(out, 1);  // icon file
  putLe16(out, 1);  // one image
  out.append(char(0));  // width 256
  out.append(char(0));  // height 256
  out.append(char(0));  // no palette
  out.append(char(0));
  putLe16(out, 1);   // colour planes
  putLe16(out, 32);  // bits per pixel
  putLe32(out, quint32(png.size()));
  // The picture's offset: 6 bytes of file header plus one 16-byte entry. A second image would
  // change it.
  putLe32(out, 22);
  out.append(png);
  return out;
}

}  // namespace pelk
