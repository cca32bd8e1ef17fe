#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "calls/call_manager.h"
#include "calls/tone_player.h"
#include "chain.h"
#include "chat_models.h"
#include "update/update_model.h"
#include "platform/notify_platform.h"
#include "state/chat_message.h"
#include "state/client_status.h"

namespace pelk {

class ChatsModel;
class PelkClient;
class Prefs;

// What the notifier runs on; tests give fakes.
struct NotifierDeps {
  std::shared_ptr<NotifyPlatform> platform;
  std::shared_ptr<TonePlayer> messageTones;  // the message sound
  std::shared_ptr<TonePlayer> sirenTones;    // keyword alarms: never cut by a message sound
  std::function<void()> showWindow;          // restores, shows and focuses the window
  std::function<void(int)> trayUnread;       // the tray's tooltip

  // A platform that records its notifications, and no sound or window.
  static NotifierDeps quiet();
};

// Turns what happens in the client into signals for the user: a sound for a message while
// the window is in front, a notification when it is not, the siren of keyword alarms,
// call and new-version notifications, the unread total in the title and the tray, and a
// clicked notification handed to the home, which opens its chat.
class Notifier : public QObject {
  Q_OBJECT
 public:
  using OpenChat = std::function<void(qint64 chatId)>;
  enum class Lifecycle { resumed, inactive, hidden, detached };

  static constexpr qint64 kCallToast = 1000000000;  // added to the chat id
  static constexpr qint64 kUpdateToast = 999999999;
  static constexpr double kMessageVolume = 0.6;

  // client may be given later through attachClient (start-up makes it after the notifier).
  Notifier(PelkClient* client, CallManager& calls, NotifierDeps deps, QObject* parent = nullptr);
  ~Notifier() override;

  // Follows this client session from now on: its sign-in, its chats and its messages.
  void attachClient(PelkClient* client);
  PelkClient* client() const;
  // New versions are announced from this model.
  void setUpdates(UpdateModel* updates);

  // Connects to the notification service and starts listening. Not awaited by start-up.
  QCoro::Task<void> start();
  void dispose();

  // The home's opener of a clicked notification's chat; a click that came before is
  // delivered at once.
  void attach(OpenChat open);
  void detach();
  // The chat is on screen: its notification goes.
  void chatOpened(qint64 chatId);
  // Asks the system to show notifications; true when it lets us.
  QCoro::Task<bool> enable();
  // The application came to the front, went behind or ends. start follows the
  // application's state; tests call it directly.
  void lifecycleChanged(Lifecycle state);

  // Settings (read from the preferences on every use).
  bool messages() const;
  QCoro::Task<void> setMessages(bool on);
  bool preview() const;
  QCoro::Task<void> setPreview(bool on);
  bool sound() const;
  QCoro::Task<void> setSound(bool on);
  bool closeToTray() const;
  QCoro::Task<void> setCloseToTray(bool on);
  bool keepAlive() const;
  NotifyPermission permission() const { return _platform->permission(); }

  // Unread messages in unmuted chats; -1 before the first count.
  int unread() const { return _unread; }
  // Publishes a total to the title, the tray and the listeners when it changed.
  void setUnread(int n);
  bool foreground() const { return _foreground; }
  NotifyPlatform& platform() const { return *_platform; }

 signals:
  void changed();

 private:
  void _wire();
  QCoro::Task<void> _write(QCoro::Task<void> (Prefs::*setter)(bool), bool on);
  QCoro::Task<void> _onIncoming(ChatMessagePtr message);
  QCoro::Task<void> _keywordAlarm(ChatMessagePtr message);
  QCoro::Task<void> _ding();
  void _onChats();
  void _onClient();
  void _onCalls();
  void _callNotice(std::function<QCoro::Task<void>()> task);
  void _onUpdates();
  void _tapped(qint64 chatId);
  void _clearVisible();
  void _forget(qint64 chatId);
  void _showWindow();
  bool _callLive() const;
  ChatsModel* _chats() const;
  Prefs* _prefs() const;
  bool _muted(const ChatDto& chat) const;

  QPointer<PelkClient> _client;
  CallManager& _calls;
  QPointer<UpdateModel> _updates;
  std::shared_ptr<NotifyPlatform> _platform;
  NotifierDeps _deps;
  bool _foreground = true;
  bool _alive = true;
  bool _started = false;
  int _unread = -1;
  std::vector<qint64> _shown;  // chats with a message notification, in the order shown
  Chain _callChain;
  CallSessionPtr _lastIncoming;
  std::optional<QString> _queuedCall;
  std::optional<AuthStatus> _lastStatus;
  std::optional<QString> _lastKey;
  OpenChat _open;
  std::optional<qint64> _pendingTap;
  std::vector<QMetaObject::Connection> _links;  // to the client and its chats
  std::vector<QMetaObject::Connection> _appLinks;
};

}  // namespace pelk
