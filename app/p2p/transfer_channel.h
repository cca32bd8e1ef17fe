#pragma once
#include <QByteArray>
#include <QString>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// One message of a transfer channel: a text or bytes.
struct ChannelMessage {
  static ChannelMessage ofText(QString text) { return {true, std::move(text), {}}; }
  static ChannelMessage ofBytes(QByteArray bytes) { return {false, {}, std::move(bytes)}; }
  bool isText = false;
  QString text;
  QByteArray bytes;
};

// Resumes the one coroutine waiting on it, on a later turn of the event loop, after notify().
// A notify with nobody waiting is kept for the next wait.
class ArrivalWake {
 public:
  ArrivalWake() : _state(std::make_shared<State>()) {}
  void notify();
  auto wait() { return Awaiter{_state.get()}; }

 private:
  struct State {
    std::coroutine_handle<> waiter;
    bool pending = false;
  };
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept { return std::exchange(state->pending, false); }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
  };
  std::shared_ptr<State> _state;
};

// A stream of channel messages with one listener. The producer adds and closes; the listener
// may pause, resume and cancel, and the producer hears that through onFlow and onCancel.
// Messages added before listen() or while paused wait in order.
class MessageStream {
 public:
  using OnMessage = std::function<void(ChannelMessage)>;
  using OnDone = std::function<void()>;

  // Producer side.
  void add(ChannelMessage message);
  void close();
  bool isClosed() const { return _state->closed; }
  // Whether a listener is taking messages now (listening, not paused, not cancelled).
  bool flowing() const;
  // Messages wait that the listener does not take now.
  bool backlogged() const { return !_state->queued.empty() && !flowing(); }
  std::function<void(bool flowing)> onFlow;
  std::function<void()> onCancel;

  // Listener side: one listener per stream.
  void listen(OnMessage onMessage, OnDone onDone);
  void pause();
  void resume();
  void cancel();

  MessageStream() : _state(std::make_shared<State>()) {}
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

 private:
  struct State {
    std::deque<ChannelMessage> queued;
    OnMessage onMessage;
    OnDone onDone;
    bool listening = false;
    bool paused = false;
    bool cancelled = false;
    bool closed = false;
    bool doneSent = false;
    bool draining = false;
  };
  void drain();
  void flowChanged();
  std::shared_ptr<State> _state;
};

// Reads a stream one message at a time. Reading pauses the stream while more than
// maxQueuedBytes wait unread, so a slow reader holds the producer back.
class MessageReader {
 public:
  explicit MessageReader(MessageStream& stream, qint64 maxQueuedBytes = 4 << 20);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next message, or nothing once the stream ended.
  QCoro::Task<std::optional<ChannelMessage>> next();
  // Stops listening; later next() calls give nothing.
  void cancel();

 private:
  struct State {
    std::deque<ChannelMessage> queued;
    qint64 queuedBytes = 0;
    bool ended = false;
    bool paused = false;
    ArrivalWake arrived;
  };
  MessageStream* _stream;
  std::shared_ptr<State> _state;
  qint64 _maxQueuedBytes;
  bool _cancelled = false;
};

// A channel that carries one transfer.
class TransferChannel {
 public:
  virtual ~TransferChannel() = default;
  virtual MessageStream& messages() = 0;
  // Complete when the channel has taken the message; fail when it cannot.
  virtual QCoro::Task<void> sendText(QString text) = 0;
  virtual QCoro::Task<void> sendBytes(QByteArray bytes) = 0;
  virtual void close() = 0;
};

}  // namespace pelk
