/*
 * Queues channel messages between a producer and one listener, and turns that callback stream into
 * a coroutine handing out one message per call. MessageStream delivers from drain(), which add(),
 * close(), listen() and resume() run after changing the state. MessageReader is such a listener:
 * it fills its own queue, pauses the stream above a byte limit, and wakes next() through
 * ArrivalWake. Their callbacks hold shared state blocks, so that state outlives a call already
 * under way.
 */
#include "transfer_channel.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace pelk {

void ArrivalWake::notify() {
  auto state = _state;
  if (!state->waiter) {
    state->pending = true;
    return;
  }
  auto* app = QCoreApplication::instance();
  // Two notifies before the loop turns queue two calls: the first takes the handle, the second may
  // resume a newer wait early, so waiters must recheck their condition in a loop.
  QMetaObject::invokeMethod(
      app,
      [state] {
        if (auto h = std::exchange(state->waiter, nullptr)) h.resume();
      },
      Qt::QueuedConnection);
}

bool MessageStream::flowing() const {
  return _state->listening && !_state->paused && !_state->cancelled;
}

void MessageStream::add(ChannelMessage message) {
  if (_state->closed || _state->cancelled) return;
  _state->queued.push_back(std::move(message));
  drain();
}

void MessageStream::close() {
  if (_state->closed) return;
  _state->closed = true;
  drain();
}

void MessageStream::listen(OnMessage onMessage, OnDone onDone) {
  if (_state->listening || _state->cancelled) return;
  _state->onMessage = std::move(onMessage);
  _state->onDone = std::move(onDone);
  _state->listening = true;
  flowChanged();
  drain();
}

void MessageStream::pause() {
  if (!flowing()) return;
  _state->paused = true;
  flowChanged();
}

void MessageStream::resume() {
  if (!_state->paused || _state->cancelled) return;
  _state->paused = false;
  flowChanged();
  drain();
}

void MessageStream::cancel() {
  if (_state->cancelled) return;
  auto state = _state;
  state->cancelled = true;
  state->queued.clear();
  state->onMessage = nullptr;
  state->onDone = nullptr;
  if (onCancel) onCancel();
}

void MessageStream::flowChanged() {
  if (onFlow) onFlow(flowing());
}

void MessageStream::drain() {
  auto state = _state;  // a callback may drop the stream's owner
  // An add() or resume() made inside a callback returns here; the outer loop delivers its message,
  // keeping the order.
  if (state->draining) return;
  state->draining = true;
  while (state->listening && !state->paused && !state->cancelled && !state->queued.empty()) {
    ChannelMessage m = std::move(state->queued.front());
    state->queued.pop_front();
    // Called through a copy, because a cancel() inside the callback clears onMessage while it
    // runs.
    auto deliver = state->onMessage;
    deliver(std::move(m));
  }
  if (state->listening && !state->cancelled && state->closed && state->queued.empty() &&
      !state->doneSent) {
    state->doneSent = true;
    if (auto done = state->onDone) done();
  }
  state->draining = false;
}

MessageReader::MessageReader(MessageStream& stream, qint64 maxQueuedBytes)
    : _stream(&stream), _state(std::make_shared<State>()), _maxQueuedBytes(maxQueuedBytes) {
  auto state = _state;
  MessageStream* s = _stream;
  const qint64 limit = _maxQueuedBytes;
  stream.listen(
      [state, s, limit](ChannelMessage m) {
        // Two bytes per UTF-16 unit; next() must subtract by the same formula.
        state->queuedBytes += m.isText ? m.text.size() * 2 : m.bytes.size();
        state->queued.push_back(std::move(m));
        if (state->queuedBytes > limit && !state->paused) {
          state->paused = true;
          s->pause();
        }
        state->arrived.notify();
      },
      [state] {
        state->ended = true;
        state->arrived.notify();
      });
}

MessageReader::~MessageReader() { cancel(); }

void MessageReader::cancel() {
  if (_cancelled) return;
  _cancelled = true;
  _state->ended = true;
  _state->queued.clear();
  _stream->cancel();
  _state->arrived.notify();
}

QCoro::Task<std::optional<ChannelMessage>> MessageReader::next() {
  auto state = _state;
  for (;;) {
    if (!state->queued.empty()) {
      ChannelMessage m = std::move(state->queued.front());
      state->queued.pop_front();
      state->queuedBytes -= m.isText ? m.text.size() * 2 : m.bytes.size();
      // Resuming waits for half the limit, so the producer isn't switched on and off at each
      // message: with 4194304, reading pauses above that and resumes at 2097152 or less.
      if (state->paused && state->queuedBytes <= _maxQueuedBytes / 2 && !_cancelled) {
        state->paused = false;
        _stream->resume();
      }
      co_return m;
    }
    if (state->ended) co_return std::nullopt;
    co_await state->arrived.wait();
  }
}

}  // namespace pelk
