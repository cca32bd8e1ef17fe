// The heavy stacks are modules beside the program, opened the first time a feature needs
// them. A missing module fails only its feature, with the text that feature fails with.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <cstring>
#include <elf.h>

#include "calls/rtc/gst_stack.h"
#include "media/capture_devices_qt.h"
#include "host/host_install_io.h"
#include "host/ssh_client.h"
#include "media/qr_scanner.h"
#include "media/voice_playback.h"
#include "modules.h"
#include "p2p/gst_data_channel.h"
#include "platform/video_channel.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;
using testing::waitUntil;

// The error a task ends with.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
  auto run = testing::launch(std::move(task));
  EXPECT_TRUE(waitUntil([&] { return run->done; }, 30000));
  return run->errorText();
}

// The video channel's answer once its task is done.
QVariantMap videoTask(const QString& input) {
  VideoChannel channel;
  const QString id = QStringLiteral("probe-1");
  runTask(channel.invoke(QStringLiteral("start"), {{QStringLiteral("id"), id}, {QStringLiteral("task"), QStringLiteral("probe")},
                                                   {QStringLiteral("input"), input}}));
  QVariantMap reply;
  waitUntil([&] {
    reply = runTask(channel.invoke(QStringLiteral("poll"), {{QStringLiteral("id"), id}})).toMap();
    return reply.value(QStringLiteral("done")).toBool();
  }, 30000);
  return reply;
}

class MissingModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(empty.isValid());
    qputenv("PELK_MODULE_DIR", empty.path().toLocal8Bit());
  }
  void TearDown() override { qunsetenv("PELK_MODULE_DIR"); }

  QTemporaryDir empty;
};

TEST_F(MissingModulesTest, ThePlayerDoesNotStart) {
  try {
    MpvPlayer player;
    FAIL() << "a player without its module";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Плеер не запускается"));
  }
}

TEST_F(MissingModulesTest, VideoWorkFails) {
  QFile clip(empty.filePath(QStringLiteral("clip.mp4")));
  ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
  clip.write(QByteArray(4096, 'v'));
  clip.close();
  const QVariantMap reply = videoTask(clip.fileName());
  EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QStringLiteral("Не удалось обработать видео"));
}

TEST_F(MissingModulesTest, AVoiceNoteDoesNotStart) {
  MicRecorder mic;
  EXPECT_FALSE(runTask(mic.isEncoderSupported(AudioCodec::aacLc)));
  EXPECT_EQ(failureOf(mic.start({}, empty.filePath(QStringLiteral("note.m4a")))), QStringLiteral("нет модуля pelk_ffmpeg"));
  EXPECT_EQ(QDir(empty.path()).entryList(QDir::Files), QStringList());
}

TEST_F(MissingModulesTest, CallsFailToConnectAndCapture) {
  auto stack = rtc::openGstStack();
  EXPECT_EQ(failureOf(stack->createPeerConnection(Json::object())), QStringLiteral("GStreamer: нет модуля pelk_gst"));
  EXPECT_EQ(failureOf(stack->getUserMedia(Json{{"audio", true}})),
            QStringLiteral("NotReadableError: could not start: нет модуля pelk_gst"));
  EXPECT_EQ(failureOf(stack->getDisplayMedia(Json{{"video", true}})),
            QStringLiteral("NotReadableError: could not start: нет модуля pelk_gst"));
  EXPECT_TRUE(runTask(stack->devices()).empty());
  EXPECT_FALSE(stack->canShareScreen());
  // The call engine's own objects still work: a local stream and the renderers.
  auto stream = stack->createLocalStream(QStringLiteral("local"));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->tracks().empty());
  auto renderer = stack->createRenderer();
  ASSERT_TRUE(renderer);
  renderer->setSource(stream);
  EXPECT_TRUE(dynamic_cast<rtc::GstRenderer&>(*renderer).frame().isNull());
}

TEST_F(MissingModulesTest, DirectDataChannelsFail) {
  EXPECT_EQ(failureOf(openGstDcStack()->createPeer(Json::array())), QStringLiteral("GStreamer: нет модуля pelk_gst"));
}

TEST_F(MissingModulesTest, QrScanningFailsAndNoCodeIsWritten) {
  QImage picture(64, 64, QImage::Format_RGB32);
  picture.fill(Qt::white);
  const QString path = empty.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(picture.save(path));
  for (bool camera : {false, true}) {
    SCOPED_TRACE(camera ? "camera" : "picture");
    std::unique_ptr<QrScanner> scanner;
    if (camera) {
      scanner = std::make_unique<CameraQrScanner>();
    } else {
      scanner = std::make_unique<PictureQrScanner>(path);
    }
    QList<QrScanError> failed;
    QObject::connect(scanner.get(), &QrScanner::failed, [&](const QrScanError& e) { failed << e; });
    scanner->start();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.first().code, QStringLiteral("ReaderMissing"));
    EXPECT_EQ(failed.first().message, QStringLiteral("нет модуля pelk_qr"));
  }
  EXPECT_TRUE(encodeQrCode(QStringLiteral("https://pelk.example/u/alice")).isNull());
  EXPECT_TRUE(decodeQrCodes(picture).isEmpty());
}

TEST_F(MissingModulesTest, TheInstallerCannotConnect) {
  auto client = makeLibsshClient();
  auto run = testing::launch(client->connect(QStringLiteral("127.0.0.1"), 22, QStringLiteral("root"),
                                             [] { return QStringLiteral("secret"); }, {}));
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  const auto error = run->errorAs<SshError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SshError::Kind::other);
  EXPECT_EQ(hostInstallFailure(*error, QStringLiteral("secret")), QStringLiteral("Не удалось подключиться по SSH: нет модуля pelk_ssh"));
}

// The build's own modules open from the build tree, as the program opens them beside itself.
TEST(ModulesTest, EveryModuleOfTheBuildOpens) {
  const std::pair<const char*, const char*> entries[] = {{"pelk_mpv", "pelk_mpv_api"},
                                                         {"pelk_ffmpeg", "pelk_video_work"},
                                                         {"pelk_qr", "pelk_qr_codec"},
                                                         {"pelk_gst", "pelk_gst_call_stack"},
                                                         {"pelk_gst", "pelk_gst_dc_stack"},
                                                         {"pelk_ssh", "pelk_ssh_client"}};
  for (const auto& [name, symbol] : entries) {
    QString error;
    EXPECT_TRUE(modules::resolve(QString::fromLatin1(name), symbol, &error)) << name << " " << error.toStdString();
  }
  // A module asked for a function it lacks.
  QString error;
  EXPECT_FALSE(modules::resolve(QStringLiteral("pelk_qr"), "pelk_nothing", &error));
  EXPECT_EQ(error, QStringLiteral("модуль pelk_qr без pelk_nothing"));
}

// The bytes of an ELF file that are loaded into memory when it runs (its allocated sections):
// what the running program can name, debug information left aside.
QByteArray loadedBytes(const QByteArray& elf) {
  Elf64_Ehdr header{};
  if (elf.size() < qsizetype(sizeof header)) return {};
  std::memcpy(&header, elf.constData(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return {};
  QByteArray out;
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    const qsizetype at = qsizetype(header.e_shoff) + qsizetype(i) * header.e_shentsize;
    if (at + qsizetype(sizeof section) > elf.size()) return {};
    std::memcpy(&section, elf.constData() + at, sizeof section);
    if (!(section.sh_flags & SHF_ALLOC) || section.sh_type == SHT_NOBITS) continue;
    if (qsizetype(section.sh_offset + section.sh_size) > elf.size()) return {};
    out += elf.mid(qsizetype(section.sh_offset), qsizetype(section.sh_size));
  }
  return out;
}

// The program looks for its modules beside itself (or where PELK_MODULE_DIR says) and carries
// no folder of the build it was made in, in either encoding of its texts.
TEST(ModulesTest, TheProgramNamesNoBuildFolder) {
  QFile program(QStringLiteral(PELK_PROGRAM));
  ASSERT_TRUE(program.open(QIODevice::ReadOnly));
  const QByteArray loaded = loadedBytes(program.readAll());
  ASSERT_GT(loaded.size(), 1 << 20);
  const QString build = QStringLiteral(PELK_BUILD_DIR);
  const QByteArray utf16(reinterpret_cast<const char*>(build.utf16()), build.size() * 2);
  EXPECT_FALSE(loaded.contains(build.toUtf8()));
  EXPECT_FALSE(loaded.contains(utf16));
  // The suites, by contrast, are told the build's module folder.
  EXPECT_TRUE(modules::folders().contains(build + QStringLiteral("/app")));
}

TEST(ModulesTest, FeaturesWorkThroughTheirModules) {
  // A code written and read back through the QR module.
  const QImage code = encodeQrCode(QStringLiteral("https://pelk.example/u/alice"));
  ASSERT_FALSE(code.isNull());
  QImage framed(code.width() * 8 + 64, code.height() * 8 + 64, QImage::Format_RGB32);
  framed.fill(Qt::white);
  QPainter(&framed).drawImage(QPoint(32, 32), code.scaled(code.width() * 8, code.height() * 8));
  const auto codes = decodeQrCodes(framed);
  ASSERT_EQ(codes.size(), 1);
  EXPECT_EQ(codes.first().text, QStringLiteral("https://pelk.example/u/alice"));
  // A player starts on the playback module.
  MpvPlayer player;
  EXPECT_EQ(player.backend(), QStringLiteral("mpv"));
  // The SSH module's client reaches the network: a closed port is a socket failure.
  auto client = makeLibsshClient();
  auto run = testing::launch(client->connect(QStringLiteral("127.0.0.1"), 1, QStringLiteral("root"),
                                             [] { return QStringLiteral("secret"); }, {}));
  ASSERT_TRUE(waitUntil([&] { return run->done; }, 30000));
  const auto error = run->errorAs<SshError>();
  ASSERT_TRUE(error);
  EXPECT_NE(error->kind(), SshError::Kind::other) << error->message().toStdString();
}

}  // namespace
}  // namespace pelk
