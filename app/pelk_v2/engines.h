#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "calls/call_manager.h"
#include "pelk_v2/app_lock.h"
#include "pelk_v2/update_model.h"

namespace pelk {

class ClientSession;
class Prefs;

// STAND-IN. The long-lived engine of the notification area is not built yet: this class only
// gives start-up and the interface root the shape they use and does next to nothing.

// Whether the system lets the program show notifications.
enum class NotifyPermission { notAsked, granted, denied };

// Stand-in: shows no notifications and counts nothing; it only hands a tapped chat to the
// home's opener and keeps the permission asked for.
class Notifier : public QObject {
  Q_OBJECT
 public:
  using OpenChat = std::function<void(qint64 chatId)>;
  Notifier(ClientSession& client, CallManager& calls, QObject* parent = nullptr);
  QCoro::Task<void> start();
  // Unread messages in unmuted chats; -1 before the first count.
  int unread() const { return _unread; }
  // The count is kept by the notification area once it exists; tests set it.
  void setUnread(int unread);

  // The home's opener of a tapped notification's chat; a tap that came before is delivered
  // at once.
  void attach(OpenChat open);
  void detach();
  // A notification was tapped.
  void tapped(qint64 chatId);
  // The chat is on screen: its pending notification goes.
  void chatOpened(qint64 chatId);
  std::optional<qint64> lastOpened() const { return _lastOpened; }
  NotifyPermission permission() const { return _permission; }
  // Asks the system for permission; this desktop grants it.
  QCoro::Task<void> enable();
 signals:
  void changed();

 private:
  OpenChat _open;
  int _unread = -1;
  std::optional<qint64> _pendingTap, _lastOpened;
  NotifyPermission _permission = NotifyPermission::notAsked;
};

}  // namespace pelk
