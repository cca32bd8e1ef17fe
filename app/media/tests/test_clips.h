#pragma once
// Short clips made by ffmpeg at test time.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelk::testing {

// Encodes the lavfi graph into an MP4 (H.264, optional AAC tone) and returns its bytes;
// fails the test when ffmpeg is missing or fails.
inline QByteArray makeClip(const QString& graph, double seconds, bool sound = false) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  EXPECT_FALSE(ffmpeg.isEmpty()) << "ffmpeg is needed to make the test clips (scripts/install-deps)";
  if (ffmpeg.isEmpty()) return {};
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("clip.mp4"));
  QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", graph};
  if (sound) args << QStringList{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"};
  args << QStringList{"-t", QString::number(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                      "-pix_fmt", "yuv420p", "-g", "10"};
  if (sound) args << QStringList{"-c:a", "aac", "-b:a", "32k"};
  args << QStringList{"-movflags", "+faststart", out};
  QProcess p;
  p.start(ffmpeg, args);
  p.waitForFinished(60000);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Left half red, right half blue, at w x h.
inline QString twoColours(int w, int h) {
  return QStringLiteral("color=c=0xff0000:s=%1x%2:r=25[a];color=c=0x0000ff:s=%1x%2:r=25[b];[a][b]hstack")
      .arg(w / 2)
      .arg(h);
}

}  // namespace pelk::testing
