#pragma once
#include <functional>

#include <qcoro/qcorotask.h>

#include "calls/rtc/stack.h"
#include "chain.h"

namespace pelk {

// The peer's tracks of one call gathered into one stream: the newest track of each kind.
class RemoteCallMedia {
 public:
  RemoteCallMedia(std::function<rtc::StreamPtr()> create, std::function<QCoro::Task<void>(rtc::StreamPtr)> show)
      : _create(std::move(create)), _show(std::move(show)) {}

  // Queues the track; completes when it was handled.
  QCoro::Task<void> add(rtc::TrackPtr track);
  // Takes no more tracks, lets the queue run out and disposes the stream.
  QCoro::Task<void> close();

  const rtc::StreamPtr& stream() const { return _stream; }
  bool closed() const { return _closed; }

 private:
  QCoro::Task<void> _take(rtc::TrackPtr track);

  std::function<rtc::StreamPtr()> _create;
  std::function<QCoro::Task<void>(rtc::StreamPtr)> _show;
  rtc::StreamPtr _stream;
  Chain _chain;
  bool _closed = false;
};

}  // namespace pelk
