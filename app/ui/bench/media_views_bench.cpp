// Attachment views: decoding a 12 MP JPEG for a 640 px tile, the backdrop of a full-window
// viewer (blurring what lies beneath it, and drawing it under a video frame), and software
// frames of a 640 x 360 tile and a 1280 x 720 viewer. Prints the median of each against its
// target.
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "chat/media_views/media_pieces.h"
#include "media/mpv_video_output.h"
#include "widgets/viewer_backdrop.h"

using namespace pelk;

namespace {

// Times image decoding, backdrop painting and video frames, and reports the median of each so that
// a single slow run does not decide the figure. main() draws one detailed picture and uses it
// twice: encoded as a JPEG for the decoder, and as the page beneath the backdrop. The video part
// needs ffmpeg to make a short clip, which a player then loops from memory at two sizes. median()
// sorts its own copy and needs at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A figure equal to its target still counts as ok. The verdict is only printed and does not affect
// the exit code.
void report(const char* what, double ms, double target) {
  std::printf("%-44s %8.2f ms  (target %.0f ms) %s\n", what, ms, target, ms <= target ? "ok" : "OVER");
}

// A page full of detail.
class Busy : public QWidget {
 public:
  Busy(QWidget* parent, const QImage& picture) : QWidget(parent), _picture(picture) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(rect(), _picture); }

 private:
  QImage _picture;
};

void backdropFigures(const QImage& picture) {
  QWidget window;
  window.resize(1920, 1080);
  (new Busy(&window, picture))->setGeometry(window.rect());
  // Created after the Busy page, so it is stacked above that sibling and the page lies beneath the
  // backdrop.
  auto* viewer = new QWidget(&window);
  viewer->setGeometry(window.rect());
  auto* backdrop = new ViewerBackdrop(viewer);
  window.show();
  QImage target(window.size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<double> opens, frames;
  for (int i = 0; i < 9; ++i) {
    // Called before the clock starts, in every round, so each first render follows a refresh. The
    // second render has none before it and is timed separately.
    backdrop->refresh();
    QElapsedTimer t;
    t.start();
    backdrop->render(&target);
    opens.push_back(double(t.nsecsElapsed()) / 1e6);
    t.restart();
    // The region is the frame centred in the window: (1920 - 1280) / 2 = 320 and (1080 - 720) / 2
    // = 180. The same offset keeps it in place on the target.
    backdrop->render(&target, QPoint(320, 180), QRegion(320, 180, 1280, 720));
    frames.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  report("blur beneath a 1920 x 1080 viewer", median(opens), 50);
  report("backdrop under a 1280 x 720 video frame", median(frames), 4);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A 4000 x 3000 photo with detail.
  QImage big(4000, 3000, QImage::Format_RGB32);
  for (int y = 0; y < big.height(); ++y) {
    // RGB32 stores four bytes per pixel, which is what allows a row to be written as QRgb.
    auto* line = reinterpret_cast<QRgb*>(big.scanLine(y));
    // The mask wraps each product into one byte: x = 40 gives 280 & 255 = 24. Red therefore jumps
    // back about every 37 pixels, which leaves many hard edges in the JPEG.
    for (int x = 0; x < big.width(); ++x) line[x] = qRgb((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255);
  }
  QByteArray jpeg;
  QBuffer buf(&jpeg);
  buf.open(QIODevice::WriteOnly);
  big.save(&buf, "JPEG", 90);
  std::vector<double> decode;
  for (int i = 0; i < 9; ++i) {
    QElapsedTimer t;
    t.start();
    const QImage img = decodePreviewNow(jpeg, 640, 1600);
    decode.push_back(double(t.nsecsElapsed()) / 1e6);
    // A null image has width 0, so a decode that yields nothing is noticed here too.
    if (img.width() != 640) std::printf("unexpected width %d\n", img.width());
  }
  report("decode 12 MP JPEG for a 640 px tile", median(decode), 50);
  backdropFigures(big);

  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) {
    std::printf("no ffmpeg: frame figures skipped\n");
    // The decoding and backdrop figures are already printed, so a machine without ffmpeg still
    // ends with success.
    return 0;
  }
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("clip.mp4"));
  QProcess p;
  p.start(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", "3", "-c:v",
                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out});
  p.waitForFinished(60000);
  QFile f(out);
  f.open(QIODevice::ReadOnly);
  const QByteArray clip = f.readAll();
  for (auto [w, h, target, label] : {std::tuple{640, 360, 4.0, "software frame of a 640 x 360 tile"},
                                     std::tuple{1280, 720, 16.0, "software frame of a 1280 x 720 viewer"}}) {
    auto options = MpvPlayer::videoOptions();
    // mpv's null audio output plays to no sound device.
    options[QStringLiteral("ao")] = QStringLiteral("null");
    MpvPlayer player(options);
    player.videoOutput()->setSize(QSize(w, h));
    // The clip lasts 3 seconds and the wait below may take 10, so it has to repeat.
    player.setLoop(true);
    player.openBytes(clip);
    // Start-up stays out of the samples: events are processed until three frames are counted or
    // ten seconds pass.
    QElapsedTimer wait;
    wait.start();
    while (player.videoOutput()->frames() < 3 && wait.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::vector<double> times;
    // Each sample is one direct renderNow() call, with no event processing in between; the median
    // of 31 is the sixteenth in order.
    for (int i = 0; i < 31; ++i) {
      QElapsedTimer t;
      t.start();
      player.videoOutput()->renderNow();
      times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    report(label, median(times), target);
  }
  return 0;
}
