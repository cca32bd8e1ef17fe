#pragma once
#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace pelk {

// Whether the system lets the program show notifications.
enum class NotifyPermission { notAsked, granted, denied, unsupported };

// The system's notifications ("toasts") and the unread total in the window title. Failures of
// the system service never reach the caller.
class NotifyPlatform {
 public:
  using OnTap = std::function<void(qint64 chatId)>;
  using SetTitle = std::function<void(const QString& title)>;

  virtual ~NotifyPlatform() = default;
  virtual NotifyPermission permission() const = 0;
  // Connects to the notification service; onTap gets the chat of a clicked notification.
  virtual QCoro::Task<void> init(OnTap onTap) = 0;
  // Shows (or replaces) the notification with this identifier; a click gives chatId back.
  virtual QCoro::Task<void> show(QString title, QString body, qint64 id, qint64 chatId, bool call = false) = 0;
  virtual QCoro::Task<void> cancel(qint64 id) = 0;
  // The chat of the notification whose click started the program, if one did.
  virtual QCoro::Task<std::optional<qint64>> launchChat() = 0;
  virtual QCoro::Task<bool> requestPermission() = 0;
  virtual QCoro::Task<void> refreshPermission() = 0;
  // Server push; nothing here offers it.
  virtual QCoro::Task<bool> enablePush() { co_return false; }
  // The window title with the unread total.
  virtual void setUnread(int n) = 0;

  // "Pelk", or "Pelk (n)" while something is unread.
  static QString titleFor(int n);
  // A clicked notification's payload: a decimal chat id, or none.
  static std::optional<qint64> payloadChat(const QString& payload);
};

// Desktop notifications over the session bus (org.freedesktop.Notifications). Identifiers
// are ours; the service's own numbers are kept per identifier, so a new notification of an
// identifier replaces the one shown. The window title goes through setTitle.
class DbusNotify final : public QObject, public NotifyPlatform {
  Q_OBJECT
 public:
  explicit DbusNotify(SetTitle setTitle, QDBusConnection bus = QDBusConnection::sessionBus());
  NotifyPermission permission() const override { return _permission; }
  QCoro::Task<void> init(OnTap onTap) override;
  QCoro::Task<void> show(QString title, QString body, qint64 id, qint64 chatId, bool call = false) override;
  QCoro::Task<void> cancel(qint64 id) override;
  QCoro::Task<std::optional<qint64>> launchChat() override;
  QCoro::Task<bool> requestPermission() override;
  QCoro::Task<void> refreshPermission() override;
  void setUnread(int n) override;
  bool ready() const { return _ready; }

 private slots:
  void onAction(uint serverId, const QString& action);
  void onClosed(uint serverId, uint reason);

 private:
  QCoro::Task<bool> _probe();
  QDBusPendingCall _close(uint serverId);

  SetTitle _setTitle;
  QDBusConnection _bus;
  OnTap _onTap;
  bool _ready = false;
  bool _markup = false;  // the service renders markup in the body
  bool _listening = false;
  NotifyPermission _permission = NotifyPermission::notAsked;
  QHash<qint64, uint> _shown;         // our identifier -> the service's
  QHash<uint, QString> _payloads;     // the service's identifier -> payload
  // Our identifier -> the newest show or cancel of it still waiting for the service's answer.
  QHash<qint64, quint64> _latest;
  quint64 _requests = 0;
};

// The system's notifications for this desktop.
std::unique_ptr<NotifyPlatform> createNotifyPlatform(NotifyPlatform::SetTitle setTitle);

// Records what it was asked and can click a notification, as the service would.
class FakeNotifyPlatform final : public NotifyPlatform {
 public:
  struct Toast {
    QString title, body;
    qint64 id = 0;
    qint64 chatId = 0;
    bool call = false;
  };
  NotifyPermission permission() const override { return perm; }
  QCoro::Task<void> init(OnTap onTap) override;
  QCoro::Task<void> show(QString title, QString body, qint64 id, qint64 chatId, bool call = false) override;
  QCoro::Task<void> cancel(qint64 id) override;
  QCoro::Task<std::optional<qint64>> launchChat() override;
  QCoro::Task<bool> requestPermission() override;
  QCoro::Task<void> refreshPermission() override;
  QCoro::Task<bool> enablePush() override;
  void setUnread(int n) override;

  // The notification on screen with this identifier, if any.
  const Toast* shown(qint64 id) const;
  // Clicks the notification with this identifier; false when none is on screen.
  bool tap(qint64 id);

  NotifyPermission perm = NotifyPermission::notAsked;
  std::optional<qint64> launchedBy;
  std::vector<Toast> toasts;     // every one shown, in order
  std::vector<qint64> cancels;   // every identifier cancelled, in order
  std::vector<Toast> onScreen;   // shown and neither cancelled nor clicked
  QString title;
  int pushes = 0;
  OnTap onTap;
};

}  // namespace pelk
