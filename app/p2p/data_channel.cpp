/*
 * Carries a TransferChannel over a DcPort and turns connection candidates into JSON and back.
 * Incoming messages go from the port's callback into the stream in the shared State, where what
 * piles up behind a paused reader is counted; outgoing bytes wait on the drained signal that the
 * port's low-buffer callback fires. The callbacks hold State and port weakly, so a call that comes
 * after the channel is gone does nothing.
 */
#include "data_channel.h"

#include <cmath>

#include "errors.h"

namespace pelk {

Json DcCandidate::toJson() const {
  return Json{{"candidate", ss(candidate)},
              {"sdpMid", sdpMid ? Json(ss(*sdpMid)) : Json()},
              {"sdpMLineIndex", sdpMLineIndex ? Json(*sdpMLineIndex) : Json()}};
}

std::optional<DcCandidate> DcCandidate::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  DcCandidate out;
  if (auto it = value.find("candidate"); it != value.end() && it->is_string()) out.candidate = qs(it->get<std::string>());
  if (auto it = value.find("sdpMid"); it != value.end() && it->is_string()) out.sdpMid = qs(it->get<std::string>());
  if (auto it = value.find("sdpMLineIndex"); it != value.end() && it->is_number()) {
    const double d = it->get<double>();
    // Checked before the cast, because converting a double outside the range of qint64 is
    // undefined. 2.7 becomes 2, while 1e9 or more leaves the field unset.
    if (std::isfinite(d) && std::abs(d) < 1e9) out.sdpMLineIndex = qint64(std::trunc(d));
  }
  return out;
}

DcChannel::DcChannel(std::shared_ptr<DcPort> port, std::function<void()> activity)
    : _port(std::move(port)), _s(std::make_shared<State>()) {
  _s->activity = std::move(activity);
  std::weak_ptr<State> weak = _s;
  std::weak_ptr<DcPort> weakPort = _port;
  _port->onMessage = [weak, weakPort](ChannelMessage m) {
    auto s = weak.lock();
    if (!s) return;
    if (s->activity) s->activity();
    // What waits for a paused reader is bounded: past kMaxBacklog the peer is held back.
    if (!s->stream.flowing() && !s->stream.isClosed()) {
      // Text counts two bytes per QString unit, so 1000 characters add 2000.
      s->backlog += m.isText ? m.text.size() * 2 : m.bytes.size();
      auto port = weakPort.lock();
      if (port && s->backlog > kMaxBacklog) port->holdIncoming(true);
    }
    s->stream.add(std::move(m));
  };
  _port->setBufferedAmountLowThreshold(kLowMark);
  _port->onBufferedAmountLow = [weak] {
    if (auto s = weak.lock()) s->drained.fire();
  };
  _s->stream.onFlow = [weak, weakPort](bool flowing) {
    auto s = weak.lock();
    auto port = weakPort.lock();
    if (!s || !port || !flowing) return;
    s->backlog = 0;
    port->holdIncoming(false);
  };
  _s->stream.onCancel = [weakPort] {
    if (auto port = weakPort.lock()) port->holdIncoming(false);
  };
}

DcChannel::~DcChannel() {
  // The port is shared and may outlive this channel, so its callbacks are cleared and a peer held
  // back for a paused reader is let go.
  _port->onMessage = nullptr;
  _port->onBufferedAmountLow = nullptr;
  _port->holdIncoming(false);
}

QCoro::Task<void> DcChannel::sendText(QString text) {
  if (!_port->isOpen()) throw StateError(QStringLiteral("канал закрыт"));
  _port->sendText(text);
  co_return;
}

QCoro::Task<void> DcChannel::sendBytes(QByteArray bytes) {
  if (!_port->isOpen()) throw StateError(QStringLiteral("канал закрыт"));
  _port->sendBytes(bytes);
  if (_s->activity) _s->activity();
  _sinceCheck += bytes.size();
  if (_sinceCheck < kCheckBytes) co_return;
  _sinceCheck = 0;
  // From here on the loop uses these copies and no member, so the channel may be destroyed while
  // it waits.
  auto port = _port;
  auto s = _s;
  while (port->bufferedAmount() > kMaxBuffered) {
    if (!port->isOpen()) throw StateError(QStringLiteral("канал закрыт"));
    co_await s->drained.wait(kPollMs);
  }
}

void DcChannel::closedByPeer() { _s->stream.close(); }

void DcChannel::close() {
  closedByPeer();
  _port->close();
}

}  // namespace pelk
