// The libmpv player with video: software frames from a real clip, and what it refuses to open.
#include <QTcpServer>
#include <QTemporaryDir>

#include "media/media_reader.h"
#include "media/mpv_video_output.h"
#include "errors.h"
#include "media_crypto.h"
#include "run_task.h"
#include "test_clips.h"

namespace pelk {
namespace {

using testing::waitUntil;

QMap<QString, QString> videoNull() {
  auto o = MpvPlayer::videoOptions();
  o[QStringLiteral("ao")] = QStringLiteral("null");
  return o;
}

bool near(QRgb c, int r, int g, int b) {
  return std::abs(qRed(c) - r) < 40 && std::abs(qGreen(c) - g) < 40 && std::abs(qBlue(c) - b) < 40;
}

TEST(MpvPlayerVideo, FramesCarryTheClipsPixelsAtTheAskedSize) {
  const QByteArray clip = testing::makeClip(testing::twoColours(128, 72), 1.0);
  ASSERT_FALSE(clip.isEmpty());
  MpvPlayer player(videoNull());
  MpvVideoOutput* out = player.videoOutput();
  ASSERT_NE(out, nullptr);
  out->setSize(QSize(320, 180));
  player.setMuted(true);
  player.setLoop(true);
  player.openBytes(clip);
  ASSERT_TRUE(waitUntil([&] { return out->frames() >= 3; }, 10000));
  const QImage f = out->frame();
  EXPECT_EQ(f.size(), QSize(320, 180));
  EXPECT_TRUE(near(f.pixel(80, 90), 255, 0, 0)) << std::hex << f.pixel(80, 90);
  EXPECT_TRUE(near(f.pixel(240, 90), 0, 0, 255)) << std::hex << f.pixel(240, 90);
  // A square target keeps the picture's shape: bars above and below.
  out->setSize(QSize(200, 200));
  const QImage sq = out->renderNow();
  EXPECT_EQ(sq.size(), QSize(200, 200));
  EXPECT_TRUE(near(sq.pixel(100, 5), 0, 0, 0));
  EXPECT_TRUE(near(sq.pixel(50, 100), 255, 0, 0));
  // Looping: playback goes on past the clip's end.
  ASSERT_TRUE(waitUntil([&] { return player.positionMs() > 0; }, 5000));
  EXPECT_FALSE(player.ended());
}

// The viewer's path: the encrypted clip served by the loopback source, streamed by address.
TEST(MpvPlayerVideo, PlaysAnAddressOfTheProgressiveSource) {
  const QByteArray clip = testing::makeClip(testing::twoColours(128, 72), 1.0);
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray container = MediaCrypto::encrypt(clip, key);
  MediaRef ref;
  ref.id = QStringLiteral("0123456789abcdef0123456789abcdef");
  ref.key = key;
  ref.size = clip.size();
  ref.mime = QStringLiteral("video/mp4");
  auto reader = std::make_shared<EncryptedMediaReader>(
      ref, [container](qint64 a, qint64 b) -> QCoro::Task<QByteArray> { co_return container.mid(a, b - a + 1); },
      [] { return true; });
  auto source = testing::runTask(ProgressiveMediaSource::open(reader));
  MpvPlayer player(videoNull());
  testing::runTask(prepareStreamingPlayer(player));
  player.videoOutput()->setSize(QSize(128, 72));
  player.openAddress(source->url().toEncoded());
  ASSERT_TRUE(waitUntil([&] { return player.videoOutput()->frames() >= 1; }, 10000));
  EXPECT_TRUE(near(player.videoOutput()->frame().pixel(100, 36), 0, 0, 255));
  EXPECT_EQ(player.refused(), 0);
  source->close();
}

// Property changes go out without waiting for the player's core; an awaited one hears its
// failure, or the player's end.
TEST(MpvPlayerVideo, AnAwaitedPropertyEndsWithItsAnswer) {
  MpvPlayer player({{QStringLiteral("ao"), QStringLiteral("null")}});
  testing::runTask(player.setProperty(QStringLiteral("cache-on-disk"), QStringLiteral("no")));
  EXPECT_THROW(testing::runTask(player.setProperty(QStringLiteral("no-such-property"), QStringLiteral("1"))),
               StateError);
  auto closing = std::make_unique<MpvPlayer>(QMap<QString, QString>{{QStringLiteral("ao"), QStringLiteral("null")}});
  auto pending = testing::launch(closing->setProperty(QStringLiteral("volume"), QStringLiteral("50")));
  closing.reset();
  ASSERT_TRUE(pending->done);
  EXPECT_TRUE(pending->failedWith<StateError>());
}

TEST(MpvPlayerVideo, SoundPlayersHaveNoVideoOutput) {
  MpvPlayer player({{QStringLiteral("ao"), QStringLiteral("null")}});
  EXPECT_EQ(player.videoOutput(), nullptr);
}

// A payload that names other media: a loopback address and a local file. Neither is touched
// and playback stops.
TEST(MpvPlayerSafety, APlaylistOpensNothingItNames) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    ++connections;
    delete server.nextPendingConnection();
  });
  QTemporaryDir dir;
  const QString local = dir.filePath(QStringLiteral("local.mp4"));
  {
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(testing::makeClip(testing::twoColours(64, 36), 1.0));
  }
  const QByteArray url = "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + "/clip.mp4";
  const std::vector<std::pair<const char*, QByteArray>> payloads{
      {"m3u", "#EXTM3U\n#EXTINF:1,a\n" + url + "\n#EXTINF:1,b\n" + local.toUtf8() + "\n"},
      {"pls", "[playlist]\nFile1=" + url + "\nFile2=" + local.toUtf8() + "\nNumberOfEntries=2\n"},
      {"hls", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + url +
                  "\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& [kind, payload] : payloads) {
    SCOPED_TRACE(kind);
    MpvPlayer player(videoNull());
    player.videoOutput()->setSize(QSize(64, 36));
    bool failed = false;
    QObject::connect(&player, &MpvPlayer::failed, [&] { failed = true; });
    player.openBytes(payload);
    ASSERT_TRUE(waitUntil([&] { return failed; }, 10000));
    // A connection made before the failure would be waiting in the backlog by now.
    server.waitForNewConnection(0);
    EXPECT_EQ(connections + int(server.hasPendingConnections()), 0);
    EXPECT_EQ(player.videoOutput()->frames(), 0u);
    EXPECT_FALSE(player.playing());
  }
}

}  // namespace
}  // namespace pelk
