/*
 * Checks sound diagnosis, voice notes and round video clips, first against scripted devices and
 * then against real ones. The scripted microphone, camera and audio channel take their behaviour
 * from fields a test sets, and note what the recorders ask of them. A fake clock drives level
 * reports, time limits and stated lengths, so those tests move time themselves and can check
 * limits to the millisecond. The tests at the end use real time and hardware or a sound server,
 * and most of them skip where the machine does not suit. Throughout, a recording that ends, fails
 * or is cancelled must leave no file behind.
 */
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "clock.h"
#include "log.h"
#include "media/capture_devices_qt.h"
#include "media/round_recorder.h"
#include "media/voice_recorder.h"
#include "loop_watch.h"
#include "run_task.h"
#include "sound_check.h"
#include "sound_server.h"
#include "test_files.h"
#include "media/tests/test_clips.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// The "pelk/audio" channel as a script.
class FakeAudioChannel : public NativeChannel {
 public:
  // The mode picks the outcome of a call: the reply, one of two exceptions, or an hour's sleep
  // that stands for a probe that never answers.
  enum Mode { answer, missing, broken, hang } mode = answer;
  // The default reply passes the microphone check, so a test changes just the entry it is about.
  QVariantMap reply{{"service", "running"}, {"output", "ok"}, {"mic", "ok"}};
  QVariantMap lastArgs;
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override {
    // Stored ahead of the failures, so the arguments can be read after a call that throws or
    // hangs.
    lastArgs = args;
    if (mode == missing) throw ChannelMissing("pelk/audio");
    if (mode == broken) throw ChannelError("io", "обрыв");
    if (mode == hang) co_await sleepFor(3'600'000);
    co_return QVariant(reply);
  }
};

using pelk::testing::writeFile;

// A microphone that records what it is told into the file it is given.
class FakeMic : public AudioRecorderDevice {
 public:
  bool permission = true;
  bool aac = true;
  bool hangStart = false;
  // When false, start returns normally but isRecording answers false, like a device that accepts
  // the call and then does nothing.
  bool recordingAfterStart = true;
  bool writesFile = true;
  QString startError;
  // Readings are taken from the front, one per call. Once the list is empty the device reports
  // -160, which the recorder turns into level 0.
  QList<double> dbfs;
  AudioRecordConfig config;
  QString path;
  int cancels = 0;
  int disposes = 0;

  QCoro::Task<bool> hasPermission() override { co_return permission; }
  QCoro::Task<bool> isEncoderSupported(AudioCodec codec) override { co_return codec == AudioCodec::aacLc ? aac : true; }
  QCoro::Task<void> start(AudioRecordConfig c, QString p) override {
    // Kept before the hang and the error, so a test can see what was asked even of a start that
    // does not succeed.
    config = c;
    path = p;
    if (hangStart) co_await sleepFor(3'600'000);
    if (!startError.isEmpty()) throw StateError(startError);
    _recording = recordingAfterStart;
  }
  QCoro::Task<bool> isRecording() override { co_return _recording; }
  double amplitudeDbfs() override { return dbfs.isEmpty() ? -160.0 : dbfs.takeFirst(); }
  // The file is written here and not in start. A test that needs a file during recording has to
  // write it to path itself. An empty path means that nothing was recorded.
  QCoro::Task<QString> stop() override {
    _recording = false;
    if (!writesFile) co_return QString();
    writeFile(path, "voice-bytes");
    co_return QString(path);
  }
  QCoro::Task<void> cancel() override {
    ++cancels;
    _recording = false;
    co_return;
  }
  QCoro::Task<void> dispose() override {
    ++disposes;
    co_return;
  }

 private:
  bool _recording = false;
};

// The clock is declared before the object that installs it, so it is destroyed after it. The audio
// channel belongs to the fixture and outlives the recorders a test body creates, whose guards
// point to it.
class RecorderTest : public ::testing::Test {
 protected:
  FakeClock clock;
  ScopedClock scoped{clock};
  QTemporaryDir root;
  FakeAudioChannel audio;

  QString tempDir() const { return QDir(root.path()).filePath("temp"); }
  // A directory that does not exist lists as empty, so this also holds for a recorder that failed
  // before creating it.
  QStringList tempFiles() const { return QDir(tempDir()).entryList(QDir::Files); }

  // Runs a task while moving the fake clock by step until it ends.
  template <typename T>
  T drive(QCoro::Task<T> task, qint64 stepMs = 10) {
    // A timer of 0 ms fires on each turn of the event loop, so the fake time moves while the task
    // waits. With a step of 100, a limit of 5 s passes after about 50 turns without real waiting.
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { clock.advance(stepMs); });
    pump.start(0);
    return runTask(std::move(task));
  }
};

// Other exception types pass through and fail the test. A call that throws nothing gives a marker
// text that matches none of the expected messages.
template <typename F>
QString recorderErrorOf(F&& f) {
  try {
    f();
  } catch (const RecorderException& e) {
    return e.message();
  }
  return QStringLiteral("(no recorder error)");
}

}  // namespace

// ---- the audio check ----

TEST(AudioCheck, MicrophoneVerdictTable) {
  struct Case {
    const char* service;
    const char* output;
    const char* mic;
    bool hung;
    bool ok;
    const char* text;  // nullptr: none
  };
  // The rows also fix which fault is named. A hung probe wins over three good answers, and a
  // stopped service wins over a good microphone. An output of "service" reads like a stopped
  // service, while an unknown service or no output at all does not block recording. A microphone
  // answer without a text of its own is quoted in the message.
  const Case cases[] = {
      {"running", "ok", "ok", false, true, nullptr},
      {"unknown", "none", "ok", false, true, nullptr},
      {"running", "ok", "ok", true, false,
       "Звук Windows не отвечает — похоже, зависла служба «Windows Audio». Подождите пару минут или "
       "перезагрузите компьютер"},
      {"stopped", "ok", "ok", false, false,
       "Звук Windows не работает: остановилась служба «Windows Audio». Windows перезапустит её сама через "
       "пару минут — тогда попробуйте снова"},
      {"running", "service", "ok", false, false,
       "Звук Windows не работает: остановилась служба «Windows Audio». Windows перезапустит её сама через "
       "пару минут — тогда попробуйте снова"},
      {"running", "ok", "none", false, false, "Микрофон не найден — подключите его"},
      {"running", "ok", "busy", false, false, "Микрофон занят другой программой"},
      {"running", "ok", "denied", false, false,
       "Windows не пускает Pelk к микрофону — разрешите в «Параметры → Конфиденциальность и защита → "
       "Микрофон»"},
      {"running", "ok", "0x88890004", false, false, "Микрофон не открывается (ошибка Windows 0x88890004)"},
  };
  for (const auto& c : cases) {
    const AudioCheck check{c.service, c.output, c.mic, c.hung};
    EXPECT_EQ(check.micOk(), c.ok) << c.service << " " << c.output << " " << c.mic;
    EXPECT_EQ(check.micText(), c.text ? std::optional<QString>(QString(c.text)) : std::nullopt) << c.mic;
  }
}

// The guard answers in each mode of the channel. A missing or broken channel counts as a usable
// microphone, so a failed diagnosis does not stop a recording; a probe that hangs does.
TEST_F(RecorderTest, AudioGuardNeverFails) {
  AudioGuard guard(&audio);
  audio.reply = {{"service", "running"}, {"output", "ok"}, {"mic", "busy"}};
  auto check = runTask(guard.check(QString("mic-2")));
  EXPECT_EQ(check.mic, QString("busy"));
  EXPECT_EQ(audio.lastArgs.value("mic"), "mic-2");

  audio.mode = FakeAudioChannel::missing;
  EXPECT_TRUE(runTask(guard.check()).micOk());

  QStringList log;
  // The sink writes to a local list by reference, so it is taken out again before the list goes
  // away.
  setLogSink([&](const QString& line) { log << line; });
  audio.mode = FakeAudioChannel::broken;
  EXPECT_TRUE(runTask(guard.check()).micOk());
  setLogSink({});
  EXPECT_EQ(log, QStringList({"проверка звука: обрыв"}));

  // A probe that does not answer within 5 s reads as a hung sound service.
  audio.mode = FakeAudioChannel::hang;
  // The clock has to be moved here, as the guard gives up by time. Steps of 100 ms reach the limit
  // quickly.
  check = drive(guard.check(), 100);
  EXPECT_TRUE(check.hung);
  EXPECT_EQ(check.mic, QString("hung"));
  EXPECT_FALSE(check.micOk());
  EXPECT_GE(clock.nowMs() - 1'700'000'000'000, 5000);
}

// ---- the voice recorder ----

TEST(VoiceWave, LevelsFromDbfs) {
  // The scale is linear from -50 to 0 dBFS and clamped at both ends: -25 gives 25 / 50 = 0.5 and
  // -10 gives 40 / 50 = 0.8.
  const std::pair<double, double> cases[] = {{-50, 0}, {-80, 0}, {0, 1}, {6, 1}, {-25, 0.5}, {-10, 0.8}};
  for (const auto& [dbfs, level] : cases) EXPECT_DOUBLE_EQ(VoiceRecorder::levelOfDbfs(dbfs), level) << dbfs;
  // NaN needs a check of its own, since comparisons with it are false and a plain clamp would let
  // it through.
  EXPECT_EQ(VoiceRecorder::levelOfDbfs(std::nan("")), 0.0);
}

// A wave has 48 bars with values from 0 to 31, whatever the number of levels. Three levels are
// stretched over 16 bars each, and 0.5 gives 15.5, rounded to 16. No levels give a flat wave, and
// a negative level counts as 0.
TEST(VoiceWave, WaveTable) {
  auto bars = [](std::initializer_list<std::pair<int, int>> runs) {  // (count, value) runs
    QByteArray out;
    for (auto [n, v] : runs) out += QByteArray(n, char(v));
    return out;
  };
  struct Case {
    QList<double> levels;
    QByteArray want;
  };
  QList<double> ramp;
  for (int i = 0; i < 96; ++i) ramp << i / 95.0;
  QByteArray rampWant;
  // Bar i covers levels 2i and 2i + 1, and the second is larger on a rising ramp. Bar 0 is 31 /
  // 95, rounded to 0, and bar 47 is 31 * 95 / 95 = 31.
  for (int i = 0; i < 48; ++i) rampWant += char(std::lround(31 * (2 * i + 1) / 95.0));
  const Case cases[] = {
      {{}, bars({{48, 0}})},
      {{0.0, 1.0, 0.5}, bars({{16, 0}, {16, 31}, {16, 16}})},
      {{VoiceRecorder::levelOfDbfs(-25)}, bars({{48, 16}})},
      {{-0.5, 0.0}, bars({{48, 0}})},
      {ramp, rampWant},  // two levels a bar, the larger wins
  };
  for (const auto& c : cases) {
    const QByteArray w = VoiceRecorder::wave(c.levels);
    ASSERT_EQ(w.size(), 48);
    EXPECT_EQ(w, c.want) << c.levels.size() << " levels";
  }
}

TEST_F(RecorderTest, VoiceRecordsWithLevelsAndTiming) {
  auto mic = std::make_unique<FakeMic>();
  // The recorder takes over the pointer below, but the object itself does not move, so this
  // reference stays valid as long as the recorder lives.
  FakeMic& m = *mic;
  m.dbfs = {-50, -25, 0, -10};
  VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
  QList<double> seen;
  QObject::connect(&rec, &VoiceRecorder::levelChanged, [&](double l) { seen << l; });
  runTask(rec.start());

  EXPECT_EQ(rec.mime(), QString("audio/mp4"));
  // The name carries the start time. The comparison works because the fake clock has not moved
  // since start.
  EXPECT_EQ(QFileInfo(m.path).fileName(), "pelk_voice_" + QString::number(clock.nowMs()) + ".m4a");
  EXPECT_EQ(QFileInfo(m.path).absolutePath(), QFileInfo(tempDir()).absoluteFilePath());
  // In Qt's permission flags these two hex digits are the rights of the group and of others.
  EXPECT_EQ(int(QFileInfo(tempDir()).permissions() & 0x0077), 0);  // closed to others
  EXPECT_EQ(m.config.codec, AudioCodec::aacLc);
  EXPECT_EQ(m.config.sampleRate, 44100);
  EXPECT_EQ(m.config.bitRate, 48000);
  EXPECT_EQ(m.config.channels, 1);
  EXPECT_FALSE(m.config.autoGain || m.config.echoCancel || m.config.noiseSuppress);

  // A level is reported every 60 ms: none at 59, the first at 60, four by 240. At 1500 ms there
  // are 1500 / 60 = 25, those after the fourth being silence.
  clock.advance(59);
  EXPECT_TRUE(seen.isEmpty());
  clock.advance(1);
  EXPECT_EQ(seen, QList<double>({0.0}));
  clock.advance(180);
  EXPECT_EQ(seen, QList<double>({0.0, 0.5, 1.0, 0.8}));
  EXPECT_DOUBLE_EQ(rec.level(), 0.8);
  clock.advance(1260);
  EXPECT_EQ(rec.elapsed().count(), 1500);
  EXPECT_EQ(seen.size(), 25);

  const auto recording = runTask(rec.stop());
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->bytes, QByteArray("voice-bytes"));
  EXPECT_EQ(recording->mime, QString("audio/mp4"));
  EXPECT_DOUBLE_EQ(recording->seconds, 1.5);
  // The 25 levels are spread over 48 bars. Bar 1 spans levels 0.52 to 1.04 and so touches the
  // first two, and bar 3 spans 1.56 to 2.08 and touches the second and third. The larger one sets
  // the bar.
  EXPECT_EQ(recording->wave, VoiceRecorder::wave(seen));
  EXPECT_EQ(recording->wave.at(0), 0);   // level 0 alone
  EXPECT_EQ(recording->wave.at(1), 16);  // levels 0 and 0.5
  EXPECT_EQ(recording->wave.at(3), 31);  // levels 0.5 and 1
  EXPECT_TRUE(tempFiles().isEmpty());
  // This is time enough for ten more reports if the timer were still running.
  clock.advance(600);
  EXPECT_EQ(seen.size(), 25);  // the level reports end with stop
  runTask(rec.dispose());
  EXPECT_EQ(m.disposes, 1);
}

// The fake refuses AAC and accepts other codecs. The choice must show in the type, the file
// suffix, the codec and the sample rate together, since a mismatch would label the note wrongly.
TEST_F(RecorderTest, VoiceFallsBackToOpus) {
  auto mic = std::make_unique<FakeMic>();
  FakeMic& m = *mic;
  m.aac = false;
  VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
  runTask(rec.start());
  EXPECT_EQ(rec.mime(), QString("audio/ogg"));
  EXPECT_TRUE(m.path.endsWith(".ogg"));
  EXPECT_EQ(m.config.codec, AudioCodec::opus);
  EXPECT_EQ(m.config.sampleRate, 48000);
  EXPECT_EQ(m.config.bitRate, 48000);
  const auto recording = runTask(rec.stop());
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->mime, QString("audio/ogg"));
  EXPECT_EQ(recording->wave, QByteArray(48, '\0'));  // no level report at all
}

// Each case breaks one thing and must end in a RecorderException with its own text for the user,
// with no file left in the temp directory.
TEST_F(RecorderTest, VoiceStartFailures) {
  struct Case {
    std::function<void(FakeMic&, FakeAudioChannel&)> setUp;
    const char* want;
  };
  const Case cases[] = {
      {[](FakeMic&, FakeAudioChannel& a) { a.reply["mic"] = "busy"; }, "Микрофон занят другой программой"},
      {[](FakeMic&, FakeAudioChannel& a) { a.reply["mic"] = "none"; }, "Микрофон не найден — подключите его"},
      {[](FakeMic& m, FakeAudioChannel&) { m.permission = false; },
       "Нет доступа к микрофону — разрешите его в настройках"},
      {[](FakeMic& m, FakeAudioChannel&) { m.hangStart = true; },
       "Микрофон не отвечает. Проверьте, не занят ли он другой программой, и попробуйте ещё раз"},
      {[](FakeMic& m, FakeAudioChannel&) { m.recordingAfterStart = false; },
       "Микрофон не включился — запись не пошла. Попробуйте ещё раз"},
  };
  for (const auto& c : cases) {
    FakeAudioChannel channel;
    auto mic = std::make_unique<FakeMic>();
    // The setup has to run before the microphone is moved into the recorder. The channel is
    // declared first because the guard keeps a pointer to it.
    c.setUp(*mic, channel);
    VoiceRecorder rec(std::move(mic), AudioGuard(&channel), root.path());
    // The clock runs for all cases, although just the hung start needs it to reach its time limit.
    EXPECT_EQ(recorderErrorOf([&] { drive(rec.start(), 100); }), QString(c.want));
    EXPECT_TRUE(tempFiles().isEmpty()) << c.want;
  }
}

// An error raised by the device keeps its type and text. The recorder must not turn it into a
// RecorderException, and the first handler below reports it if that happens.
TEST_F(RecorderTest, VoiceStartFailureOfTheDevicePassesUnchanged) {
  auto mic = std::make_unique<FakeMic>();
  mic->startError = "устройство занято";
  VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
  try {
    runTask(rec.start());
    FAIL() << "start succeeded";
  } catch (const RecorderException&) {
    FAIL() << "wrapped";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QString("устройство занято"));
  }
  EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(RecorderTest, VoiceHungStartWaitsTenSeconds) {
  auto mic = std::make_unique<FakeMic>();
  mic->hangStart = true;
  VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
  bool failed = false;
  // The closure has a name so that it outlives the coroutine's waits: the body reaches rec and
  // failed through it after each resumption.
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await rec.start();
    } catch (const RecorderException&) {
      failed = true;
    }
  };
  spawn(run(), "test");
  // Pending work runs first, so that the start is already waiting on the device when the clock
  // moves.
  pelk::testing::spin(0);
  // One millisecond short of the limit nothing may have failed; the next one completes 10 s and
  // must end the start.
  clock.advance(9999);
  EXPECT_FALSE(failed);
  clock.advance(1);
  EXPECT_TRUE(failed);
}

TEST_F(RecorderTest, VoiceStopAndCancelEdges) {
  {  // no file written: nothing to answer
    auto mic = std::make_unique<FakeMic>();
    mic->writesFile = false;
    VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
    runTask(rec.start());
    // The empty path from the device becomes an empty optional, not a recording with no bytes.
    EXPECT_FALSE(runTask(rec.stop()));
    EXPECT_TRUE(tempFiles().isEmpty());
  }
  {  // cancelling a recorder never started deletes nothing and does not fail
    auto mic = std::make_unique<FakeMic>();
    FakeMic& m = *mic;
    VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
    runTask(rec.cancel());
    // The device is told to cancel even though no recording was started.
    EXPECT_EQ(m.cancels, 1);
  }
  {  // cancelling a running recording deletes its file
    auto mic = std::make_unique<FakeMic>();
    FakeMic& m = *mic;
    VoiceRecorder rec(std::move(mic), AudioGuard(&audio), root.path());
    runTask(rec.start());
    // The fake writes nothing before stop, and its cancel deletes nothing. The file is therefore
    // put here by hand, and its removal must be the recorder's own work.
    writeFile(m.path, "partial");
    runTask(rec.cancel());
    EXPECT_FALSE(QFile::exists(m.path));
    EXPECT_TRUE(tempFiles().isEmpty());
  }
}

// ---- the round-video recorder ----

namespace {

// The script is shared by reference between a test and its fake cameras. The test sets the
// behaviour, also between calls, and reads back the camera created, the switches made and the
// number of disposals. It must outlive the recorder.
struct CameraScript {
  QList<CameraDescription> cameras;
  std::optional<CameraError> initError;
  std::optional<CameraError> switchError;
  bool pictureFails = false;
  // Empty means that the camera states no type, and the file's suffix decides.
  QString reportedMime;
  QString extension = "mp4";
  // A negative value means that the file's length is unknown, and the recorder's own clock is
  // used.
  double fileSeconds = -1;
  QString dir;
  CameraDescription created;
  QList<CameraDescription> switches;
  int disposes = 0;
};

class FakeCamera : public CameraController {
 public:
  FakeCamera(CameraScript& s, CameraDescription d) : _s(s), _d(std::move(d)) {}
  QCoro::Task<void> initialize() override {
    // Thrown before the flag is set, so a camera that failed to open does not pass as initialized.
    if (_s.initError) throw *_s.initError;
    _init = true;
    co_return;
  }
  bool isInitialized() const override { return _init; }
  bool isRecording() const override { return _recording; }
  CameraDescription description() const override { return _d; }
  QCoro::Task<void> setDescription(CameraDescription d) override {
    // Thrown before anything is stored, so after a failed switch the description still names the
    // old camera.
    if (_s.switchError) throw *_s.switchError;
    _s.switches << d;
    _d = d;
    co_return;
  }
  QCoro::Task<void> startVideoRecording() override {
    _recording = true;
    co_return;
  }
  QCoro::Task<RecordedVideo> stopVideoRecording() override {
    // The clip appears at stop, in the directory of the script, and the recorder has to read and
    // delete it. The suffix comes from the script so that type detection can be tested.
    _recording = false;
    const QString path = QDir(_s.dir).filePath("clip." + _s.extension);
    writeFile(path, "video-bytes");
    co_return RecordedVideo{path, _s.reportedMime, _s.fileSeconds};
  }
  QCoro::Task<QString> takePicture() override {
    if (_s.pictureFails) throw CameraError("CaptureFailed", "");
    const QString path = QDir(_s.dir).filePath("still.png");
    // The still is twice as wide as high, so the thumbnail's expected size of 48 x 24 shows that
    // the shape is kept.
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.save(path, "PNG");
    co_return path;
  }
  QCoro::Task<void> dispose() override {
    ++_s.disposes;
    co_return;
  }

 private:
  CameraScript& _s;
  CameraDescription _d;
  bool _init = false;
  bool _recording = false;
};

class FakeCameras : public CameraBackend {
 public:
  explicit FakeCameras(CameraScript& s) : _s(s) {}
  QCoro::Task<QList<CameraDescription>> availableCameras() override { co_return QList<CameraDescription>(_s.cameras); }
  std::unique_ptr<CameraController> create(const CameraDescription& c, ResolutionPreset preset, bool audio) override {
    // The two expectations hold for each camera a test opens: medium resolution, with sound.
    EXPECT_EQ(preset, ResolutionPreset::medium);
    EXPECT_TRUE(audio);
    _s.created = c;
    return std::make_unique<FakeCamera>(_s, c);
  }

 private:
  CameraScript& _s;
};

const CameraDescription kFront1{"f1", "Front 1", LensDirection::front};
const CameraDescription kFront2{"f2", "Front 2", LensDirection::front};
const CameraDescription kRear{"r", "Rear", LensDirection::back};
const CameraDescription kUsb{"u", "USB", LensDirection::external};

}  // namespace

// The clips and stills go into the fixture's temporary directory itself, not its temp
// subdirectory, so these tests list root.path() directly.
class CircleTest : public RecorderTest {
 protected:
  CameraScript script;
  void SetUp() override { script.dir = root.path(); }
  std::unique_ptr<CircleRecorder> make() {
    return std::make_unique<CircleRecorder>(std::make_unique<FakeCameras>(script), AudioGuard(&audio));
  }
};

// The front camera is last in the list and must still be picked. A start before init is refused,
// and a second stop gives an empty result without an error.
TEST_F(CircleTest, InitPicksTheFrontCameraAndRecords) {
  script.cameras = {kUsb, kRear, kFront1};
  auto rec = make();
  EXPECT_FALSE(rec->ready());
  EXPECT_EQ(recorderErrorOf([&] { runTask(rec->start()); }), QString("Камера не готова"));
  runTask(rec->init());
  EXPECT_EQ(script.created, kFront1);
  EXPECT_TRUE(rec->ready());
  EXPECT_TRUE(rec->canFlip());
  runTask(rec->start());
  EXPECT_FALSE(rec->canFlip());  // not while recording
  clock.advance(2250);
  EXPECT_EQ(rec->elapsed().count(), 2250);
  const auto clip = runTask(rec->stop());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->bytes, QByteArray("video-bytes"));
  EXPECT_EQ(clip->mime, QString("video/mp4"));
  // No file length is scripted, so the 2250 ms of the fake clock are the stated length.
  EXPECT_DOUBLE_EQ(clip->seconds, 2.25);
  ASSERT_TRUE(clip->thumbnail);
  const QImage thumb = QImage::fromData(*clip->thumbnail, "JPEG");
  EXPECT_EQ(thumb.size(), QSize(48, 24));
  EXPECT_EQ(QDir(root.path()).entryList(QDir::Files), QStringList());  // clip and still deleted
  EXPECT_FALSE(runTask(rec->stop()));  // nothing is being recorded any more
  runTask(rec->dispose());
  EXPECT_EQ(script.disposes, 1);
  EXPECT_EQ(rec->controller(), nullptr);
}

// The checks cover the microphone, an empty camera list and a camera that does not open. The
// message quotes the camera's description, or its code when the description is empty.
TEST_F(CircleTest, InitFailures) {
  struct Case {
    std::function<void(CameraScript&, FakeAudioChannel&)> setUp;
    const char* want;
  };
  const Case cases[] = {
      {[](CameraScript&, FakeAudioChannel& a) { a.reply["mic"] = "denied"; },
       "Windows не пускает Pelk к микрофону — разрешите в «Параметры → Конфиденциальность и защита → Микрофон»"},
      {[](CameraScript& s, FakeAudioChannel&) { s.cameras.clear(); }, "Камера не найдена"},
      {[](CameraScript& s, FakeAudioChannel&) { s.initError = CameraError("CameraAccessDenied", "занята"); },
       "Камера недоступна: занята"},
      {[](CameraScript& s, FakeAudioChannel&) { s.initError = CameraError("CameraAccessDenied", ""); },
       "Камера недоступна: CameraAccessDenied"},
  };
  for (const auto& c : cases) {
    CameraScript s;
    s.dir = root.path();
    // A working camera is the starting point, set before the case runs so that a case can take it
    // away.
    s.cameras = {kRear};
    FakeAudioChannel channel;
    c.setUp(s, channel);
    CircleRecorder rec(std::make_unique<FakeCameras>(s), AudioGuard(&channel));
    EXPECT_EQ(recorderErrorOf([&] { runTask(rec.init()); }), QString(c.want));
    EXPECT_FALSE(rec.ready());
  }
}

TEST_F(CircleTest, FlipTable) {
  struct Case {
    QList<CameraDescription> cameras;
    CameraDescription from;
    CameraDescription want;
  };
  // The target is the first camera that faces another way, so Front 1 skips Front 2 and goes to
  // the rear one. If all face the same way, the next in the list is taken, and the last leads back
  // to the first.
  const Case cases[] = {
      {{kFront1, kFront2, kRear}, kFront1, kRear},
      {{kFront1, kFront2, kRear}, kRear, kFront1},
      {{kFront1, kFront2}, kFront1, kFront2},  // all face one way: the next one
      {{kFront1, kFront2}, kFront2, kFront1},  // wrapping round
  };
  for (const auto& c : cases) EXPECT_EQ(CircleRecorder::flipTarget(c.cameras, c.from), c.want) << c.from.name.toStdString();

  script.cameras = {kFront1, kFront2, kRear};
  auto rec = make();
  runTask(rec->init());
  runTask(rec->flip());
  runTask(rec->flip());
  // From Front 1 the two flips go to the rear camera and back, and each is passed to the open
  // camera as a new description.
  EXPECT_EQ(script.switches, QList<CameraDescription>({kRear, kFront1}));
  script.switchError = CameraError("7", "нет сигнала");
  EXPECT_EQ(recorderErrorOf([&] { runTask(rec->flip()); }), QString("Камера не повернулась: нет сигнала"));
}

TEST_F(CircleTest, MimeOfTheRecordedFile) {
  // The suffix is compared without regard to case, also behind Windows separators. A suffix such
  // as mkv falls back to video/mp4.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"C:\\Temp\\clip.MOV", "", "video/quicktime"},
      {"/tmp/clip.webm", "", "video/webm"},
      {"clip.mkv", "", "video/mp4"},
      {"clip.mov", "video/webm", "video/webm"},  // the camera's own type wins
  };
  for (const auto& [path, reported, want] : cases) {
    EXPECT_EQ(CircleRecorder::mimeOf({path, reported}), QString(want)) << path;
  }
}

// The clock starts when the recorder says it records, which may be before the first frame:
// the file's own length wins, and a file with nothing to play is no recording.
TEST_F(CircleTest, TheStatedLengthIsTheFilesOwn) {
  struct Case {
    double fileSeconds;
    std::optional<double> want;
  };
  // With 2.25 s on the clock, an unknown length of -1 gives 2.25, a stated 1.8 replaces it, and 0
  // gives no clip at all.
  const Case cases[] = {{-1, 2.25}, {1.8, 1.8}, {0, std::nullopt}};
  script.cameras = {kRear};
  for (const auto& c : cases) {
    script.fileSeconds = c.fileSeconds;
    auto rec = make();
    runTask(rec->init());
    runTask(rec->start());
    clock.advance(2250);
    const auto clip = runTask(rec->stop());
    ASSERT_EQ(clip.has_value(), c.want.has_value()) << c.fileSeconds;
    if (clip) EXPECT_DOUBLE_EQ(clip->seconds, *c.want) << c.fileSeconds;
    // The files must be gone even when the clip was rejected.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files), QStringList()) << c.fileSeconds;
  }
}

// A damaged file and a missing one both give exactly 0, the length that
// TheStatedLengthIsTheFilesOwn expects to yield no clip. The tolerance of 0.1 s allows for the
// rounding of encoded frames.
TEST(RecordedSeconds, AFilesOwnLength) {
  QTemporaryDir dir;
  const QString clip = dir.filePath("clip.mp4");
  const QString broken = dir.filePath("broken.mp4");
  writeFile(clip, pelk::testing::makeClip(pelk::testing::twoColours(64, 64), 1.5, true));
  writeFile(broken, QByteArray(595, 'x'));
  EXPECT_NEAR(recordedSeconds(clip), 1.5, 0.1);
  EXPECT_EQ(recordedSeconds(broken), 0.0);
  EXPECT_EQ(recordedSeconds(dir.filePath("missing.mp4")), 0.0);
}

// A failed still costs just the thumbnail; the clip itself is returned. Its type comes from the
// webm suffix, as the script states none.
TEST_F(CircleTest, StillPictureFailureLeavesNoThumbnailAndCancelDeletes) {
  script.cameras = {kRear};
  script.pictureFails = true;
  script.extension = "webm";
  auto rec = make();
  runTask(rec->init());
  EXPECT_FALSE(rec->canFlip());  // one camera
  runTask(rec->start());
  const auto clip = runTask(rec->stop());
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->thumbnail);
  EXPECT_EQ(clip->mime, QString("video/webm"));

  // The same recorder records again without another init, since stop leaves the camera open.
  runTask(rec->start());
  runTask(rec->cancel());
  // Cancel must stop the camera but keep its controller. The fake writes its clip while stopping,
  // so the recorder also has to delete that file.
  EXPECT_FALSE(rec->controller()->isRecording());
  EXPECT_EQ(QDir(root.path()).entryList(QDir::Files), QStringList());
}

// ---- real devices ----

TEST(RealCapture, VoiceRecordsFromTheMicrophone) {
  // This test and those below depend on the machine, and a missing device skips them instead of
  // failing.
  if (QMediaDevices::audioInputs().isEmpty()) GTEST_SKIP() << "no microphone on this machine";
  QTemporaryDir root;
  VoiceRecorder rec({}, AudioGuard(), root.path());
  runTask(rec.start());
  // No fake clock is installed here, so these are real 700 ms. The length check below asks for
  // more than 0.5 s, which leaves about 200 ms for the device to start.
  pelk::testing::spin(700);
  const auto recording = runTask(rec.stop());
  runTask(rec.dispose());
  ASSERT_TRUE(recording);
  EXPECT_FALSE(recording->bytes.isEmpty());
  EXPECT_GT(recording->seconds, 0.5);
  EXPECT_EQ(QDir(QDir(root.path()).filePath("temp")).entryList(QDir::Files), QStringList());
}

// A microphone of the sound server that plays a tone: a note held for 4 s keeps the tone from
// its first half second to its end, its stated length is its sound's, and the interface thread
// runs on while the microphone opens and the note is encoded.
TEST(RealCapture, ToneMicrophoneNoteHoldsTheWholeHold) {
  pelk::testing::SoundServer server;
  // The answer is the reason why the server could not start; an empty one means that it runs.
  const QString why = server.start({.microphone = true, .toneHz = 440});
  if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  server.useInThisProcess();
  // Without this check the test could record from a real microphone and judge the wrong sound.
  ASSERT_EQ(QMediaDevices::defaultAudioInput().id(), QByteArray("microphone"));

  QTemporaryDir root;
  VoiceRecorder rec({}, AudioGuard(), root.path());
  QList<double> levels;
  QObject::connect(&rec, &VoiceRecorder::levelChanged, [&](double l) { levels << l; });
  pelk::testing::LoopWatch watch;
  QElapsedTimer held;
  held.start();
  runTask(rec.start());
  // Taken once here and once after stop, so that opening the device and recording with encoding
  // are judged separately.
  const qint64 opening = watch.take();
  // The 4 s count from the moment before start, so the opening time is part of them: after 300 ms
  // of opening, 3700 remain. The maximum keeps the wait from going negative when opening took
  // longer.
  pelk::testing::spin(int(std::max<qint64>(0, 4000 - held.elapsed())));
  const auto note = runTask(rec.stop());
  const qint64 recording = watch.take();
  runTask(rec.dispose());
  EXPECT_LT(opening, 100) << "the interface thread was held while the microphone opened";
  EXPECT_LT(recording, 100) << "the interface thread was held while recording or encoding";

  ASSERT_TRUE(note);
  EXPECT_EQ(note->mime, QString("audio/mp4"));
  const QVector<float> sound = pelk::testing::decodeSound(note->bytes);
  const double seconds = pelk::testing::secondsOf(sound);
  // The length is measured on the decoded sound, not taken from the note. Up to half a second of
  // the hold may be lost to opening, and the stated length must agree with the sound within 0.2 s.
  EXPECT_GE(seconds, 3.5);
  EXPECT_NEAR(note->seconds, seconds, 0.2);
  const auto first = pelk::testing::toneIn(sound, 0.0, 0.5, 440);
  EXPECT_GT(first.share, 0.8) << "rms " << first.rms;
  EXPECT_GT(first.rms, 0.01);
  // The last second is checked too, because a note cut short or padded with silence could still
  // pass on its beginning.
  const auto last = pelk::testing::toneIn(sound, seconds - 1.0, seconds, 440);
  EXPECT_GT(last.share, 0.8) << "rms " << last.rms;
  // The meter hears the tone too, and the wave is the steady tone's from end to end.
  ASSERT_FALSE(levels.isEmpty());
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.5);
  ASSERT_EQ(note->wave.size(), 48);
  // A bar of 16 needs a level of at least 0.5, as 31 * 0.5 rounds to 16. One silent stretch in the
  // note would show as a lower bar.
  for (int i = 0; i < 48; ++i) EXPECT_GE(int(note->wave[i]), 16) << "bar " << i;
  EXPECT_EQ(QDir(QDir(root.path()).filePath("temp")).entryList(QDir::Files), QStringList());
}

// No sound server where the address points: the microphone's start fails at once, without
// holding the interface, and leaves no file.
TEST(RealCapture, MicrophoneWithoutASoundServerFailsAtOnce) {
  QTemporaryDir dir;
  // The old value is kept because the environment belongs to the whole process, and later tests
  // look for the sound server through it.
  const QByteArray before = qgetenv("PULSE_SERVER");
  // The path lies in a fresh temporary directory where no socket exists, so the connection has
  // nothing to reach.
  qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(dir.filePath("nobody")));
  MicRecorder mic;
  pelk::testing::LoopWatch watch;
  QString failure;
  try {
    runTask(mic.start({}, dir.filePath("note.m4a")), 5000);
  } catch (const StateError& e) {
    failure = e.message();
  }
  // Only the beginning of the message is fixed; what follows it may differ between systems.
  EXPECT_TRUE(failure.startsWith("микрофон не открылся: ")) << failure.toStdString();
  EXPECT_LT(watch.take(), 100);
  EXPECT_FALSE(runTask(mic.isRecording()));
  // After a failed start, stop still completes and answers with an empty path.
  EXPECT_EQ(runTask(mic.stop()), QString());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
  // A null value means that the variable was not set at all, which differs from an empty one, so
  // it is removed instead of being set to nothing.
  if (before.isNull()) qunsetenv("PULSE_SERVER");
  else qputenv("PULSE_SERVER", before);
}

// This is the counterpart of the microphone test above and runs just where that one skips. The
// round recorder must name the microphone as well, even if the machine also lacks a camera.
TEST(RealCapture, WithoutAMicrophoneVoiceFailsAtOnce) {
  if (!QMediaDevices::audioInputs().isEmpty()) GTEST_SKIP() << "this machine has a microphone";
  QTemporaryDir root;
  VoiceRecorder rec({}, AudioGuard(), root.path());
  EXPECT_EQ(recorderErrorOf([&] { runTask(rec.start(), 5000); }), QString("Микрофон не найден — подключите его"));
  CircleRecorder circle(std::make_unique<QtCameraBackend>(root.path()));
  EXPECT_EQ(recorderErrorOf([&] { runTask(circle.init(), 5000); }), QString("Микрофон не найден — подключите его"));
}

TEST(RealCapture, CircleRecordsFromTheCamera) {
  if (QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "no camera on this machine";
  // The round recorder opens the camera with sound, so a camera alone is not enough.
  if (QMediaDevices::audioInputs().isEmpty()) GTEST_SKIP() << "no microphone on this machine";
  QTemporaryDir root;
  CircleRecorder rec(std::make_unique<QtCameraBackend>(root.path()));
  runTask(rec.init());
  runTask(rec.start());
  pelk::testing::spin(1000);
  const auto clip = runTask(rec.stop());
  runTask(rec.dispose());
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->bytes.isEmpty());
}
