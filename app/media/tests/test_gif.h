#pragma once
// Animated GIFs written at test time.
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <vector>

namespace pelk::testing {

// A looping GIF of the frames (all of the first one's size) in a 6 x 6 x 6 colour cube, each
// shown for `delayCs` hundredths of a second; its codes are written without compression (a
// clear code every 250 pixels keeps them at 9 bits).
inline QByteArray writeGif(const std::vector<QImage>& frames, int delayCs) {
  const int w = frames.front().width(), h = frames.front().height();
  QByteArray out("GIF89a");
  const auto u16 = [&out](int v) {
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
  };
  u16(w);
  u16(h);
  out.append(char(0xF7));  // a global table of 256 colours
  out.append('\0');
  out.append('\0');
  for (int i = 0; i < 256; ++i) {
    const int c = std::min(i, 215);
    out.append(char(c / 36 * 51));
    out.append(char(c / 6 % 6 * 51));
    out.append(char(c % 6 * 51));
  }
  out.append(QByteArray::fromHex("21FF0B4E45545343415045322E300301000000"));
  for (const QImage& frame : frames) {
    out.append(QByteArray::fromHex("21F904"));
    out.append('\0');
    u16(delayCs);
    out.append('\0');
    out.append('\0');
    out.append(',');
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    out.append('\0');
    out.append(char(8));
    QByteArray data;
    quint32 bits = 0;
    int count = 0;
    const auto code = [&](int c) {
      bits |= quint32(c) << count;
      count += 9;
      while (count >= 8) {
        data.append(char(bits & 0xFF));
        bits >>= 8;
        count -= 8;
      }
    };
    code(256);
    int run = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const QRgb p = frame.pixel(x, y);
        code(qRed(p) / 51 * 36 + qGreen(p) / 51 * 6 + qBlue(p) / 51);
        if (++run == 250) {
          code(256);
          run = 0;
        }
      }
    }
    code(257);
    if (count > 0) data.append(char(bits & 0xFF));
    for (qsizetype at = 0; at < data.size(); at += 255) {
      const QByteArray block = data.mid(at, 255);
      out.append(char(block.size()));
      out.append(block);
    }
    out.append('\0');
  }
  out.append(';');
  return out;
}

}  // namespace pelk::testing
