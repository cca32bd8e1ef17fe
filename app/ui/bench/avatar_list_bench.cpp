// The chat list of 1,000 chats where 50 peers have animated GIF avatars (96 px, 12 frames) over
// still pictures, and built-in frames, scrolled at 60 frames a second in a 1280 x 800 window on
// the offscreen platform: frame times (target: 99th percentile under 8 ms) and the resident
// memory against the same list without pictures (target: at most 20 MB more). Each list runs
// in a child process of its own; `avatar_list_bench plain|faces` runs one.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "chat_list_window.h"
#include "media/media_service.h"
#include "media/tests/test_gif.h"
#include "widgets/avatar.h"
#include "widgets/avatar_frames.h"

using namespace pelk;
using namespace pelk::test;

namespace {

constexpr int kChats = 1000, kAnimated = 50, kSide = 96, kFrames = 12;

double residentMb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
  }
  return 0;
}

QByteArray movingPicture(int seed) {
  std::vector<QImage> frames;
  for (int f = 0; f < kFrames; ++f) {
    QImage image(kSide, kSide, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((seed * 37 + f * 30) % 360, 160, 230));
    QPainter p(&image);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(kSide / 2 + 30 * std::cos(f * 2 * M_PI / kFrames), kSide / 2 + 30 * std::sin(f * 2 * M_PI / kFrames)),
                  14, 14);
    p.end();
    frames.push_back(image);
  }
  return pelk::testing::writeGif(frames, 8);
}

QByteArray stillPicture(int seed) {
  QImage image(kSide, kSide, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((seed * 37) % 360, 160, 230));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

int runList(bool faces) {
  testserver::TestServer server;
  testserver::registerChatRoutes(server);
  testserver::registerMediaRoutes(server);
  if (!server.start()) return 1;
  Profile profile;
  ChatClient a(profile);
  if (!signInAlice(a, server)) return 1;
  MediaService& media = a.withMedia();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const std::vector<AvatarFrameInfo>& frameKinds = avatarFrameTable();
  for (int i = 0; i < kChats; ++i) {
    UserPublic peer;
    peer.id = 50000 + i;
    peer.username = QStringLiteral("user%1").arg(i);
    peer.displayName = QStringLiteral("Собеседник %1").arg(i);
    // Every 20th peer: a moving avatar over a still one, and a built-in frame.
    if (faces && i % (kChats / kAnimated) == 0) {
      const int n = i / (kChats / kAnimated);
      peer.avatar = pelk::testing::runTask(media.uploadPublic(stillPicture(n)));
      peer.avatarAnim = pelk::testing::runTask(media.uploadPublic(movingPicture(n)));
      ProfileStyle style;
      style.frame = QString::fromLatin1(frameKinds[size_t(n) % frameKinds.size()].id);
      style.colors = {0xE53935};
      peer.style = style;
    }
    a.chats->onChat(directChat(i, peer, kChats - i, now));
  }

  auto window = std::make_unique<ChatListWindow>(a, &media);
  ElementList* list = window->list();
  if (list->count() != kChats) return 1;
  // One slow pass loads every still picture and lets the moving ones start.
  for (int y = 0; y <= list->maxScroll(); y += 400) {
    list->scrollTo(y);
    pelk::testing::spin(40);
  }
  list->scrollTo(0);
  pelk::testing::spin(200);

  // Frames 16.7 ms apart: the events of the gap (picture frames, slot changes) run between them.
  QElapsedTimer clock, pace;
  std::vector<double> frames;
  const int step = 24;
  pace.start();
  qint64 due = 0;
  const auto frame = [&](int y) {
    due += 16667;
    while (pace.nsecsElapsed() / 1000 < due) QApplication::processEvents(QEventLoop::AllEvents, 1);
    clock.start();
    list->scrollTo(y);
    QApplication::sendPostedEvents();
    list->repaint();
    frames.push_back(double(clock.nsecsElapsed()) / 1e6);
  };
  for (int y = 0; y <= list->maxScroll(); y += step) frame(y);
  for (int y = list->maxScroll(); y >= 0; y -= step) frame(y);
  const FrameStats f = frameStats(frames);
  std::printf("%s: %zu frames: median %.3f ms, p99 %.3f ms, worst %.3f ms; resident %.1f MB; avatars playing %d\n",
              faces ? "with 50 moving avatars and frames" : "plain", frames.size(), f.median, f.p99, f.worst,
              residentMb(), AvatarMotion::instance().taken());
  std::fflush(stdout);
  window.reset();
  pelk::testing::spin(20);
  a.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc > 1) {
    QApplication app(argc, argv);
    return runList(QByteArray(argv[1]) == "faces");
  }
  QCoreApplication app(argc, argv);
  QList<double> resident;
  for (const char* mode : {"plain", "faces"}) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode)});
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
      std::printf("the %s list failed\n", mode);
      return 1;
    }
    const QByteArray out = child.readAllStandardOutput();
    std::printf("%s", out.constData());
    const qsizetype at = out.indexOf("resident ");
    resident << (at < 0 ? 0 : out.mid(at + 9).split(' ').front().toDouble());
  }
  std::printf("resident memory above the plain list: %.1f MB (target: at most 20 MB)\n", resident[1] - resident[0]);
  return 0;
}
