/*
 * Answers the stack interface from memory, so call logic runs without devices or a network.
 * Descriptions are text built from a connection's transceivers, and setRemoteDescription reads
 * such text back to add transceivers and raise tracks. Captures follow the script in `capture`;
 * requests, streams and connections are kept in lists that can be read afterwards. Connection
 * events come only when gather, setState or setIce is called.
 */
#include "calls/rtc/fake_stack.h"

#include <algorithm>

#include "errors.h"

namespace pelk::rtc {

void FakeStream::addTrack(TrackPtr track) {
  if (std::none_of(_tracks.begin(), _tracks.end(), [&](const TrackPtr& t) { return t->id() == track->id(); })) {
    _tracks.push_back(std::move(track));
  }
}

// Compares pointers where addTrack compares ids: another object with the same id does not remove
// the stored one.
void FakeStream::removeTrack(const TrackPtr& track) {
  std::erase_if(_tracks, [&](const TrackPtr& t) { return t == track; });
}

QCoro::Task<void> FakeSender::replaceTrack(TrackPtr track) {
  _track = std::move(track);
  co_return;
}

QCoro::Task<void> FakeSender::setParameters(SendParameters p) {
  params = std::move(p);
  co_return;
}

// Writes one m-line per transceiver in the order of `all`, so a line's index is also its
// transceiver's index. The "\r\nm=" in front of each line is what setRemoteDescription splits on.
QString FakePeerConnection::describe(const QString& type, bool restart) const {
  QString sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=%1\r\nt=0 0\r\n").arg(type);
  if (restart) sdp += QStringLiteral("a=ice-options:restart\r\n");
  for (const auto& t : all) {
    sdp += QStringLiteral("m=%1 9 UDP/TLS/RTP/SAVPF 96\r\na=%2\r\n").arg(t->kind, t->direction);
    if (t->kind == QLatin1String("video")) sdp += QStringLiteral("a=rtpmap:96 VP8/90000\r\n");
  }
  return sdp;
}

QCoro::Task<Description> FakePeerConnection::createOffer(bool iceRestart) {
  if (closed) throw StateError(QStringLiteral("соединение закрыто"));
  offerRestarts.push_back(iceRestart);
  co_return Description{QStringLiteral("offer"), describe(QStringLiteral("offer"), iceRestart)};
}

QCoro::Task<Description> FakePeerConnection::createAnswer() {
  if (closed) throw StateError(QStringLiteral("соединение закрыто"));
  co_return Description{QStringLiteral("answer"), describe(QStringLiteral("answer"), false)};
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(Description d) {
  // A rollback changes the state like an answer does, and it is recorded in `local` like the other
  // types.
  if (d.type == QLatin1String("rollback")) {
    _signaling = SignalingState::stable;
  } else if (d.type == QLatin1String("offer")) {
    _signaling = SignalingState::haveLocalOffer;
  } else {
    _signaling = SignalingState::stable;
  }
  local.push_back(std::move(d));
  co_return;
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(Description d) {
  if (!d.sdp.startsWith(QLatin1String("v=0"))) throw StateError(QStringLiteral("описание не разобрано"));
  remote.push_back(d);
  const bool offer = d.type == QLatin1String("offer");
  _signaling = offer ? SignalingState::haveRemoteOffer : SignalingState::stable;
  // Sections in order; an offer adds receiving transceivers for the ones we lack.
  std::vector<std::pair<QString, bool>> sections;  // kind, sends
  // The split removes "m=", so a media part begins with its kind, as in "audio 9 UDP/TLS...". The
  // session header begins with "v=0" and is skipped.
  for (const QString& part : d.sdp.split(QStringLiteral("\r\nm="))) {
    if (!part.startsWith(QLatin1String("audio")) && !part.startsWith(QLatin1String("video"))) continue;
    const bool sends = !part.contains(QLatin1String("a=recvonly")) && !part.contains(QLatin1String("a=inactive"));
    // "audio" and "video" both have five letters, so the first five are the kind.
    sections.emplace_back(part.left(5), sends);
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    // With one transceiver and an offer of audio and video, index 1 lies past the end and gets a
    // recvonly video transceiver. An answer adds none.
    if (offer && i >= all.size()) all.push_back(std::make_shared<FakeTransceiver>(sections[i].first, QStringLiteral("recvonly")));
  }
  // The state and the transceivers are already updated here; only the track events are held back.
  if (withholdTracks) co_return;
  for (const auto& [kind, sends] : sections) {
    if (!sends || !onTrack) continue;
    // The counter runs on across descriptions, so applying the same single audio line twice raises
    // remote-audio-1 and then remote-audio-2.
    onTrack(TrackEvent{std::make_shared<FakeTrack>(QStringLiteral("remote-%1-%2").arg(kind).arg(++_trackSeq), kind)});
  }
}

QCoro::Task<void> FakePeerConnection::addCandidate(Candidate c) {
  // A refused candidate throws before it is recorded, so `added` holds just the accepted ones.
  if (c.candidate && c.candidate->contains(QLatin1String("bad"))) throw StateError(QStringLiteral("кандидат не принят"));
  added.push_back(std::move(c));
  co_return;
}

TransceiverPtr FakePeerConnection::addTransceiver(const QString& kind, const QString& direction, StreamPtr stream) {
  auto t = std::make_shared<FakeTransceiver>(kind, direction);
  t->sender()->setStreams(std::move(stream));
  all.push_back(t);
  return t;
}

std::vector<TransceiverPtr> FakePeerConnection::transceivers() const { return {all.begin(), all.end()}; }

QCoro::Task<SenderPtr> FakePeerConnection::addTrack(TrackPtr track, StreamPtr stream) {
  auto t = std::make_shared<FakeTransceiver>(track->kind(), QStringLiteral("sendrecv"));
  t->sender()->setStreams(std::move(stream));
  auto sender = t->sender();
  // The sender has its track before the transceiver is listed, so describe does not see a
  // half-made entry.
  co_await sender->replaceTrack(std::move(track));
  all.push_back(t);
  co_return sender;
}

void FakePeerConnection::gather(const QString& candidate, const QString& mid, qint64 index) {
  if (onIceCandidate) onIceCandidate(Candidate{candidate, mid, index});
}

void FakePeerConnection::setState(PcState s) {
  if (onConnectionState) onConnectionState(s);
}

void FakePeerConnection::setIce(IceState s) {
  if (onIceConnectionState) onIceConnectionState(s);
}

QCoro::Task<PeerConnectionPtr> FakeStack::createPeerConnection(Json config) {
  if (failPeerConnection) throw StateError(QStringLiteral("нет элементов"));
  auto pc = std::make_shared<FakePeerConnection>(std::move(config));
  pcs.push_back(pc);
  co_return pc;
}

StreamPtr FakeStack::createLocalStream(const QString& label) {
  auto s = std::make_shared<FakeStream>(label);
  streams.push_back(s);
  return s;
}

QCoro::Task<StreamPtr> FakeStack::getUserMedia(Json constraints) {
  // Recorded before a scripted error can throw, so a failed request also counts as access for the
  // labels in devices().
  captures.push_back(constraints);
  auto stream = std::make_shared<FakeStream>(QStringLiteral("capture-%1").arg(++_seq));
  const Json& audio = constraints["audio"];
  const Json& video = constraints["video"];
  // Reads the id from the first "optional" entry alone; a request without that list gives an empty
  // id.
  auto idOf = [](const Json& c) -> QString {
    if (!c.is_object() || !c.contains("optional")) return {};
    return qs(c["optional"][0].value("sourceId", std::string()));
  };
  if (audio.is_object()) {
    if (!capture.micError.isEmpty()) throw StateError(capture.micError);
    if (capture.mics.isEmpty()) throw StateError(QStringLiteral("NotFoundError: no device"));
    stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("mic-track-%1").arg(_seq), QStringLiteral("audio")));
  }
  if (video.is_object()) {
    const QString id = idOf(video);
    // With camErrorFor empty, camError fails each video request. With camErrorFor "cam-2", a
    // request naming "cam-1" still succeeds.
    if (!capture.camError.isEmpty() && (capture.camErrorFor.isEmpty() || capture.camErrorFor == id)) {
      throw StateError(capture.camError);
    }
    // An empty camera list gives a stream without video and no error, unlike an empty microphone
    // list, which throws.
    if (!capture.cameras.isEmpty()) {
      stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("cam-track-%1").arg(_seq), QStringLiteral("video")));
    }
  }
  streams.push_back(stream);
  co_return stream;
}

QCoro::Task<StreamPtr> FakeStack::getDisplayMedia(Json constraints) {
  captures.push_back(constraints);
  if (!capture.screenError.isEmpty()) throw StateError(capture.screenError);
  auto stream = std::make_shared<FakeStream>(QStringLiteral("screen-%1").arg(++_seq));
  if (!capture.screenWithoutVideo) {
    stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("screen-track-%1").arg(_seq), QStringLiteral("video")));
  }
  streams.push_back(stream);
  co_return stream;
}

QCoro::Task<std::vector<Device>> FakeStack::devices() {
  std::vector<Device> out;
  const bool named = !capture.namesAfterAccess || !captures.empty();
  // The device id doubles as its label. hideIds blanks the id and leaves the label as it is.
  auto add = [&](const QStringList& ids, const QString& kind) {
    for (const auto& id : ids) out.push_back({capture.hideIds ? QString() : id, kind, named ? id : QString()});
  };
  add(capture.mics, QStringLiteral("audioinput"));
  add(capture.cameras, QStringLiteral("videoinput"));
  add(capture.outputs, QStringLiteral("audiooutput"));
  co_return out;
}

QCoro::Task<std::vector<ScreenSource>> FakeStack::screenSources(QSize) {
  co_return std::vector<ScreenSource>{{QStringLiteral("screen:0"), QStringLiteral("Экран 1"), QStringLiteral("screen"), {}}};
}

QCoro::Task<void> FakeStack::selectAudioInput(QString id) {
  input = id;
  co_return;
}

QCoro::Task<void> FakeStack::selectAudioOutput(QString id) {
  output = id;
  co_return;
}

namespace {
class FakeRenderer final : public Renderer {
 public:
  QCoro::Task<void> initialize() override { co_return; }
  void setSource(StreamPtr, std::optional<QString>) override {}
  void dispose() override {}
};
}  // namespace

std::unique_ptr<Renderer> FakeStack::createRenderer() { return std::make_unique<FakeRenderer>(); }

}  // namespace pelk::rtc
