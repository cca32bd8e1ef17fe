// The GStreamer stack on its own: two connections in one process over loopback.
#include <QColor>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "calls/rtc/gst_stack.h"
#include "platform/gst_runtime.h"
#include "run_task.h"
#include "sound_server.h"

namespace pelk::rtc {
namespace {

using testing::runTask;
using testing::waitUntil;

// Runs two peer connections of one process against each other, copying offers, answers and
// candidates between them by hand. Each side records its tracks, states and candidates through
// callbacks, and the tests poll those records with waitUntil, mostly under this limit in
// milliseconds. An exchange goes offer, local, remote, answer, local, remote, and candidates are
// traded after that. Media is recognised by its colour and its loudness. Two further tests connect
// no pair: one lists a sound server's devices, the other feeds in bad descriptions and candidates.
constexpr int kWaitMs = 60000;

// Test sources: each side has a tone and a colour; "green" is a second camera.
GstStackOptions sources(int hz, const QString& colour) {
  GstStackOptions o;
  // The tone and colour are captured by value because the stack calls this long after sources()
  // has returned.
  o.source = [hz, colour](const QString& kind, const std::optional<QString>& id) {
    if (kind == QLatin1String("audio")) return QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=%1").arg(hz);
    // A device id, when given, is used directly as the pattern name: "green" gives a green
    // picture, no id gives the side's own colour.
    return QStringLiteral("videotestsrc is-live=true pattern=%1 ! video/x-raw,width=320,height=240,framerate=30/1")
        .arg(id.value_or(colour));
  };
  // With sync=false the sink takes buffers as they come, without waiting on the clock, and no
  // sound card is needed.
  o.output = [](const std::optional<QString>&) { return QStringLiteral("fakesink sync=false"); };
  // An explicit empty list. The sound server test leaves this unset and gets the server's devices
  // instead.
  o.devices = std::vector<Device>{};
  return o;
}

// A null image gives an invalid colour, whose name() can still be printed in a failure message.
QColor middleOf(const QImage& image) {
  return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

bool looks(const QImage& image, Qt::GlobalColor c) {
  const QColor got = middleOf(image);
  // An invalid colour reads as 0, 0, 0, so without this check a missing frame would pass as black.
  if (!got.isValid()) return false;
  const QColor want(c);
  // Up to 59 off per channel is accepted, which leaves room for lossy video: (210, 30, 20) is
  // still red.
  return std::abs(got.red() - want.red()) < 60 && std::abs(got.green() - want.green()) < 60 &&
         std::abs(got.blue() - want.blue()) < 60;
}

// One end of a connection with a record of what its callbacks reported. The callbacks capture
// this, so a Peer must stay at its address once open() has run.
struct Peer {
  explicit Peer(GstStackOptions o) : stack(std::make_shared<GstRtcStack>(std::move(o))) {}
  void open() {
    pc = runTask(stack->createPeerConnection(Json{{"iceServers", Json::array()}, {"bundlePolicy", "max-bundle"}}));
    pc->onTrack = [this](TrackEvent e) { tracks.push_back(e.track); };
    pc->onConnectionState = [this](PcState s) { states.push_back(s); };
    pc->onIceCandidate = [this](Candidate c) { candidates.push_back(c); };
    // The media is fetched but not attached to a line. Each test decides when replaceTrack does
    // that.
    media = runTask(stack->getUserMedia(Json{{"audio", Json::object()}, {"video", Json::object()}}));
  }
  // Gives the first track of the kind, or null when none was raised. Callers that use the result
  // directly rely on call() having checked for two tracks.
  std::shared_ptr<GstTrackView> remote(const QString& kind) const {
    for (const auto& t : tracks) {
      if (t->kind() == kind) return std::dynamic_pointer_cast<GstTrackView>(t);
    }
    return nullptr;
  }
  // The latest state reported. Before the first report it is fresh, so polling can start at once.
  PcState state() const { return states.empty() ? PcState::fresh : states.back(); }

  std::shared_ptr<GstRtcStack> stack;
  PeerConnectionPtr pc;
  StreamPtr media;
  std::vector<TrackPtr> tracks;
  std::vector<PcState> states;
  std::vector<Candidate> candidates;
  // Index of the first candidate not yet handed over. trade() moves it forward, so each candidate
  // goes out once, even across a restart.
  size_t sentCandidates = 0;
};

// Hands each side's new candidates to the other.
void trade(Peer& from, Peer& to) {
  while (from.sentCandidates < from.candidates.size()) runTask(to.pc->addCandidate(from.candidates[from.sentCandidates++]));
}

class GstStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QStringList missing = gst::missingElements(GstRtcStack::requiredElements(true) +
                                                     QStringList{QStringLiteral("audiotestsrc"), QStringLiteral("videotestsrc")});
    if (!missing.isEmpty()) GTEST_SKIP() << "GStreamer elements missing: " << missing.join(", ").toStdString();
  }

  // A offers audio + video, B answers with its own; both connect.
  void call() {
    a.open();
    b.open();
    // The lines are made with no track and filled through replaceTrack before the offer is
    // created.
    auto audio = a.pc->addTransceiver(QStringLiteral("audio"), QStringLiteral("sendrecv"), nullptr);
    auto video = a.pc->addTransceiver(QStringLiteral("video"), QStringLiteral("sendrecv"), nullptr);
    runTask(audio->sender()->replaceTrack(a.media->firstOf(QStringLiteral("audio"))));
    runTask(video->sender()->replaceTrack(a.media->firstOf(QStringLiteral("video"))));
    const Description offer = runTask(a.pc->createOffer(false));
    runTask(a.pc->setLocalDescription(offer));
    runTask(b.pc->setRemoteDescription(offer));
    // Each receiving line raised its track as the offer applied, before any RTP.
    ASSERT_EQ(b.tracks.size(), 2u) << offer.sdp.toStdString();
    for (const auto& t : b.pc->transceivers()) {
      // Set before createAnswer, so that the answer offers B's media back on the same lines and A
      // gets tracks too.
      t->setDirection(QStringLiteral("sendrecv"));
      runTask(t->sender()->replaceTrack(b.media->firstOf(t->receiverKind())));
    }
    const Description answer = runTask(b.pc->createAnswer());
    runTask(b.pc->setLocalDescription(answer));
    runTask(a.pc->setRemoteDescription(answer));
    // A's tracks come with B's answer, as B's came with the offer.
    ASSERT_EQ(a.tracks.size(), 2u);
    ASSERT_TRUE(connectBoth());
  }
  // Trades candidates until both sides are connected.
  bool connectBoth() {
    // Candidates keep arriving while connections form, so every poll passes on the new ones in
    // both directions before it looks at the states.
    return waitUntil([&] {
      trade(a, b);
      trade(b, a);
      return a.state() == PcState::connected && b.state() == PcState::connected;
    }, kWaitMs);
  }

  // The two sides differ in tone and colour, so a side that showed its own picture would fail the
  // colour checks.
  Peer a{sources(440, QStringLiteral("red"))};
  Peer b{sources(880, QStringLiteral("blue"))};
};

TEST_F(GstStackTest, TwoConnectionsCarryEachSidesColourAndSound) {
  call();
  // A failed ASSERT inside call() leaves only call(), so each test has to stop itself here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&] { return looks(b.remote("video")->frame(), Qt::red); }, kWaitMs))
      << middleOf(b.remote("video")->frame()).name().toStdString();
  ASSERT_TRUE(waitUntil([&] { return looks(a.remote("video")->frame(), Qt::blue); }, kWaitMs))
      << a.remote("video")->buffers() << " " << a.remote("audio")->buffers() << " " << b.remote("video")->buffers() << " "
      << b.remote("audio")->buffers();
  // The thresholds leave a wide gap: above 3000 counts as the tone, below 100 as silence.
  ASSERT_TRUE(waitUntil([&] { return a.remote("audio")->lastPeak() > 3000 && b.remote("audio")->lastPeak() > 3000; }, kWaitMs));

  // A disabled track keeps sending, silent and black.
  a.media->firstOf(QStringLiteral("audio"))->setEnabled(false);
  a.media->firstOf(QStringLiteral("video"))->setEnabled(false);
  EXPECT_TRUE(waitUntil([&] { return b.remote("audio")->lastPeak() < 100; }, kWaitMs));
  EXPECT_TRUE(waitUntil([&] { return looks(b.remote("video")->frame(), Qt::black); }, kWaitMs));
  // Sound is turned back on without a new offer, so enabling a track needs no negotiation.
  a.media->firstOf(QStringLiteral("audio"))->setEnabled(true);
  EXPECT_TRUE(waitUntil([&] { return b.remote("audio")->lastPeak() > 3000; }, kWaitMs));
}

TEST_F(GstStackTest, ACutPathGoesDisconnectedAndARestartCarriesMediaOnAFreshConnection) {
  call();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&] { return looks(b.remote("video")->frame(), Qt::red); }, kWaitMs));
  a.stack->cutConnections();
  ASSERT_TRUE(waitUntil([&] { return a.state() == PcState::disconnected && b.state() == PcState::disconnected; }, kWaitMs));

  // True asks for a restart, where call() passed false. The rest of the exchange is the same as
  // the first.
  const Description offer = runTask(a.pc->createOffer(true));
  runTask(a.pc->setLocalDescription(offer));
  runTask(b.pc->setRemoteDescription(offer));
  const Description answer = runTask(b.pc->createAnswer());
  runTask(b.pc->setLocalDescription(answer));
  runTask(a.pc->setRemoteDescription(answer));
  // Both latest states are disconnected by now, so the earlier connected entries cannot satisfy
  // this wait.
  ASSERT_TRUE(connectBoth());
  // The same remote tracks: no new track events, and media flows again.
  EXPECT_EQ(b.tracks.size(), 2u);
  // The counter also holds buffers from before the cut, so growth is what proves new media. From
  // 100, the check passes at 111.
  const quint64 before = b.remote("video")->buffers();
  EXPECT_TRUE(waitUntil([&] { return b.remote("video")->buffers() > before + 10; }, kWaitMs));
  EXPECT_TRUE(waitUntil([&] { return a.remote("audio")->lastPeak() > 3000; }, kWaitMs));
}

// A has no microphone: its audio line has no track. B still hears from it (silence), so neither
// side takes the quiet for a broken path; a microphone that comes later is heard, and one that
// goes leaves silence again. A path that carries nothing goes disconnected, not before 2 s.
TEST_F(GstStackTest, ALineWithoutAMicrophoneSendsSilenceAndTheConnectionHolds) {
  a.open();
  b.open();
  // Neither a track nor a replaceTrack call follows, so the offer goes out with an empty audio
  // line.
  auto line = a.pc->addTransceiver(QStringLiteral("audio"), QStringLiteral("sendrecv"), nullptr);
  const Description offer = runTask(a.pc->createOffer(false));
  runTask(a.pc->setLocalDescription(offer));
  runTask(b.pc->setRemoteDescription(offer));
  ASSERT_EQ(b.pc->transceivers().size(), 1u);
  b.pc->transceivers().front()->setDirection(QStringLiteral("sendrecv"));
  runTask(b.pc->transceivers().front()->sender()->replaceTrack(b.media->firstOf(QStringLiteral("audio"))));
  const Description answer = runTask(b.pc->createAnswer());
  runTask(b.pc->setLocalDescription(answer));
  runTask(a.pc->setRemoteDescription(answer));
  ASSERT_TRUE(connectBoth());
  auto heard = b.remote("audio");
  ASSERT_TRUE(heard);
  // Buffers first, then loudness: a low peak alone could also mean that nothing had arrived.
  ASSERT_TRUE(waitUntil([&] { return heard->buffers() > 50; }, kWaitMs));
  EXPECT_LT(heard->lastPeak(), 100);
  ASSERT_TRUE(waitUntil([&] { return a.remote("audio")->lastPeak() > 3000; }, kWaitMs));

  // Several times the watch's bound: still connected on both sides.
  EXPECT_FALSE(waitUntil([&] { return a.state() != PcState::connected || b.state() != PcState::connected; }, 6000));
  // The list keeps every reported change, so a short drop between two polls is caught as well.
  EXPECT_EQ(std::count(a.states.begin(), a.states.end(), PcState::disconnected), 0);
  EXPECT_EQ(std::count(b.states.begin(), b.states.end(), PcState::disconnected), 0);

  // The line was negotiated as sendrecv while empty, so a track can be put in and taken out again
  // with no new offer.
  runTask(line->sender()->replaceTrack(a.media->firstOf(QStringLiteral("audio"))));
  EXPECT_TRUE(waitUntil([&] { return heard->lastPeak() > 3000; }, kWaitMs));
  runTask(line->sender()->replaceTrack(nullptr));
  EXPECT_TRUE(waitUntil([&] { return heard->lastPeak() < 100; }, kWaitMs));
  // Silence must still be sent, so the count has to go on rising after the track is gone.
  const quint64 quiet = heard->buffers();
  EXPECT_TRUE(waitUntil([&] { return heard->buffers() > quiet + 50; }, kWaitMs));

  QElapsedTimer cut;
  // Started before the cut, so the measured time covers the whole wait until both sides report the
  // loss.
  cut.start();
  a.stack->cutConnections();
  ASSERT_TRUE(waitUntil([&] { return a.state() == PcState::disconnected && b.state() == PcState::disconnected; }, kWaitMs));
  EXPECT_GE(cut.elapsed(), 2000);
}

// Through a sound server the devices are its own: a microphone when it has one, never the copy
// of its speakers' sound that it also lists as a source.
TEST_F(GstStackTest, TheDevicesHoldMicrophonesButNoMonitor) {
  for (bool microphone : {false, true}) {
    SCOPED_TRACE(microphone ? "with a microphone" : "speakers only");
    // Declared before the stack inside the loop, so each round has its own server and the stack is
    // destroyed first.
    pelk::testing::SoundServer sound;
    // An empty string means it started. Otherwise the text is the reason, and the test is skipped
    // with it.
    const QString why = sound.start({.microphone = microphone});
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    sound.useInThisProcess();
    GstRtcStack stack;
    QStringList inputs, outputs;
    for (const Device& d : runTask(stack.devices())) {
      if (d.kind == QLatin1String("audioinput")) inputs << d.id;
      if (d.kind == QLatin1String("audiooutput")) outputs << d.id;
    }
    // The joined list is compared whole, so a monitor listed as an extra input would fail both
    // rounds.
    EXPECT_EQ(inputs.join(' ').toStdString(), microphone ? "microphone" : "");
    EXPECT_EQ(outputs.join(' ').toStdString(), "speakers");
  }
  // Later tests in this process should not look for the server that has just gone.
  qunsetenv("PULSE_SERVER");
}

TEST_F(GstStackTest, BadDescriptionsAndCandidatesAreRefused) {
  a.open();
  // Empty text, text that is no description, and a session header without a single media line.
  const std::vector<QString> sdps{QString(), QStringLiteral("hello"), QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n")};
  for (const auto& sdp : sdps) {
    EXPECT_THROW(runTask(a.pc->setRemoteDescription({QStringLiteral("offer"), sdp})), FormatError) << sdp.toStdString();
  }
  // In order: a candidate cut off after its address, text that is no candidate, a well-formed one
  // that names no line, and a well-formed one with an unknown line name and a negative index.
  const std::vector<Candidate> bad{
      {QStringLiteral("candidate:1 1 UDP 1 127.0.0.1"), QStringLiteral("0"), 0},
      {QStringLiteral("garbage ! fakesink"), QStringLiteral("0"), 0},
      {QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host"), std::nullopt, std::nullopt},
      {QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host"), QStringLiteral("9"), -1},
  };
  for (const auto& c : bad) EXPECT_THROW(runTask(a.pc->addCandidate(c)), FormatError) << c.candidate->toStdString();
}

}  // namespace
}  // namespace pelk::rtc
