// Voice playback on libmpv with the null audio output, and the rate cycle.
#include <QtEndian>
#include <cmath>

#include "media_service_fixture.h"
#include "media/voice_playback.h"

namespace pelk {
namespace {

using testing::launch;
using testing::runTask;
using testing::waitUntil;

// A mono 16-bit WAV of a tone.
QByteArray wav(double seconds, int rate = 8000) {
  // For 1.5 s at 8000 Hz this is 12000 samples, so 24000 bytes; a fraction of a sample is cut off.
  const int samples = int(seconds * rate);
  QByteArray data(samples * 2, Qt::Uninitialized);
  for (int i = 0; i < samples; ++i) {
    const qint16 v = qint16(8000 * std::sin(2 * M_PI * 440 * i / rate));
    qToLittleEndian(v, data.data() + 2 * i);
  }
  auto u32 = [](quint32 v) {
    QByteArray b(4, Qt::Uninitialized);
    qToLittleEndian(v, b.data());
    return b;
  };
  auto u16 = [](quint16 v) {
    QByteArray b(2, Qt::Uninitialized);
    qToLittleEndian(v, b.data());
    return b;
  };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the "fmt " chunk and 8
  // for the "data" header make 36, plus the samples.
  QByteArray out = "RIFF" + u32(36 + data.size()) + "WAVE";
  // After the chunk length of 16 come format 1 (PCM), one channel, the rate, the bytes per second,
  // 2 bytes per sample frame and 16 bits.
  out += "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16);
  out += "data" + u32(data.size()) + data;
  return out;
}

class VoicePlaybackTest : public testing::MediaServiceFixture {
 protected:
  // mpv's null outputs need no sound device or window, yet the null audio output still keeps time,
  // so positions advance as in real playback.
  QMap<QString, QString> nullOutput{{QStringLiteral("ao"), QStringLiteral("null")},
                                    {QStringLiteral("vo"), QStringLiteral("null")}};
};

TEST_F(VoicePlaybackTest, RateCyclesAndIsStored) {
  VoicePlayback voice(*service, prefs, nullOutput);
  EXPECT_DOUBLE_EQ(voice.rate(), 1.0);
  // The cycle is 1.0, 1.5, 2.0 and back to 1.0. No stored rate counts as 1.0, and a rate outside
  // the cycle, such as 1.25, goes to 1.0. The rows change the stored value under one player, so
  // nextRate must go by what is stored at that moment.
  const std::vector<std::pair<std::optional<double>, double>> cases{
      {std::nullopt, 1.5}, {1.0, 1.5}, {1.5, 2.0}, {2.0, 1.0}, {1.25, 1.0}};
  for (const auto& [stored, next] : cases) {
    if (stored) runTask(prefs->setVoiceRate(*stored));
    else runTask(prefs->store().remove(QStringLiteral("voiceRate")));
    runTask(voice.nextRate());
    EXPECT_DOUBLE_EQ(voice.rate(), next);
    runTask(prefs->store().flush());
    // A second store reads the file from disk, which is why the flush must come first.
    Prefs reread(PrefStore::open(prefs->store().path()));
    EXPECT_DOUBLE_EQ(reread.voiceRate(), next);
  }
}

TEST_F(VoicePlaybackTest, PlaysToTheEndWithRealPosition) {
  const QByteArray audio = wav(1.5);
  MediaService::Hints hints;
  hints.dur = 1.5;
  const MediaRef ref = runTask(service->upload(1, audio, nullptr, {}, {}, hints));
  VoicePlayback voice(*service, prefs, nullOutput);
  EXPECT_DOUBLE_EQ(voice.progressOf(ref), 0.0);
  qint64 furthest = 0;
  QObject::connect(&voice, &VoicePlayback::changed, [&] {
    // The position returns to 0 at the end, so the greatest value seen is kept to show that it
    // really moved.
    furthest = std::max(furthest, voice.positionMs());
  });
  runTask(voice.toggle(ref));
  EXPECT_TRUE(voice.isCurrent(ref));
  EXPECT_FALSE(voice.loading());
  EXPECT_FALSE(voice.error()) << voice.error()->toStdString();
  ASSERT_TRUE(waitUntil([&] { return voice.playing(); }, 5000));
  ASSERT_TRUE(waitUntil([&] { return voice.positionMs() > 0; }, 5000));
  EXPECT_NEAR(double(voice.durationMs()), 1500.0, 30.0);
  EXPECT_GT(voice.progressOf(ref), 0.0);
  // Pause and resume through the same toggle.
  runTask(voice.toggle(ref));
  ASSERT_TRUE(waitUntil([&] { return !voice.playing(); }, 5000));
  runTask(voice.toggle(ref));
  ASSERT_TRUE(waitUntil([&] { return voice.playing(); }, 5000));
  // The end leaves it loaded at the start, not playing; a toggle plays it again.
  ASSERT_TRUE(waitUntil([&] { return !voice.playing(); }, 5000));
  EXPECT_EQ(voice.positionMs(), 0);
  EXPECT_GT(furthest, 0);
  EXPECT_TRUE(voice.isCurrent(ref));
  runTask(voice.toggle(ref));
  ASSERT_TRUE(waitUntil([&] { return voice.playing(); }, 5000));
  // Pause, resume and replay all use the audio already loaded; only the first toggle opened it.
  EXPECT_EQ(voice.opens(), 1);
}

TEST_F(VoicePlaybackTest, SeekMovesTheRealPosition) {
  const MediaRef ref = runTask(service->upload(1, wav(2.0)));
  VoicePlayback voice(*service, prefs, nullOutput);
  runTask(voice.toggle(ref));
  // The seek takes a fraction, so the duration must be known first: 0.75 of 2.0 s is 1500 ms, and
  // checking for 1400 leaves 100 ms of slack.
  ASSERT_TRUE(waitUntil([&] { return voice.durationMs() > 0; }, 5000));
  runTask(voice.seek(ref, 0.75));
  ASSERT_TRUE(waitUntil([&] { return voice.positionMs() >= 1400; }, 5000));
  MediaRef other = ref;
  other.id = QString(32, QLatin1Char('f'));
  const qint64 before = voice.positionMs();
  runTask(voice.seek(other, 0.0));  // not the current message: nothing
  testing::spin(50);
  EXPECT_GE(voice.positionMs(), before);
}

TEST_F(VoicePlaybackTest, BrokenAudioBecomesErrorText) {
  const MediaRef ref = runTask(service->upload(1, QByteArray("this is not audio at all")));
  VoicePlayback voice(*service, prefs, nullOutput);
  runTask(voice.toggle(ref));
  // A toggle on undecodable audio doesn't throw. The failure arrives as text, possibly after the
  // toggle has returned, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return voice.error().has_value(); }, 5000));
  EXPECT_TRUE(voice.error()->startsWith(QStringLiteral("Не удалось воспроизвести: ")));
  EXPECT_FALSE(voice.playing());
}

// Fetches held at a gate per media id, as a replica that arrives when told.
class GatedVoiceTest : public VoicePlaybackTest {
 protected:
  void SetUp() override {
    VoicePlaybackTest::SetUp();
    listener = makeService(QStringLiteral("b"));
    listener->replicaFetcher = [this](MediaRef ref, std::function<void(double)>,
                                      Cancellation) -> QCoro::Task<std::optional<QByteArray>> {
      ++replicaAsks;
      // The copied shared pointer keeps the gate alive while the coroutine waits. The media must
      // come from `uploaded`, as `[]` on an unknown id would give a null gate.
      auto gate = gates[ref.id];
      SharedResult<bool>::Awaiter wait{gate};
      co_await wait;
      co_return QByteArray(media().blobs[ref.id]);
    };
  }
  // Uploads through `service`, not `listener`, so the listener has to fetch the audio and stops at
  // the gate registered here.
  MediaRef uploaded(double seconds) {
    const MediaRef ref = runTask(service->upload(1, wav(seconds)));
    gates[ref.id] = std::make_shared<SharedResult<bool>>();
    return ref;
  }
  std::unique_ptr<MediaService> listener;
  std::map<QString, std::shared_ptr<SharedResult<bool>>> gates;
  int replicaAsks = 0;
};

TEST_F(GatedVoiceTest, StaleToggleLeavesTheNewerOneLoading) {
  const MediaRef a = uploaded(0.3);
  const MediaRef b = uploaded(0.3);
  VoicePlayback voice(*listener, prefs, nullOutput);
  auto first = launch(voice.toggle(a));
  auto second = launch(voice.toggle(b));
  EXPECT_TRUE(voice.isCurrent(b));
  // The older fetch is released first, while b is current. It must end without opening its audio
  // or clearing the loading state that now belongs to b.
  gates[a.id]->setValue(true);
  ASSERT_TRUE(waitUntil([&] { return first->done; }));
  EXPECT_TRUE(voice.loading());
  EXPECT_EQ(voice.opens(), 0);
  gates[b.id]->setValue(true);
  ASSERT_TRUE(waitUntil([&] { return second->done; }));
  EXPECT_FALSE(voice.loading());
  EXPECT_EQ(voice.opens(), 1);
  EXPECT_TRUE(voice.isCurrent(b));
}

TEST_F(GatedVoiceTest, SameMessageToggledTwiceWhileLoadingOpensOnce) {
  // Long enough to be still playing when looked at: a short clip can play to its end
  // between two turns of a busy event loop, and "playing" is never seen.
  const MediaRef a = uploaded(20.0);
  VoicePlayback voice(*listener, prefs, nullOutput);
  auto first = launch(voice.toggle(a));
  auto second = launch(voice.toggle(a));
  gates[a.id]->setValue(true);
  ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(voice.opens(), 1);
  // One fetch serves both toggles. The second neither asks again nor opens the audio twice, and it
  // doesn't count as a pause: the voice must still end up playing.
  EXPECT_EQ(replicaAsks, 1);
  EXPECT_FALSE(voice.loading());
  ASSERT_TRUE(waitUntil([&] { return voice.playing(); }));
  EXPECT_EQ(voice.opens(), 1);
}

TEST(CircleFocusTest, SettingNotifies) {
  CircleFocus focus;
  int changes = 0;
  QObject::connect(&focus, &CircleFocus::changed, [&] { ++changes; });
  EXPECT_FALSE(focus.value());
  focus.set(QStringLiteral("client-1"));
  EXPECT_EQ(focus.value(), QStringLiteral("client-1"));
  focus.set(std::nullopt);
  // One signal for setting the id and one for clearing it.
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace pelk
