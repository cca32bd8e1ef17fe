/*
 * Tests how a video session copies its source into a temp folder, has it probed and transcoded,
 * and hands the bytes back. Many tests use a scripted channel and a fake clock, so replies are
 * fixed and waiting takes no real time; others run the real channel on a clip made by the ffmpeg
 * command. On either channel a job is started under an id, polled until done and then forgotten.
 * Channels are declared ahead of the sessions that use them, so they are destroyed later.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clock.h"
#include "media/video_compress.h"
#include "platform/video_channel.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Moves a fake clock forward on every turn of the event loop while a task runs.
class ClockPump {
 public:
  // Holds the clock by reference, so the clock must outlive the pump. The connection belongs to
  // the timer and ends with the pump; after that the fake clock stands still.
  ClockPump(FakeClock& clock, qint64 stepMs) {
    QObject::connect(&_timer, &QTimer::timeout, [&clock, stepMs] { clock.advance(stepMs); });
    // A zero interval fires once per pass of the event loop: with a step of 10, a wait of 100 ms
    // on the fake clock ends after about ten passes.
    _timer.start(0);
  }

 private:
  QTimer _timer;
};

// The "pelk/video" channel as a script: records every call; a task is done after
// `pollsUntilDone` polls, or two polls after it was cancelled.
class ScriptedVideoChannel : public NativeChannel {
 public:
  QStringList methods;
  QList<QVariantMap> args;
  int pollsUntilDone = 3;
  QVariantMap probeReply{{"width", 1920}, {"height", 1080}, {"seconds", 10.0}, {"thumb", QByteArray("jpg")}};
  QVariantMap outputProbeReply;  // empty: like probeReply
  qint64 outputBytes = 100;
  QString compressError;
  // Poll n carries entry n - 1, and polls past the end carry no progress. The 1.5 is out of range
  // so that a test can see it clamped.
  QList<double> progressSteps{0.2, 1.5};

  // Answers without ever suspending, so the referenced arguments stay valid to the end. "start"
  // only stores the task; the output file is written in the poll that reports it done. "forget" is
  // recorded but erases nothing.
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& a) override {
    methods << method;
    args << a;
    const QString id = a.value("id").toString();
    if (method == "start") {
      _tasks[id] = a;
      co_return QVariant();
    }
    if (method == "cancel") _cancelledAt[id] = _polls.value(id);
    if (method != "poll") co_return QVariant();
    const int n = ++_polls[id];
    const QVariantMap task = _tasks.value(id);
    const bool cancelled = _cancelledAt.contains(id);
    // Cancelled after poll 2, a task still answers "not done" at poll 3 and ends at poll 4,
    // whatever `pollsUntilDone` says. The delay shows whether the session keeps polling until the
    // task has really ended.
    if (cancelled ? n < _cancelledAt[id] + 2 : n < pollsUntilDone) {
      QVariantMap r{{"done", false}};
      if (n - 1 < progressSteps.size()) r["progress"] = progressSteps[n - 1];
      co_return r;
    }
    if (cancelled) co_return QVariantMap{{"done", true}, {"error", "cancelled"}};
    if (task["task"] == "probe") {
      // The session probes its source and later the transcoded file; only the file name tells the
      // two apart here.
      const bool output = task["input"].toString().endsWith("compressed.mp4");
      QVariantMap r = output && !outputProbeReply.isEmpty() ? outputProbeReply : probeReply;
      r["done"] = true;
      co_return r;
    }
    // Returns before the file is written, so a failed transcode leaves no output from the script.
    if (!compressError.isEmpty()) co_return QVariantMap{{"done", true}, {"error", compressError}};
    QFile f(task["output"].toString());
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(outputBytes, 'v'));
    co_return QVariantMap{{"done", true}, {"progress", 1.0}};
  }

  int count(const QString& method) const { return int(methods.count(method)); }

 private:
  QHash<QString, QVariantMap> _tasks;
  QHash<QString, int> _polls;
  QHash<QString, int> _cancelledAt;
};

VideoInfo info(int w, int h) { return VideoInfo{w, h, 1.0, std::nullopt}; }

// Turns a StateError into its text, so tests can compare messages. Other exceptions pass through
// and fail the test; if nothing is thrown, the marker text shows up in the mismatch.
template <typename F>
QString stateErrorOf(F&& f) {
  try {
    f();
  } catch (const StateError& e) {
    return e.message();
  }
  return QStringLiteral("(no state error)");
}

}  // namespace

TEST(VideoQuality, DimensionsTable) {
  struct Case {
    VideoQuality q;
    int w, h, wantW, wantH;
  };
  // Expected sizes keep the shape, never grow and are rounded down to even numbers, while original
  // is left alone. For small, 1920x1080 scales by 480/1080 to 853.3 x 480, hence 852; 4000x500
  // scales by 854/4000 to 854 x 106.75, hence 106. Portrait input gets the same limits turned
  // round.
  const Case cases[] = {
      {VideoQuality::balanced, 1920, 1080, 1280, 720},
      {VideoQuality::small, 1920, 1080, 852, 480},
      {VideoQuality::high, 1920, 1080, 1920, 1080},
      {VideoQuality::high, 640, 360, 640, 360},
      {VideoQuality::balanced, 1080, 1920, 720, 1280},
      {VideoQuality::small, 3, 3, 2, 2},
      {VideoQuality::small, 641, 361, 640, 360},
      {VideoQuality::original, 1921, 1081, 1921, 1081},
      {VideoQuality::small, 4000, 500, 854, 106},  // the long side binds
  };
  for (const auto& c : cases) {
    const QSize got = dimensions(c.q, info(c.w, c.h));
    EXPECT_EQ(got, QSize(c.wantW, c.wantH)) << c.w << "x" << c.h << " at " << int(c.q);
  }
}

TEST(VideoQuality, PresetsInOrder) {
  const auto all = allVideoQualities();
  ASSERT_EQ(all.size(), 4);
  EXPECT_EQ(preset(all[0]).label, QString("480p · меньше размер"));
  EXPECT_EQ(preset(all[1]).bitrate, 1'600'000);
  EXPECT_EQ(preset(all[2]).longSide, 1920);
  EXPECT_EQ(preset(all[3]).label, QString("Оригинал · без сжатия"));
}

TEST(VideoQuality, InfoFromMapRefusesUnusableReplies) {
  // Missing or tiny sizes and missing, zero or non-finite durations must be refused. NaN needs a
  // row of its own: a comparison such as `seconds <= 0` is false for it, so a plain range check
  // can let it through.
  const QVariantMap bad[] = {
      {{"height", 100}, {"seconds", 1.0}},
      {{"width", 1}, {"height", 100}, {"seconds", 1.0}},
      {{"width", 100}, {"height", 100}, {"seconds", 0.0}},
      {{"width", 100}, {"height", 100}, {"seconds", std::nan("")}},
      {{"width", 100}, {"height", 100}, {"seconds", INFINITY}},
      {{"width", 100}, {"height", 100}},
  };
  for (const auto& m : bad) {
    EXPECT_EQ(stateErrorOf([&] { VideoInfo::fromMap(m); }), QString("Не удалось прочитать видео"));
  }
  const auto ok = VideoInfo::fromMap({{"width", 20}, {"height", 10}, {"seconds", 2.5}, {"thumb", QByteArray("t")}});
  EXPECT_EQ(ok.width, 20);
  EXPECT_EQ(ok.height, 10);
  EXPECT_DOUBLE_EQ(ok.seconds, 2.5);
  EXPECT_EQ(ok.thumbnail, QByteArray("t"));
  // A null thumbnail is no error and just leaves the field empty. The duration is an int here,
  // which must be accepted too.
  EXPECT_FALSE(VideoInfo::fromMap({{"width", 20}, {"height", 10}, {"seconds", 1}, {"thumb", QVariant()}}).thumbnail);
}

TEST(VideoCompression, SourceNameTable) {
  // The extension is what follows the last dot, lowercased, and is kept only up to eight letters
  // or digits: "abcdefgh" passes, "abcdefghi" does not. In "dir.d/clip" that text is "d/clip",
  // whose slash rules it out, so no path separator gets into the name.
  const std::pair<const char*, const char*> cases[] = {
      {"clip.MP4", "source.mp4"},       {"clip", "source.video"},          {"a.abcdefghi", "source.video"},
      {"a.abcdefgh", "source.abcdefgh"}, {"movie.tar.gz", "source.gz"},    {"x.m-v", "source.video"},
      {"dir.d/clip", "source.video"},   {"", "source.video"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(VideoCompression::sourceName(name), QString(want)) << name;
}

class VideoSession : public ::testing::Test {
 protected:
  // A temp folder of this test's own, so folders that parallel suites make don't count.
  QTemporaryDir tempRoot;
  // Read while the fixture is constructed, before SetUp replaces the variable. An unset and an
  // empty TMPDIR look the same here, and TearDown unsets it for both.
  QByteArray savedTmp = qgetenv("TMPDIR");
  void SetUp() override { qputenv("TMPDIR", tempRoot.path().toLocal8Bit()); }
  void TearDown() override {
    if (savedTmp.isEmpty()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTmp);
    }
  }
  FakeClock clock;
  ScopedClock scoped{clock};
  ScriptedVideoChannel channel;
  QByteArray source = QByteArray(1000, 's');

  std::unique_ptr<VideoCompression> open(VideoCancellation c = {}) {
    ClockPump pump(clock, 10);
    return runTask(VideoCompression::open(source, "Clip.MOV", "video/quicktime", c, &channel));
  }
  PreparedVideo compress(VideoCompression& s, VideoQuality q, VideoCancellation c = {},
                         QList<double>* progress = nullptr) {
    ClockPump pump(clock, 10);
    return runTask(s.compress(q, c, [progress](double p) {
      if (progress) progress->append(p);
    }));
  }
  void close(VideoCompression& s) {
    ClockPump pump(clock, 10);
    runTask(s.close());
  }
};

TEST_F(VideoSession, OpenProbesTheCopyAndCloseRemovesTheFolder) {
  auto s = open();
  EXPECT_EQ(s->info().width, 1920);
  EXPECT_EQ(s->info().thumbnail, QByteArray("jpg"));
  EXPECT_TRUE(QFileInfo(s->folder()).fileName().startsWith("pelk-video-"));
  const QString copy = QDir(s->folder()).filePath("source.mov");
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), source);
  // One start, the three polls of the default script, then forget: the task is dropped from the
  // channel once its result is in.
  EXPECT_EQ(channel.methods, QStringList({"start", "poll", "poll", "poll", "forget"}));
  EXPECT_EQ(channel.args[0].value("task"), "probe");
  EXPECT_EQ(channel.args[0].value("input"), copy);
  // The id: microseconds of the clock, "-", a growing sequence number.
  const QStringList id = channel.args[0].value("id").toString().split('-');
  ASSERT_EQ(id.size(), 2);
  EXPECT_EQ(id[0].toLongLong() % 1000, 0);
  const QString folder = s->folder();
  close(*s);
  EXPECT_FALSE(QDir(folder).exists());
}

TEST_F(VideoSession, OpenWithABadProbeFailsAndRemovesTheFolder) {
  channel.probeReply = {{"width", 0}, {"height", 0}, {"seconds", 3.0}};
  // A failed open returns no session to ask for its path, so the folder listings before and after
  // are compared instead.
  const QStringList before = QDir(QDir::tempPath()).entryList({"pelk-video-*"}, QDir::Dirs);
  EXPECT_EQ(stateErrorOf([&] { open(); }), QString("Не удалось прочитать видео"));
  EXPECT_EQ(QDir(QDir::tempPath()).entryList({"pelk-video-*"}, QDir::Dirs), before);
}

TEST_F(VideoSession, OriginalGivesTheSourceAtOnce) {
  auto s = open();
  channel.methods.clear();
  const auto v = compress(*s, VideoQuality::original);
  EXPECT_EQ(v.bytes, source);
  EXPECT_EQ(v.mime, QString("video/quicktime"));
  EXPECT_FALSE(v.transcoded);
  EXPECT_TRUE(channel.methods.isEmpty());
  close(*s);
}

TEST_F(VideoSession, CompressSendsThePresetAndReportsClampedProgress) {
  channel.outputProbeReply = {{"width", 852}, {"height", 480}, {"seconds", 9.6}};
  auto s = open();
  channel.methods.clear();
  channel.args.clear();
  QList<double> progress;
  const auto v = compress(*s, VideoQuality::small, {}, &progress);
  const QVariantMap task = channel.args[0];
  EXPECT_EQ(task.value("task"), "compress");
  EXPECT_EQ(task.value("width").toInt(), 852);
  EXPECT_EQ(task.value("height").toInt(), 480);
  EXPECT_EQ(task.value("bitrate").toLongLong(), 700000);
  EXPECT_EQ(task.value("output"), QDir(s->folder()).filePath("compressed.mp4"));
  // The scripted 1.5 arrives as 0.99, and 1.0 is kept for the end. The probe of the output also
  // gets 0.2 and 1.5 from the script, so the list shows too that its progress is not passed on.
  EXPECT_EQ(progress, QList<double>({0.2, 0.99, 1.0}));
  EXPECT_TRUE(v.transcoded);
  EXPECT_EQ(v.mime, QString("video/mp4"));
  EXPECT_EQ(v.bytes, QByteArray(100, 'v'));
  EXPECT_EQ(v.info.width, 852);
  EXPECT_FALSE(QFile::exists(QDir(s->folder()).filePath("compressed.mp4")));
  EXPECT_EQ(channel.count("forget"), 2);  // the transcode and the probe of its output
  close(*s);
}

TEST_F(VideoSession, ALargerResultIsDroppedForTheSource) {
  channel.outputBytes = 1000;  // not smaller than the source
  auto s = open();
  const auto v = compress(*s, VideoQuality::balanced);
  EXPECT_FALSE(v.transcoded);
  EXPECT_EQ(v.bytes, source);
  EXPECT_EQ(v.info.width, 1920);
  EXPECT_FALSE(QFile::exists(QDir(s->folder()).filePath("compressed.mp4")));
  close(*s);
}

TEST_F(VideoSession, FailuresOfTheResult) {
  struct Case {
    qint64 outputBytes;
    double outputSeconds;
    QString error;
    const char* want;
  };
  // Each row breaks one thing: an empty file, a result that ends 1.1 s short of the 10 s source
  // (9.6 s is accepted in the test above), and an error from the channel, whose text must reach
  // the caller unchanged.
  const Case cases[] = {
      {0, 10.0, {}, "Получилось пустое видео"},
      {100, 8.9, {}, "Подготовка видео оборвалась раньше конца"},
      {100, 10.0, "Нет кодека для сжатия видео", "Нет кодека для сжатия видео"},
  };
  for (const auto& c : cases) {
    channel.outputBytes = c.outputBytes;
    channel.outputProbeReply = {{"width", 852}, {"height", 480}, {"seconds", c.outputSeconds}};
    channel.compressError = c.error;
    auto s = open();
    channel.methods.clear();
    EXPECT_EQ(stateErrorOf([&] { compress(*s, VideoQuality::small); }), QString(c.want));
    EXPECT_FALSE(QFile::exists(QDir(s->folder()).filePath("compressed.mp4")));
    EXPECT_EQ(channel.methods.last(), "forget");
    // The session is free again after a failure.
    EXPECT_FALSE(compress(*s, VideoQuality::original).transcoded);
    close(*s);
  }
}

TEST_F(VideoSession, CancelSendsCancelOnceKeepsPollingThenForgets) {
  channel.pollsUntilDone = 1000;
  auto s = open();
  channel.methods.clear();
  VideoCancellation cancel;
  int reports = 0;
  ClockPump pump(clock, 10);
  EXPECT_THROW(runTask(s->compress(VideoQuality::small, cancel,
                                   [&](double) {
                                     // Polls 1 and 2 carry 0.2 and 1.5, so the second report
                                     // cancels right after poll 2. The script then needs polls 3
                                     // and 4 to end the task, which gives the sequence expected
                                     // below.
                                     if (++reports == 2) cancel.cancel();
                                   })),
               VideoCancelled);
  EXPECT_EQ(channel.methods,
            QStringList({"start", "poll", "poll", "cancel", "poll", "poll", "forget"}));
  close(*s);
}

TEST_F(VideoSession, OneCompressionAtATimeAndNoneAfterClose) {
  channel.pollsUntilDone = 1000;
  auto s = open();
  VideoCancellation first;
  bool firstCancelled = false;
  // The coroutine reaches its captures through this lambda object, so the lambda has a name and
  // lives until the compression has ended; with a temporary one the captures would dangle.
  auto running = [&]() -> QCoro::Task<void> {
    try {
      co_await s->compress(VideoQuality::small, first);
    } catch (const VideoCancelled&) {
      firstCancelled = true;
    }
  };
  pelk::spawn(running(), "test");
  EXPECT_EQ(stateErrorOf([&] { compress(*s, VideoQuality::high); }), QString("Подготовка видео уже идёт"));
  const QString folder = s->folder();
  close(*s);  // cancels the running one and waits for it
  EXPECT_TRUE(firstCancelled);
  EXPECT_FALSE(QDir(folder).exists());
  EXPECT_EQ(channel.count("cancel"), 1);
  // A closed session gives the same refusal as a busy one, even for original, which needs no
  // channel.
  EXPECT_EQ(stateErrorOf([&] { compress(*s, VideoQuality::original); }), QString("Подготовка видео уже идёт"));
}

TEST_F(VideoSession, CancelledBeforeOpeningEndsWithoutATask) {
  VideoCancellation c;
  c.cancel();
  EXPECT_THROW(open(c), VideoCancelled);
  EXPECT_EQ(channel.count("start"), 0);
}

// ---- the FFmpeg layer, on real files ----

class RealVideo : public ::testing::Test {
 protected:
  // Makes the clip once for the whole suite. If ffmpeg is absent or fails, `_source` stays null,
  // and that alone is what SetUp checks.
  static void SetUpTestSuite() {
    _dir = new QTemporaryDir;
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    if (ffmpeg.isEmpty()) return;
    // 10 s of 960 × 540 at 5 frames a second, intra-only, with a tone: large for its length.
    const QString path = _dir->filePath("source.mov");
    QProcess p;
    // Motion JPEG and uncompressed sound keep the source bigger than its H.264 and AAC version.
    // Otherwise the session would hand back the source and `transcoded` would be false.
    p.start(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=960x540:rate=5:duration=10", "-f",
                     "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "mjpeg", "-q:v",
                     "3", "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le", path});
    if (p.waitForFinished(60000) && p.exitCode() == 0) {
      QFile f(path);
      if (f.open(QIODevice::ReadOnly)) _source = new QByteArray(f.readAll());
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null `_source` does nothing, so this also works after a failed setup. The
    // pointers are reset so that a repeated suite starts afresh.
    delete _source;
    delete _dir;
    _source = nullptr;
    _dir = nullptr;
  }
  void SetUp() override {
    if (!_source) GTEST_SKIP() << "no ffmpeg command here to make the test video";
  }

  static inline QTemporaryDir* _dir = nullptr;
  static inline QByteArray* _source = nullptr;
};

// Passes every call on to the real channel and records the methods.
class SpyChannel : public NativeChannel {
 public:
  explicit SpyChannel(NativeChannel& inner) : _inner(inner) {}
  QStringList methods;
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override {
    methods << method;
    co_return co_await _inner.invoke(method, args);
  }

 private:
  NativeChannel& _inner;
};

TEST_F(RealVideo, ProbeAndCompressToThePresetSize) {
  VideoChannel channel;
  auto s = runTask(VideoCompression::open(*_source, "clip.mov", "video/quicktime", {}, &channel));
  EXPECT_EQ(s->info().width, 960);
  EXPECT_EQ(s->info().height, 540);
  EXPECT_NEAR(s->info().seconds, 10.0, 0.2);
  ASSERT_TRUE(s->info().thumbnail);
  EXPECT_TRUE(s->info().thumbnail->startsWith("\xFF\xD8\xFF"));

  QList<double> progress;
  const auto v = runTask(s->compress(VideoQuality::small, {}, [&](double p) { progress << p; }));
  ASSERT_TRUE(v.transcoded);
  EXPECT_EQ(v.mime, QString("video/mp4"));
  EXPECT_LT(v.bytes.size(), _source->size());
  EXPECT_EQ(v.info.width, 852);
  EXPECT_EQ(v.info.height, 480);
  ASSERT_FALSE(progress.isEmpty());
  EXPECT_EQ(progress.last(), 1.0);
  // Each report but the last stays at or below 0.99, so a caller can take 1.0 to mean finished.
  for (int i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 0.99);
  EXPECT_EQ(channel.taskCount(), 0);

  // FFmpeg reads the result back: H.264 at the preset size with AAC sound, 10 s long.
  const QString out = _dir->filePath("result.mp4");
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(v.bytes);
  f.close();
  AVFormatContext* ic = nullptr;
  ASSERT_EQ(avformat_open_input(&ic, QFile::encodeName(out).constData(), nullptr, nullptr), 0);
  // Reads some packets to fill in stream details that the header may lack; the codec checks below
  // rely on them.
  ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
  EXPECT_STREQ(ic->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2");
  const int vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  ASSERT_GE(vi, 0);
  ASSERT_GE(ai, 0);
  EXPECT_EQ(ic->streams[vi]->codecpar->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(ic->streams[vi]->codecpar->width, 852);
  EXPECT_EQ(ic->streams[vi]->codecpar->height, 480);
  EXPECT_EQ(ic->streams[ai]->codecpar->codec_id, AV_CODEC_ID_AAC);
  // FFmpeg counts the duration in units of 1/AV_TIME_BASE s, so 10,000,000 is 10 s.
  EXPECT_NEAR(ic->duration / double(AV_TIME_BASE), 10.0, 0.5);
  avformat_close_input(&ic);
  runTask(s->close());
}

TEST_F(RealVideo, CancelStopsTheTranscodeAndForgetsIt) {
  VideoChannel real;
  SpyChannel channel(real);
  auto s = runTask(VideoCompression::open(*_source, "clip.mov", "video/quicktime", {}, &channel));
  channel.methods.clear();
  VideoCancellation cancel;
  // The callback cancels at each report, yet the channel must see a single "cancel".
  EXPECT_THROW(runTask(s->compress(VideoQuality::small, cancel, [&](double) { cancel.cancel(); })), VideoCancelled);
  EXPECT_EQ(channel.methods.count("cancel"), 1);
  EXPECT_EQ(channel.methods.first(), "start");
  EXPECT_EQ(channel.methods.last(), "forget");
  EXPECT_EQ(real.taskCount(), 0);
  EXPECT_FALSE(QFile::exists(QDir(s->folder()).filePath("compressed.mp4")));
  runTask(s->close());
}

TEST(VideoChannelLayer, AnswersErrorsAndRefusesPlaylists) {
  QTemporaryDir dir;
  VideoChannel channel;
  // Bad arguments and unknown tasks are channel failures.
  EXPECT_THROW(runTask(channel.invoke("start", {{"id", "1"}, {"task", "probe"}})), ChannelError);
  EXPECT_THROW(runTask(channel.invoke("start", {{"id", "1"}, {"task", "paint"}, {"input", "x"}})), ChannelError);
  EXPECT_THROW(runTask(channel.invoke("poll", {{"id", "nope"}})), ChannelError);
  EXPECT_THROW(runTask(channel.invoke("resize", {})), ChannelMissing);

  // A playlist dressed as a video must not pull other files in.
  QFile secret(dir.filePath("secret.txt"));
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write("secret");
  secret.close();
  const QString fake = dir.filePath("playlist.mp4");
  QFile f(fake);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n" + QFile::encodeName(secret.fileName()) +
          "\n#EXT-X-ENDLIST\n");
  f.close();
  const QStringList inputs = {fake, dir.filePath("missing.mp4"), secret.fileName()};
  for (const QString& input : inputs) {
    const QString id = "probe-" + QFileInfo(input).fileName();
    runTask(channel.invoke("start", {{"id", id}, {"task", "probe"}, {"input", input}}));
    // "start" succeeds even for a file that can't be opened; the failure arrives as an error in
    // the reply once the task is done.
    ASSERT_TRUE(pelk::testing::waitUntil(
        [&] { return runTask(channel.invoke("poll", {{"id", id}})).toMap().value("done").toBool(); }));
    // Polls once more after "done": the reply must stay available until "forget".
    const QVariantMap reply = runTask(channel.invoke("poll", {{"id", id}})).toMap();
    EXPECT_EQ(reply.value("error").toString(), QString("Не удалось открыть видео")) << input.toStdString();
    runTask(channel.invoke("forget", {{"id", id}}));
  }
  EXPECT_EQ(channel.taskCount(), 0);
}
