#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "json.h"
#include "platform/net_platform.h"

class QWebSocket;

namespace pelk {

enum class RealtimeState { offline, connecting, online };

// The realtime WebSocket of the signed-in account: auth, 20 s pings with an 8 s pong
// deadline, a 12 s watchdog for "hello", reconnection after 1, 2, 4, 8, 15, 30 s, event
// acks and de-duplication. Frames of an old connection are ignored.
class Realtime : public QObject {
  Q_OBJECT

 public:
  Realtime(QString token, DevCa devCa, QUrl uri, bool notifications = false, QObject* parent = nullptr);
  ~Realtime() override;

  RealtimeState state() const { return _state; }
  // Called when the server closes with 4003 or 4401.
  void setUnauthorizedCallback(std::function<void()> callback) { _onUnauthorized = std::move(callback); }

  void start();
  void stop();
  void dispose();
  // Reconnects at once when offline and not stopped.
  void kick();
  // Sends on the current channel (also while connecting); dropped without one.
  void send(const Json& frame);
  // Waits for online (at most 12 s), then sends; StateError "Соединение закрыто" after stop,
  // TimeoutError when the wait runs out.
  QCoro::Task<void> sendWhenOnline(Json frame);
  // Hands what the channel still holds to the system now: the program is about to end.
  void flush();

  static constexpr qint64 pingMs = 20'000;
  static constexpr qint64 pongMs = 8'000;
  static constexpr qint64 watchdogMs = 12'000;
  static constexpr qint64 onlineWaitMs = 12'000;
  static constexpr int seenLimit = 5000;
  // The pause before the try after `failed` failed tries: 1, 2, 4, 8, 15, then 30 s.
  static qint64 backoffMs(int failed);

 signals:
  void stateChanged(pelk::RealtimeState state);
  // Every decoded frame that is not a duplicate, "hello" and "pong" included.
  void frame(const pelk::J& frame);

 private:
  void connectNow();
  void lost(QWebSocket* channel);
  void disconnectChannel();
  void onMessage(QWebSocket* channel, const QString& text);
  void setState(RealtimeState state);
  // True when the id was seen before; remembers it otherwise.
  bool seenBefore(const QString& eventId);

  QUrl _uri;
  QString _token;
  DevCa _devCa;
  bool _notifications = false;
  RealtimeState _state = RealtimeState::offline;
  QPointer<QWebSocket> _channel;
  ClockTimer _reconnect;
  ClockTimer _ping;
  ClockTimer _deadline;
  int _attempt = 0;
  bool _stopped = true;
  bool _disposed = false;
  std::list<QString> _seenOrder;
  std::unordered_map<QString, std::list<QString>::iterator> _seen;
  std::function<void()> _onUnauthorized;
};

}  // namespace pelk
