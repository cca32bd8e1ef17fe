/*
 * Holds a notification tap until the home can open its chat, and signals changes of the unread
 * count and the permission.
 */
#include "pelk_v2/engines.h"

#include "data/prefs.h"

namespace pelk {

Notifier::Notifier(ClientSession&, CallManager&, QObject* parent) : QObject(parent) {}

QCoro::Task<void> Notifier::start() { co_return; }

void Notifier::attach(OpenChat open) {
  _open = std::move(open);
  if (_open && _pendingTap) {
    // Emptied before the opener runs, so a tap is delivered once.
    const qint64 chat = *std::exchange(_pendingTap, std::nullopt);
    _open(chat);
  }
}

void Notifier::detach() { _open = nullptr; }

void Notifier::tapped(qint64 chatId) {
  if (_open) {
    _open(chatId);
  } else {
    // One slot: taps on 5, then 7, leave 7 for attach.
    _pendingTap = chatId;
  }
}

void Notifier::chatOpened(qint64 chatId) { _lastOpened = chatId; }

void Notifier::setUnread(int unread) {
  if (unread == _unread) return;
  _unread = unread;
  emit changed();
}

QCoro::Task<void> Notifier::enable() {
  if (_permission != NotifyPermission::granted) {
    _permission = NotifyPermission::granted;
    emit changed();
  }
  co_return;
}

}  // namespace pelk
