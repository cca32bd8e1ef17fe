/*
 * Asks the desktop's file manager over the session bus to show a file, and holds the one
 * process-wide object that does so. Callers reach it through current(), and use() swaps it, so a
 * reference from current() must not be kept across a swap.
 */
#include "platform/file_reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>
#include <qcoro/qcorosignal.h>

#include "errors.h"

namespace pelk {

namespace {
std::shared_ptr<FileReveal>& slot() {
  static std::shared_ptr<FileReveal> reveal = std::make_shared<DbusFileReveal>();
  return reveal;
}
}  // namespace

FileReveal& FileReveal::current() { return *slot(); }

std::shared_ptr<FileReveal> FileReveal::use(std::shared_ptr<FileReveal> reveal) {
  auto old = slot();
  slot() = std::move(reveal);
  return old;
}

QCoro::Task<void> DbusFileReveal::reveal(QString path) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes URIs, not paths, so the local path becomes a file URI first.
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw StateError(QStringLiteral("Файловый менеджер недоступен"));
  // The watcher is a local of the coroutine, so it stays alive across the wait.
  QDBusPendingCallWatcher watcher(bus.asyncCall(call));
  auto done = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  co_await std::move(done);
  if (watcher.isError()) throw StateError(QStringLiteral("Файловый менеджер недоступен: ") + watcher.error().message());
}

}  // namespace pelk
