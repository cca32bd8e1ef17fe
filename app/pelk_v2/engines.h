#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "calls/call_manager.h"
#include "pelk_v2/app_lock.h"

namespace pelk {

class ClientSession;
class Prefs;

// STAND-INS. The long-lived engines of the notification and update areas are not built
// yet: these classes only give start-up and the interface root the shape they use and do next
// to nothing. Each area replaces its own stand-in with the real engine.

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

// What an offered newer version shows on its banners.
struct UpdateOffer {
  QString version;                 // the release's version
  QString status;                  // the status line
  bool failed = false;             // the status line is an error
  std::optional<double> progress;  // 0..1 while downloading
  bool dismissed = false;          // the user hid the chat list's banner for this version
};

// Stand-in: checks for no update; the offer is what the update area fills in.
class UpdateModel : public QObject {
  Q_OBJECT
 public:
  explicit UpdateModel(ClientSession& client, QObject* parent = nullptr);
  // Effective once.
  QCoro::Task<void> start();
  bool started() const { return _started; }
  bool hasUpdate() const { return _offer.has_value(); }
  // The chat list's banner: an offer while it downloads or was not hidden.
  bool showBanner() const { return _offer && (_offer->progress || !_offer->dismissed); }
  const std::optional<UpdateOffer>& offer() const { return _offer; }
  void setOffer(std::optional<UpdateOffer> offer);
  // Looks for a newer version; `silent` shows nothing when none is found. No-op here;
  // checks() counts the calls.
  QCoro::Task<void> check(bool silent);
  int checks() const { return _checks; }
 signals:
  void changed();

 private:
  bool _started = false;
  int _checks = 0;
  std::optional<UpdateOffer> _offer;
};


}  // namespace pelk
