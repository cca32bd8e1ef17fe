/*
 * Builds the call sounds as complete WAV files in memory. A sound is a list of segments, joined
 * with repeat, alternating and +, which wav() renders to samples behind a 44-byte header. Each
 * accessor keeps its result in a function-local static, so rendering happens on the first call and
 * later calls return the same bytes.
 */
#include "calls/tones.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelk {

namespace {

using Segments = std::vector<CallTones::Segment>;

Segments repeat(const Segments& part, int times) {
  Segments out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Segments operator+(Segments a, const Segments& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Segments alternating(int count, double seconds, double first, double second) {
  Segments out;
  for (int i = 0; i < count; ++i) out.emplace_back(i % 2 ? second : first, seconds);
  return out;
}

void put32(QByteArray& b, int at, quint32 v) { qToLittleEndian(v, b.data() + at); }
void put16(QByteArray& b, int at, quint16 v) { qToLittleEndian(v, b.data() + at); }

}  // namespace

QByteArray CallTones::wav(const std::vector<Segment>& segments, double volume) {
  std::vector<qint16> samples;
  for (const auto& [f, d] : segments) {
    // Rounded to whole samples: 0.025 s is 551.25, so 551 samples.
    const qint64 n = qint64(std::round(d * kRate));
    if (f == 0) {
      samples.insert(samples.end(), size_t(n), 0);
      continue;
    }
    for (qint64 j = 0; j < n; ++j) {
      const double t = double(j) / kRate;
      // A 12 ms linear fade at both ends, so that joins between segments don't click, since the
      // sine restarts at phase zero in each one. At t = 0.003 the factor is 0.25. A segment
      // shorter than 24 ms never reaches full volume.
      const double e = std::min(1.0, std::min(t, d - t) / 0.012);
      const double v = std::round(std::sin(2 * std::numbers::pi * f * t) * volume * e * 32767);
      // A volume above 1 would overflow qint16; the clamp flattens the peaks instead.
      samples.push_back(qint16(std::clamp(v, -32767.0, 32767.0)));
    }
  }
  const int dataSize = int(samples.size()) * 2;
  // The buffer starts uninitialized, so the writes below must cover all 44 header bytes as well as
  // the samples.
  QByteArray out(44 + dataSize, Qt::Uninitialized);
  std::memcpy(out.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 + dataSize - 8.
  put32(out, 4, quint32(36 + dataSize));
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(out, 16, 16);
  put16(out, 20, 1);
  put16(out, 22, 1);
  put32(out, 24, kRate);
  put32(out, 28, kRate * 2);
  put16(out, 32, 2);
  put16(out, 34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(out, 40, quint32(dataSize));
  for (size_t i = 0; i < samples.size(); ++i) qToLittleEndian(samples[i], out.data() + 44 + 2 * i);
  return out;
}

// The closing silence is part of the file, so looping it keeps the rhythm: 1 s of tone in every 5
// s.
const QByteArray& CallTones::ringback() {
  static const QByteArray b = wav({{425, 1.0}, {0, 4.0}});
  return b;
}
const QByteArray& CallTones::busy() {
  static const QByteArray b = wav(repeat({{425, 0.35}, {0, 0.35}}, 3));
  return b;
}
const QByteArray& CallTones::incoming() {
  static const QByteArray b =
      wav(repeat({{659.25, 0.16}, {783.99, 0.16}, {987.77, 0.22}, {0, 0.18}}, 2) + Segments{{0, 1.6}});
  return b;
}
// Sixteen 25 ms pieces make a 0.4 s warble; with its 0.2 s gap, played twice, and the 1.8 s tail,
// one pass lasts 3 s.
const QByteArray& CallTones::classic() {
  static const QByteArray b =
      wav(repeat(alternating(16, 0.025, 440, 480) + Segments{{0, 0.2}}, 2) + Segments{{0, 1.8}});
  return b;
}
const QByteArray& CallTones::soft() {
  static const QByteArray b = wav({{523.25, 0.24}, {659.25, 0.24}, {783.99, 0.24}, {1046.5, 0.4}, {0, 1.6}}, 0.28);
  return b;
}
const QByteArray& CallTones::digital() {
  static const QByteArray b = wav(repeat({{1200, 0.08}, {0, 0.06}}, 4) + Segments{{0, 1.2}}, 0.3);
  return b;
}
const QByteArray& CallTones::message() {
  static const QByteArray b = wav({{880, 0.07}, {0, 0.03}, {1318.5, 0.11}}, 0.22);
  return b;
}
const QByteArray& CallTones::click() {
  static const QByteArray b = wav({{2093, 0.03}}, 0.25);
  return b;
}
const QByteArray& CallTones::bell() {
  static const QByteArray b = wav({{1046.5, 0.06}, {1318.51, 0.06}, {1567.98, 0.16}}, 0.2);
  return b;
}
const QByteArray& CallTones::drop() {
  static const QByteArray b = wav({{1568, 0.05}, {1174.66, 0.09}}, 0.22);
  return b;
}
const QByteArray& CallTones::siren() {
  static const QByteArray b = wav(alternating(10, 0.55, 700, 1100), 1.0);
  return b;
}

}  // namespace pelk
