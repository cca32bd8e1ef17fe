/*
 * Gathers a peer's tracks into one stream: add queues _take on the chain, which creates the stream
 * on the first track and shows it after each one.
 */
#include "calls/remote_media.h"

namespace pelk {

QCoro::Task<void> RemoteCallMedia::add(rtc::TrackPtr track) {
  auto job = _chain.run([this, track] { return _take(track); });
  co_await job;
}

QCoro::Task<void> RemoteCallMedia::_take(rtc::TrackPtr track) {
  if (_closed) co_return;
  if (!_stream) _stream = _create();
  if (_closed) co_return;
  for (const auto& old : _stream->tracks()) {
    if (old->kind() == track->kind() && old->id() != track->id()) _stream->removeTrack(old);
  }
  bool present = false;
  for (const auto& t : _stream->tracks()) present = present || t->id() == track->id();
  if (!present) _stream->addTrack(track);
  if (_closed) co_return;
  auto shown = _show(_stream);
  co_await shown;
}

QCoro::Task<void> RemoteCallMedia::close() {
  // Set before queueing, so a track still waiting returns at the top of _take.
  _closed = true;
  // The queue runs out behind this empty step.
  auto drained = _chain.run([]() -> QCoro::Task<void> { co_return; });
  co_await drained;
  // The exchange empties _stream first, so a second close disposes nothing.
  if (auto s = std::exchange(_stream, nullptr)) s->dispose();
}

}  // namespace pelk
