#pragma once
// What a recorded note holds, as an independent decoder (the ffmpeg program) hears it.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelk::testing {

constexpr int kCheckRate = 16000;

// The audio of a file's bytes as mono samples at kCheckRate; empty when it does not decode.
inline QVector<float> decodeSound(const QByteArray& bytes) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) return {};
  QTemporaryDir dir;
  const QString in = dir.filePath(QStringLiteral("note"));
  QFile f(in);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
  f.close();
  QProcess p;
  p.start(ffmpeg, {"-v", "error", "-i", in, "-f", "f32le", "-ac", "1", "-ar", QString::number(kCheckRate), "-"});
  p.waitForFinished(60000);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  const QByteArray raw = p.readAllStandardOutput();
  QVector<float> samples(raw.size() / qsizetype(sizeof(float)));
  std::memcpy(samples.data(), raw.constData(), size_t(samples.size()) * sizeof(float));
  return samples;
}

inline double secondsOf(const QVector<float>& samples) { return double(samples.size()) / kCheckRate; }

// The share of the energy of samples [from, to) s that lies at hz (Goertzel), 0..1, and their
// root mean square.
struct ToneCheck {
  double share = 0;
  double rms = 0;
};
inline ToneCheck toneIn(const QVector<float>& samples, double from, double to, double hz) {
  const qsizetype a = std::clamp<qsizetype>(qsizetype(from * kCheckRate), 0, samples.size());
  const qsizetype b = std::clamp<qsizetype>(qsizetype(to * kCheckRate), a, samples.size());
  const qsizetype n = b - a;
  if (n == 0) return {};
  const double w = 2 * M_PI * hz / kCheckRate;
  double s1 = 0, s2 = 0, energy = 0;
  for (qsizetype i = a; i < b; ++i) {
    const double s0 = samples[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(samples[i]) * samples[i];
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // A pure tone of this frequency puts energy × n / 2 into the bin.
  return {energy > 0 ? std::min(1.0, power / (energy * double(n) / 2)) : 0.0, std::sqrt(energy / double(n))};
}

}  // namespace pelk::testing
