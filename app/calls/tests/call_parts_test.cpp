// The pure parts of the call engine: signals, bitrates, sent tracks, tones, the audio check
// and the remote stream.
#include <QtEndian>
#include <gtest/gtest.h>

#include "calls/call_manager.h"
#include "calls/call_quality.h"
#include "calls/call_signal.h"
#include "calls/remote_media.h"
#include "calls/rtc/fake_stack.h"
#include "calls/tones.h"
#include "log.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Skips the 44-byte header, then reads one 16-bit little-endian sample per index. Nothing checks
// the range, so i must stay below samples(wav).
qint16 sampleAt(const QByteArray& wav, qint64 i) { return qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * i); }
// Holds for mono 16-bit sound only, two bytes a sample; HeaderAndSamples below pins that format.
qint64 samples(const QByteArray& wav) { return (wav.size() - 44) / 2; }

}  // namespace

// ---- call signals

TEST(CallSignal, JsonTable) {
  // For a row with ok false the last three fields are placeholders: the loop goes on to the next
  // row before it reads them.
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    const char* kind;
    qint64 ts;
    const char* data;  // data as JSON text
  };
  // The rows separate conversion from refusal: a fractional number is cut to 1000, while the text
  // "1" is refused although it could be read as a number. In the first row the three envelope keys
  // stand after and between the data, and are still taken out of it.
  const Case cases[] = {
      {"offer", R"({"sdp":"v=0","video":true,"mic":true,"k":"offer","call":"c1","ts":1000})", true, "offer", 1000,
       R"({"sdp":"v=0","video":true,"mic":true})"},
      {"fractional ts truncated", R"({"k":"media","call":"c1","ts":1000.9,"cam":false})", true, "media", 1000,
       R"({"cam":false})"},
      {"no kind", R"({"call":"c1","ts":1})", false, "", 0, ""},
      {"no call", R"({"k":"ice","ts":1})", false, "", 0, ""},
      {"kind not text", R"({"k":5,"call":"c1","ts":1})", false, "", 0, ""},
      {"ts not a number", R"({"k":"ice","call":"c1","ts":"1"})", false, "", 0, ""},
      {"no ts", R"({"k":"ice","call":"c1"})", false, "", 0, ""},
      {"not an object", R"([1,2])", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = Json::parse(c.json);
    if (!c.ok) {
      // The exact type matters: another exception, such as one of the JSON library's own, fails
      // the row.
      EXPECT_THROW(CallSignal::fromJson(j), FormatError);
      continue;
    }
    const CallSignal s = CallSignal::fromJson(j);
    EXPECT_EQ(s.kind, QString(c.kind));
    EXPECT_EQ(s.call, QStringLiteral("c1"));
    EXPECT_EQ(s.ts, c.ts);
    // The data must be what is left once "k", "call" and "ts" are taken out; a leftover envelope
    // key would make the two differ.
    EXPECT_EQ(s.data, Json::parse(c.data));
  }
}

// Data may carry keys with the envelope's names. They must not change which call or kind the
// signal belongs to once it is written.
TEST(CallSignal, OwnFieldsWinAndComeLast) {
  const CallSignal s{QStringLiteral("offer"), QStringLiteral("id-1"),
                     Json{{"sdp", "x"}, {"k", "evil"}, {"call", "other"}, {"ts", 5}, {"video", false}}, 42};
  // The text is compared, so key order is pinned too. A clashing key takes the signal's own value
  // but keeps its place in the data, which is why "video" still follows "ts"; the 5 in the data
  // gives way to 42.
  EXPECT_EQ(s.toJson().dump(), R"({"sdp":"x","k":"offer","call":"id-1","ts":42,"video":false})");
  const Json plain = CallSignal{QStringLiteral("hangup"), QStringLiteral("id-1"), Json::object(), 7}.toJson();
  EXPECT_EQ(plain.dump(), R"({"k":"hangup","call":"id-1","ts":7})");
  // A signal without data reads back as an empty object, not as null, so the round trip changes
  // nothing.
  EXPECT_EQ(CallSignal::fromJson(plain).data, Json::object());
}

TEST(CallSignal, FreshWithinTwoMinutesInclusive) {
  const qint64 now = 1'700'000'000'000;
  // The window is open on both sides: a time stamp up to 120000 ms ahead of now counts as fresh,
  // just like one that far behind. One millisecond more on either side is stale.
  const std::pair<qint64, bool> cases[] = {{0, true},       {-120000, true}, {120000, true},
                                           {-120001, false}, {120001, false}};
  for (auto [delta, fresh] : cases) {
    EXPECT_EQ((CallSignal{QStringLiteral("ice"), QStringLiteral("c"), Json::object(), now + delta}.fresh(now)), fresh)
        << delta;
  }
}

// ---- bitrates

TEST(CallQuality, WithVideoBitrateTable) {
  // The expected texts are built from the constant itself, so the table checks where the
  // parameters go and not their values. Tuning the bitrates does not break it.
  const QString p = QString::fromLatin1(CallQuality::kParams);
  struct Case {
    const char* name;
    QString in;
    QString out;
  };
  // Two things decide whether a payload gets the parameters: its section must be video and its
  // codec must be a real one. Number 96 in the fourth row stands for opus in one section and AV1
  // in the other, and only the second is changed; rtx carries retransmissions and is left alone.
  // Where the input ends without a line break, the added line ends the same way.
  const Case cases[] = {
      {"vp8 without a format line gets one; crlf kept",
       QStringLiteral("v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8/90000\r\na=sendrecv\r\n"),
       QStringLiteral("v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 ") + p +
           QStringLiteral("\r\na=sendrecv\r\n")},
      {"h264 profile kept, params after; lf kept",
       QStringLiteral("v=0\nm=video 9 UDP 102\na=rtpmap:102 H264/90000\na=fmtp:102 profile-level-id=42e01f\n"),
       QStringLiteral("v=0\nm=video 9 UDP 102\na=rtpmap:102 H264/90000\na=fmtp:102 profile-level-id=42e01f;") + p +
           QStringLiteral("\n")},
      {"rtx untouched, lower-case vp9 counts",
       QStringLiteral("m=video 9 UDP 98 99\na=rtpmap:98 vp9/90000\na=rtpmap:99 rtx/90000\na=fmtp:99 apt=98"),
       QStringLiteral("m=video 9 UDP 98 99\na=rtpmap:98 vp9/90000\na=fmtp:98 ") + p +
           QStringLiteral("\na=rtpmap:99 rtx/90000\na=fmtp:99 apt=98")},
      {"audio never changed, even with a video payload number",
       QStringLiteral("m=audio 9 UDP 96\na=rtpmap:96 opus/48000/2\na=fmtp:96 minptime=10\nm=video 9 UDP 96\n"
                      "a=rtpmap:96 AV1/90000"),
       QStringLiteral("m=audio 9 UDP 96\na=rtpmap:96 opus/48000/2\na=fmtp:96 minptime=10\nm=video 9 UDP 96\n"
                      "a=rtpmap:96 AV1/90000\na=fmtp:96 ") + p},
      {"no video section", QStringLiteral("v=0\r\nm=audio 9 UDP 111\r\na=rtpmap:111 opus/48000/2\r\n"),
       QStringLiteral("v=0\r\nm=audio 9 UDP 111\r\na=rtpmap:111 opus/48000/2\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString once = CallQuality::withVideoBitrate(c.in);
    EXPECT_EQ(once, c.out);
    // A second pass must find the parameters already there and add nothing, so a description that
    // goes through twice does not collect duplicates. This also covers the rows that had a format
    // line from the start.
    EXPECT_EQ(CallQuality::withVideoBitrate(once), once);
  }
}

// ---- sent tracks

TEST(CallManagerSdp, SentTracksTable) {
  // A section counts when it is audio or video and its direction sends: sendrecv or sendonly. In
  // the third row audio is sendonly, video inactive and the data channel no media, which makes 1.
  // A data channel has no direction line here and still does not count.
  const std::pair<const char*, int> cases[] = {
      {"v=0\r\nm=audio 9 X 111\r\na=sendrecv\r\nm=video 9 X 96\r\na=recvonly\r\n", 1},
      {"v=0\r\nm=audio 9 X 111\r\na=sendrecv\r\nm=video 9 X 96\r\na=sendrecv\r\n", 2},
      {"v=0\nm=audio 9 X 111\na=sendonly\nm=video 9 X 96\na=inactive\nm=application 9 X webrtc\n", 1},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", 0},
      {"v=0\r\ns=-\r\n", 0},
  };
  for (auto [sdp, n] : cases) EXPECT_EQ(CallManager::sentTracks(QString::fromLatin1(sdp)), n) << sdp;
}

// ---- tones

TEST(CallTones, LengthsTable) {
  // The second number is samples, not bytes, at 22050 a second: ringback's 110250 are 5 s, and
  // busy's 46302 are six stretches of 7717, beeps and silences in turn.
  const std::pair<const QByteArray*, qint64> cases[] = {
      {&CallTones::ringback(), 110250}, {&CallTones::busy(), 46302},   {&CallTones::incoming(), 67032},
      {&CallTones::classic(), 66142},   {&CallTones::soft(), 59976},   {&CallTones::digital(), 38808},
      {&CallTones::message(), 4632},    {&CallTones::click(), 662},    {&CallTones::bell(), 6174},
      {&CallTones::drop(), 3088},       {&CallTones::siren(), 121280},
  };
  for (auto [wav, n] : cases) {
    // Both size fields must agree with the real length, since players trust them. For ringback 2 *
    // n is 220500: the file has 220544 bytes, the data field says 220500, and the RIFF field says
    // 220536, the file less its first 8 bytes.
    EXPECT_EQ(wav->size(), 44 + 2 * n);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav->constData() + 40), quint32(2 * n));
    EXPECT_EQ(qFromLittleEndian<quint32>(wav->constData() + 4), quint32(36 + 2 * n));
  }
}

TEST(CallTones, HeaderAndSamples) {
  const QByteArray& wav = CallTones::ringback();
  EXPECT_EQ(wav.left(4), "RIFF");
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.mid(36, 4), "data");
  // From here on the standard PCM format block: its length 16, format 1, one channel, the rate,
  // bytes a second, bytes a frame and bits a sample. The middle values depend on each other: 22050
  // frames of 2 bytes make 44100 bytes a second, so a change to one needs the others changed too.
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 16), 16u);
  EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 20), 1);
  EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 22), 1);
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 24), 22050u);
  EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 28), 44100u);
  EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 32), 2);
  EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 34), 16);

  // The tone fades in from zero and out again, so it starts and stops without a click. The early
  // samples 5 and 21 grow with the square of the index, as a rising sine under a rising volume
  // does, and the last ones mirror them with the sign turned.
  EXPECT_EQ(sampleAt(wav, 0), 0);
  EXPECT_EQ(sampleAt(wav, 1), 5);
  EXPECT_EQ(sampleAt(wav, 2), 21);
  EXPECT_EQ(sampleAt(wav, 22047), -46);
  EXPECT_EQ(sampleAt(wav, 22048), -21);
  EXPECT_EQ(sampleAt(wav, 22049), -5);
  qint16 lo = 0, hi = 0;
  for (qint64 i = 0; i < samples(wav); ++i) {
    lo = std::min(lo, sampleAt(wav, i));
    hi = std::max(hi, sampleAt(wav, i));
  }
  // 11468 is 35% of the full scale of 32767 (11468.45 before it becomes whole).
  EXPECT_EQ(hi, 11468);
  EXPECT_EQ(lo, -11468);
  // The beep fills the first second and the other four are exact silence, ready for looping.
  // ASSERT stops at the first wrong sample instead of reporting up to 88200 of them.
  for (qint64 i = 22050; i < samples(wav); ++i) ASSERT_EQ(sampleAt(wav, i), 0) << i;

  const QByteArray& siren = CallTones::siren();
  lo = hi = 0;
  for (qint64 i = 0; i < samples(siren); ++i) {
    lo = std::min(lo, sampleAt(siren, i));
    hi = std::max(hi, sampleAt(siren, i));
  }
  // The loudest tone uses the full range but stays symmetric: the lowest sample is -32767, not the
  // -32768 that 16 bits would allow.
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32767);
}

TEST(CallTones, ShortSegmentsNeverReachFullVolume) {
  // A 20 ms segment peaks below its volume; the 30 ms click only between 12 and 18 ms.
  const QByteArray shortTone = CallTones::wav({{1000, 0.02}}, 1.0);
  qint16 peak = 0;
  for (qint64 i = 0; i < samples(shortTone); ++i) peak = std::max<qint16>(peak, qAbs(sampleAt(shortTone, i)));
  // With 12 ms of fade at each end, the fades of a 20 ms tone meet at 10 ms, where the volume has
  // reached 10/12, about 0.833. The limit of 0.84 sits just above that.
  EXPECT_LT(peak, 32767 * 0.84);
  EXPECT_EQ(sampleAt(CallTones::busy(), 7717), 0);  // the first silence after the first beep
  EXPECT_EQ(sampleAt(CallTones::busy(), 2 * 7717), 0);  // the second beep starts at phase zero
}

// ---- the audio check

TEST(AudioCheck, ReadingTable) {
  const QString hungText = QStringLiteral(
      "Звук Windows не отвечает — похоже, зависла служба «Windows Audio». Подождите пару минут или "
      "перезагрузите компьютер");
  const QString stoppedText = QStringLiteral(
      "Звук Windows не работает: остановилась служба «Windows Audio». Windows перезапустит её сама через "
      "пару минут — тогда попробуйте снова");
  const QString noOutput = QStringLiteral("Нет динамиков или наушников — собеседника не будет слышно");
  // An empty optional means there is nothing to tell the user, which differs from an empty text.
  struct Case {
    const char* name;
    QVariantMap reply;
    bool dead;
    bool micOk;
    std::optional<QString> micText;
    std::optional<QString> outputText;
    QString summary;
  };
  // Missing keys read as service unknown, output ok and mic ok, so an empty reply does not block a
  // call. A dead sound system outranks the rest: micOk turns false even where "mic" says ok,
  // micText gives the cause, and the missing output goes unmentioned, as in the stopped row. A
  // plain error code such as "5" fails the microphone alone and leaves the check not dead.
  const Case cases[] = {
      {"stuck wins", {{"stuck", true}, {"service", "running"}, {"mic", "ok"}}, true, false, hungText, std::nullopt,
       QStringLiteral("звук завис")},
      {"stuck false is read from the rest", {{"stuck", false}, {"service", "running"}}, false, true, std::nullopt,
       std::nullopt, QStringLiteral("служба running, динамики ok, микрофон ok")},
      {"empty", {}, false, true, std::nullopt, std::nullopt, QStringLiteral("служба unknown, динамики ok, микрофон ok")},
      {"stopped service", {{"service", "stopped"}, {"mic", "ok"}, {"output", "none"}}, true, false, stoppedText,
       std::nullopt, QStringLiteral("служба stopped, динамики none, микрофон ok")},
      {"no output", {{"service", "running"}, {"output", "none"}}, false, true, std::nullopt, noOutput,
       QStringLiteral("служба running, динамики none, микрофон ok")},
      {"mic refused by the service", {{"mic", "service"}}, true, false, stoppedText, std::nullopt,
       QStringLiteral("служба unknown, динамики ok, микрофон service")},
      {"error code as text", {{"mic", "5"}}, false, false, QStringLiteral("Микрофон не открывается (ошибка Windows 5)"),
       std::nullopt, QStringLiteral("служба unknown, динамики ok, микрофон 5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioCheck check = AudioCheck::fromMap(c.reply);
    EXPECT_EQ(check.dead(), c.dead);
    EXPECT_EQ(check.micOk(), c.micOk);
    EXPECT_EQ(check.micText(), c.micText);
    EXPECT_EQ(check.outputText(), c.outputText);
    EXPECT_EQ(check.toString(), c.summary);
  }
  const AudioCheck ids = AudioCheck::fromMap({{"micId", "alsa_input.usb"}, {"outputId", "alsa_output.pci"}});
  EXPECT_EQ(ids.micId, QStringLiteral("alsa_input.usb"));
  EXPECT_EQ(ids.outputId, QStringLiteral("alsa_output.pci"));
}

namespace {

// Stands in for the platform's sound channel: "probe" gets the scripted map, and any other method
// gets the service state.
class ScriptedAudio : public NativeChannel {
 public:
  QVariant probe;
  QVariant service = QStringLiteral("running");
  qint64 delayMs = 0;
  QVariantMap lastArgs;
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override {
    lastArgs = args;
    // The wait runs on the test's clock, so it ends only when somebody advances that clock;
    // onVirtualTime below does so.
    if (delayMs) co_await sleepFor(delayMs);
    co_return QVariant(method == QLatin1String("probe") ? probe : service);
  }
};

// Runs a task to its end while moving the fake clock, and hands back its result. Awaiting the task
// plainly would hang, since no virtual time would pass for its timers. T needs a default value for
// the case where the task never finishes.
template <typename T>
T onVirtualTime(FakeClock& clock, QCoro::Task<T> task) {
  // Shared with the wrapping coroutine, so the slot still exists if the task outlives this
  // function after a timeout.
  auto state = std::make_shared<std::optional<T>>();
  // The lambda captures nothing and takes everything as parameters: those are kept in the
  // coroutine's frame, whereas captures would die with the lambda object.
  auto run = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
    out->emplace(co_await std::move(t));
  };
  auto launched = pelk::testing::launch(run(std::move(task), state));
  // At most 100 steps of 100 ms, 10 s of virtual time, which is more than the longest delay
  // scripted below. The short spin before each step lets queued events run, so timers are set
  // before the clock moves past them.
  for (int i = 0; i < 100 && !launched->done; ++i) {
    pelk::testing::spin(1);
    clock.advance(100);
  }
  EXPECT_TRUE(launched->done);
  // A task that did not finish has already failed the expectation above; the default value only
  // lets the test go on.
  return state->value_or(T{});
}

}  // namespace

TEST(AudioGuard, ProbeAndServiceNeverFail) {
  FakeClock clock;
  ScopedClock scoped(clock);
  ScriptedAudio audio;
  AudioGuard guard(&audio);
  QStringList log;
  setLogSink([&](const QString& line) { log << line; });

  // A number where text belongs reads as the fine check, with a line in the log.
  audio.probe = QVariantMap{{"service", "running"}, {"mic", 5}};
  // One value of the wrong type discards the reply but not the call: the check comes back usable
  // instead of throwing. The chosen microphone travels as "mic", and without a choice, as further
  // down, the arguments are empty.
  AudioCheck check = onVirtualTime(clock, guard.check(QStringLiteral("mic-2")));
  EXPECT_TRUE(check.micOk());
  EXPECT_EQ(check.mic, QStringLiteral("ok"));
  EXPECT_EQ(audio.lastArgs, (QVariantMap{{"mic", "mic-2"}}));
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("проверка звука: "))) << log[0].toStdString();

  audio.probe = QVariantMap{{"mic", "busy"}};
  check = onVirtualTime(clock, guard.check());
  EXPECT_EQ(check.mic, QStringLiteral("busy"));
  EXPECT_TRUE(audio.lastArgs.isEmpty());

  // Six seconds of silence: hung.
  audio.delayMs = 6000;
  // The scripted reply still says "busy", but the guard stops waiting before it comes, so the
  // silence decides and not the late answer.
  check = onVirtualTime(clock, guard.check());
  EXPECT_TRUE(check.hung);
  EXPECT_TRUE(check.dead());

  // The service: only a clear stop is false.
  const std::pair<QVariant, bool> states[] = {
      {QStringLiteral("running"), true}, {QStringLiteral("unknown"), true}, {QVariant(), true},
      {QStringLiteral("stopped"), false}};
  audio.delayMs = 0;
  for (const auto& [state, running] : states) {
    audio.service = state;
    EXPECT_EQ(onVirtualTime(clock, guard.serviceRunning()), running) << state.toString().toStdString();
  }
  setLogSink({});
}

// ---- the remote stream

TEST(RemoteCallMedia, NewestTrackPerKind) {
  auto stream = std::make_shared<rtc::FakeStream>(QStringLiteral("remote-c1"));
  int made = 0, shown = 0;
  // The first callback makes the stream and the second shows it. Counting both tells apart a
  // stream built anew from one shown again.
  RemoteCallMedia media(
      [&] {
        ++made;
        return stream;
      },
      [&](rtc::StreamPtr) -> QCoro::Task<void> {
        ++shown;
        co_return;
      });
  auto audio = std::make_shared<rtc::FakeTrack>(QStringLiteral("a1"), QStringLiteral("audio"));
  auto video1 = std::make_shared<rtc::FakeTrack>(QStringLiteral("v1"), QStringLiteral("video"));
  auto video2 = std::make_shared<rtc::FakeTrack>(QStringLiteral("v2"), QStringLiteral("video"));
  runTask(media.add(audio));
  runTask(media.add(video1));
  // The same track again replaces itself: it is not listed twice, yet the stream is shown once
  // more.
  runTask(media.add(video1));
  runTask(media.add(video2));
  QStringList ids;
  for (const auto& t : stream->tracks()) ids << t->id();
  // v2 takes the place of v1 because both are video; the audio track is of another kind and stays.
  EXPECT_EQ(ids, QStringList({"a1", "v2"}));
  EXPECT_EQ(made, 1);
  // One showing for each of the four adds, the repeated one included, all with the single stream
  // made at first.
  EXPECT_EQ(shown, 4);
  runTask(media.close());
  EXPECT_TRUE(stream->disposed);
  // A track may still arrive after the end. It must neither show the disposed stream nor count as
  // a new one, so the number of showings stays at 4.
  runTask(media.add(audio));
  EXPECT_EQ(shown, 4);
}
