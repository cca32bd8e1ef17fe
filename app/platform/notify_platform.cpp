/*
 * Posts desktop notifications over D-Bus and leads a click on one back to its chat, beside an
 * in-memory double that records its calls. In DbusNotify, init connects the service's signals and
 * probes it, and show and cancel do nothing until a probe has succeeded. A shown notification
 * lives in two maps that change together: _shown finds the service's number for our identifier,
 * _payloads finds the chat for that number when a signal comes in. Because show suspends while the
 * service answers, _latest tells a returning call whether a later show or cancel has overtaken it.
 */
#include "notify_platform.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>
#include <algorithm>

#include <qcoro/qcorodbuspendingcall.h>

#include "log.h"

namespace pelk {

namespace {

const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotifyInterface = QStringLiteral("org.freedesktop.Notifications");
// Sent as the action key by show and compared in onAction, so both must use the same text or
// clicks are dropped.
const QString kClick = QStringLiteral("default");

// Builds the call without sending it. Callers append arguments in the order and with the exact
// integer types the service's signature expects.
QDBusMessage method(const QString& name) { return QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyInterface, name); }

}  // namespace

// Zero and negative totals give the bare name: 0 gives "Pelk", 5 gives "Pelk (5)".
QString NotifyPlatform::titleFor(int n) {
  return n < 1 ? QStringLiteral("Pelk") : QStringLiteral("Pelk (%1)").arg(n);
}

// Text that is not a whole decimal number, or one too large for qint64, gives none, so "42" yields
// 42 while "" and "42x" yield nothing.
std::optional<qint64> NotifyPlatform::payloadChat(const QString& payload) {
  bool ok = false;
  const qint64 chat = payload.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return chat;
}

DbusNotify::DbusNotify(SetTitle setTitle, QDBusConnection bus) : _setTitle(std::move(setTitle)), _bus(std::move(bus)) {}

QCoro::Task<bool> DbusNotify::_probe() {
  if (!_bus.isConnected()) {
    debugLog(QStringLiteral("уведомления"), QStringLiteral("шина сеанса недоступна"));
    co_return false;
  }
  // The object may be destroyed during either wait, so members are touched again only after self
  // is checked.
  QPointer<DbusNotify> self(this);
  QDBusPendingCall pending = _bus.asyncCall(method(QStringLiteral("GetServerInformation")));
  co_await pending;
  if (pending.isError()) {
    debugLog(QStringLiteral("уведомления"), pending.error().message());
    co_return false;
  }
  if (!self) co_return false;
  // A service that renders markup in the body gets our texts escaped, so names and
  // previews show as the text they are.
  QDBusPendingCall asking = _bus.asyncCall(method(QStringLiteral("GetCapabilities")));
  co_await asking;
  if (!self) co_return false;
  const QDBusPendingReply<QStringList> capabilities = asking;
  // A failed capabilities query still leaves the service usable; the body is then sent unescaped,
  // as for a service without markup.
  _markup = !capabilities.isError() && capabilities.value().contains(QStringLiteral("body-markup"));
  co_return true;
}

QCoro::Task<void> DbusNotify::init(OnTap onTap) {
  _onTap = std::move(onTap);
  // The flag keeps a repeated init from connecting twice, which would deliver each signal twice.
  // It stays false while the bus is down, so a later init can still connect.
  if (_bus.isConnected() && !_listening) {
    _listening = true;
    _bus.connect(kNotifyService, kNotifyPath, kNotifyInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onAction(uint, QString)));
    _bus.connect(kNotifyService, kNotifyPath, kNotifyInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onClosed(uint, uint)));
  }
  auto probing = refreshPermission();
  co_await probing;
}

QCoro::Task<void> DbusNotify::refreshPermission() {
  QPointer<DbusNotify> self(this);
  auto probing = _probe();
  const bool ready = co_await probing;
  if (!self) co_return;
  // Set together from one probe result, so permission() is granted exactly when show is let
  // through.
  _ready = ready;
  _permission = ready ? NotifyPermission::granted : NotifyPermission::unsupported;
}

QCoro::Task<void> DbusNotify::show(QString title, QString body, qint64 id, qint64 chatId, bool call) {
  if (!_ready) co_return;
  QVariantMap hints;
  hints.insert(QStringLiteral("category"), call ? QStringLiteral("call.incoming") : QStringLiteral("im.received"));
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pelk"));
  // An incoming call stays until it is answered elsewhere or cancelled.
  if (call) hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
  // The second argument is the number to replace, with 0 asking for a new notification. The last
  // is the timeout: 0 keeps a call on screen, -1 leaves the time to the service.
  QDBusMessage message = method(QStringLiteral("Notify"));
  message << QStringLiteral("Pelk") << _shown.value(id, 0u) << QString() << title
          << (_markup ? body.toHtmlEscaped() : body)
          << QStringList{kClick, QStringLiteral("Открыть")} << hints << (call ? 0 : -1);
  // Taken before the wait. If shows 1 and 2 of one identifier overlap, _latest holds 2, so show 1
  // finds itself outdated on return and only show 2 records its number.
  const quint64 request = ++_requests;
  _latest.insert(id, request);
  QPointer<DbusNotify> self(this);
  QDBusPendingCall pending = _bus.asyncCall(message);
  co_await pending;
  if (!self) co_return;
  const bool newest = _latest.value(id) == request;
  if (newest) _latest.remove(id);
  const QDBusPendingReply<uint> reply = pending;
  // On failure the maps keep their entries, so an earlier notification of this identifier can
  // still be clicked or cancelled.
  if (reply.isError()) {
    debugLog(QStringLiteral("уведомление"), reply.error().message());
    co_return;
  }
  const uint serverId = reply.value();
  const auto old = _shown.constFind(id);
  if (!newest) {
    // A later show or a cancel of the message went out while this one was on its way (both
    // asked for a new notification): this one is left over, unless the service reused it.
    if (old == _shown.cend() || *old != serverId) _close(serverId);
    co_return;
  }
  // The service may answer a replacement with a different number. If 7 was shown and 9 comes back,
  // 7 is forgotten and closed so that one notification remains per identifier.
  if (old != _shown.cend() && *old != serverId) {
    _payloads.remove(*old);
    _close(*old);
  }
  _shown.insert(id, serverId);
  _payloads.insert(serverId, QString::number(chatId));
}

QDBusPendingCall DbusNotify::_close(uint serverId) {
  QDBusMessage message = method(QStringLiteral("CloseNotification"));
  message << serverId;
  return _bus.asyncCall(message);  // one already gone answers with an error: nothing to do
}

QCoro::Task<void> DbusNotify::cancel(qint64 id) {
  if (!_ready) co_return;
  // A show still on its way closes what it gets.
  if (_latest.contains(id)) _latest.insert(id, ++_requests);
  const auto it = _shown.constFind(id);
  if (it == _shown.cend()) co_return;
  // Copied before the erase invalidates the iterator. Both maps are cleared before the wait, so a
  // show that starts meanwhile asks for a new notification rather than the one being closed.
  const uint serverId = *it;
  _shown.erase(it);
  _payloads.remove(serverId);
  QDBusPendingCall pending = _close(serverId);
  co_await pending;
}

QCoro::Task<std::optional<qint64>> DbusNotify::launchChat() {
  // Clicking a notification of this service never starts the program.
  co_return std::nullopt;
}

QCoro::Task<bool> DbusNotify::requestPermission() {
  // The desktop asks the user nothing: a running service is permission enough.
  if (!_ready) {
    // Probes again, so a service that started late is picked up. Signals are connected only by
    // init, so clicks still depend on it.
    auto refreshing = refreshPermission();
    co_await refreshing;
  }
  co_return _ready;
}

void DbusNotify::setUnread(int n) {
  if (_setTitle) _setTitle(titleFor(n));
}

void DbusNotify::onAction(uint serverId, const QString& action) {
  if (action != kClick) return;
  const auto it = _payloads.constFind(serverId);
  if (it == _payloads.cend()) return;  // another program's notification
  const auto chat = payloadChat(*it);
  // The service closes a clicked notification.
  for (auto s = _shown.begin(); s != _shown.end(); ++s) {
    if (*s == serverId) {
      _shown.erase(s);
      break;
    }
  }
  // Both entries are gone before the callback runs, so it may call show or cancel for the same
  // identifier.
  _payloads.erase(it);
  if (chat && _onTap) _onTap(*chat);
}

void DbusNotify::onClosed(uint serverId, uint) {
  // A click closes too, after its action: the payload must outlive ActionInvoked.
  if (!_payloads.contains(serverId)) return;
  // Forgetting the number in both maps makes the next show of this identifier send 0 instead of a
  // closed number.
  _payloads.remove(serverId);
  for (auto s = _shown.begin(); s != _shown.end(); ++s) {
    if (*s == serverId) {
      _shown.erase(s);
      break;
    }
  }
}

std::unique_ptr<NotifyPlatform> createNotifyPlatform(NotifyPlatform::SetTitle setTitle) {
  return std::make_unique<DbusNotify>(std::move(setTitle));
}

QCoro::Task<void> FakeNotifyPlatform::init(OnTap tap) {
  onTap = std::move(tap);
  co_return;
}

QCoro::Task<void> FakeNotifyPlatform::show(QString title, QString body, qint64 id, qint64 chatId, bool call) {
  Toast toast{title, body, id, chatId, call};
  toasts.push_back(toast);
  // Removing the old entry first keeps at most one per identifier on screen, while toasts keeps
  // both.
  std::erase_if(onScreen, [id](const Toast& t) { return t.id == id; });
  onScreen.push_back(toast);
  co_return;
}

QCoro::Task<void> FakeNotifyPlatform::cancel(qint64 id) {
  // Recorded even when nothing with this identifier is on screen.
  cancels.push_back(id);
  std::erase_if(onScreen, [id](const Toast& t) { return t.id == id; });
  co_return;
}

QCoro::Task<std::optional<qint64>> FakeNotifyPlatform::launchChat() { co_return launchedBy; }

QCoro::Task<bool> FakeNotifyPlatform::requestPermission() {
  // Only notAsked turns into granted; a preset denied or unsupported stays and gives false.
  if (perm == NotifyPermission::notAsked) perm = NotifyPermission::granted;
  co_return perm == NotifyPermission::granted;
}

QCoro::Task<void> FakeNotifyPlatform::refreshPermission() { co_return; }

QCoro::Task<bool> FakeNotifyPlatform::enablePush() {
  ++pushes;
  co_return false;
}

void FakeNotifyPlatform::setUnread(int n) { title = titleFor(n); }

// The pointer leads into onScreen, so the next show, cancel or tap may invalidate it.
const FakeNotifyPlatform::Toast* FakeNotifyPlatform::shown(qint64 id) const {
  const auto it = std::find_if(onScreen.begin(), onScreen.end(), [id](const Toast& t) { return t.id == id; });
  return it == onScreen.end() ? nullptr : &*it;
}

bool FakeNotifyPlatform::tap(qint64 id) {
  const Toast* toast = shown(id);
  if (!toast) return false;
  // Read before the erase, which invalidates toast. The entry leaves the screen before onTap runs,
  // and the result is true even with no callback set.
  const qint64 chat = toast->chatId;
  std::erase_if(onScreen, [id](const Toast& t) { return t.id == id; });
  if (onTap) onTap(chat);
  return true;
}

}  // namespace pelk
