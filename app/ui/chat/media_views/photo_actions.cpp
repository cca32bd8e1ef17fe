/*
 * Builds a photo's save, copy and show-in-folder entries as closures and runs the one picked from
 * a menu. photoActions makes the list, photoMenuEntries turns it into rows, and runPhotoMenuChoice
 * maps a chosen row back to its entry, so both must be given the same list. Errors are thrown
 * inside the closures and caught in one place, runPhotoAction, which logs the cause and shows the
 * entry's own failure text.
 */
#include "chat/media_views/photo_actions.h"

#include <QFile>
#include <QPointer>

#include "chat/media_views/media_pieces.h"
#include "chat/media_views/photo_viewer.h"
#include "errors.h"
#include "log.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "platform/clipboard.h"
#include "platform/open_received.h"
#include "spawn.h"
#include "widgets/overlays.h"

namespace pelk {

std::vector<PhotoAction> photoActions(QWidget* context, MediaRef ref, ChatMessagePtr message,
                                      std::optional<QByteArray> bytes) {
  QPointer<MediaService> media = mediaOf(context);
  const QString name = ref.name.isEmpty() ? QStringLiteral("Pelk-фото.jpg") : ref.name;
  // Tries the cheapest source first: bytes in hand, then the message's local bytes, and only then
  // a fetch. The service is held weakly because an entry can run long after the list was built.
  auto load = [media, ref, message, bytes]() -> QCoro::Task<QByteArray> {
    if (bytes) co_return *bytes;
    if (message) {
      if (auto local = localBytesOf(*message)) co_return *local;
    }
    if (!media) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto fetching = media->fetch(ref);
    QByteArray fetched = co_await fetching;
    co_return fetched;
  };
  QPointer<QWidget> where(context);
  std::vector<PhotoAction> out;
  PhotoAction save;
  save.icon = ChatIcon::download;
  save.text = QStringLiteral("Сохранить изображение");
  save.failure = QStringLiteral("Не удалось сохранить изображение");
  // With a media id the download index does the saving and gets `load` as a callable. Without one
  // the picture is loaded before the path is asked for, so a failed load never opens the dialog.
  save.run = [media, ref, name, load, where]() -> QCoro::Task<void> {
    if (!ref.id.isEmpty()) {
      if (!media) throw StateError(QStringLiteral("Нет соединения с сервером"));
      std::shared_ptr<Downloads> index = media->downloads();
      auto saving = index->save(ref.id, name, load);
      co_await saving;
      co_return;
    }
    auto loading = load();
    const QByteArray picture = co_await loading;
    const QString path = askSavePath(where, name);
    // An empty path means the dialog was cancelled: the entry ends normally and no failure bar
    // appears.
    if (path.isEmpty()) co_return;
    QFile f(path);
    // A short write counts as a failure too, not just a file that will not open.
    if (!f.open(QIODevice::WriteOnly) || f.write(picture) != picture.size()) throw StateError(f.errorString());
  };
  out.push_back(save);
  PhotoAction copy;
  copy.icon = ChatIcon::copy;
  copy.text = QStringLiteral("Копировать изображение");
  copy.failure = QStringLiteral("Не удалось скопировать изображение");
  copy.run = [load]() -> QCoro::Task<void> {
    auto copying = copyImage(load);
    co_await copying;
  };
  out.push_back(copy);
  PhotoAction reveal;
  reveal.icon = ChatIcon::folder;
  reveal.text = QStringLiteral("Показать в папке");
  reveal.failure = QStringLiteral("Файл перемещён или удалён. Сохраните его ещё раз.");
  // Decided once, while the list is built; run looks the location up again and throws when the
  // copy is gone by then.
  reveal.enabled = media && !ref.id.isEmpty() && media->downloads()->known(ref.id);
  reveal.run = [media, ref]() -> QCoro::Task<void> {
    if (!media) throw StateError(QStringLiteral("Файл недоступен"));
    std::shared_ptr<Downloads> index = media->downloads();
    auto locating = index->location(ref.id);
    const std::optional<QString> path = co_await locating;
    if (!path) throw StateError(QStringLiteral("Файл недоступен"));
    auto showing = revealReceived(*path);
    co_await showing;
  };
  out.push_back(reveal);
  return out;
}

// The action is taken by value because its closure holds the captures that the running coroutine
// reads; the copy in this frame keeps them alive across the await.
QCoro::Task<void> runPhotoAction(QWidget* context, PhotoAction action) {
  QPointer<QWidget> where(context);
  if (!action.enabled || !action.run) co_return;
  try {
    auto running = action.run();
    co_await running;
  } catch (const std::exception& e) {
    debugLog(action.text, errorText(e));
    if (where && where->isVisible()) showTransientBar(where, action.failure);
  }
}

std::vector<ChatMenuEntry> photoMenuEntries(const std::vector<PhotoAction>& actions) {
  std::vector<ChatMenuEntry> out;
  for (size_t i = 0; i < actions.size(); ++i) {
    // The value carries the index in the full list, not the row number: with entry 1 disabled, the
    // rows are "photo:0" and "photo:2".
    if (actions[i].enabled) out.push_back({QStringLiteral("photo:%1").arg(i), actions[i].text, actions[i].icon});
  }
  return out;
}

// Any "photo:" value counts as handled, even if its index is malformed or out of range; then
// nothing starts and the result is still true.
bool runPhotoMenuChoice(QWidget* context, const std::vector<PhotoAction>& actions, const QString& value) {
  if (!value.startsWith(QLatin1String("photo:"))) return false;
  bool ok = false;
  const int i = value.mid(6).toInt(&ok);
  if (ok && i >= 0 && size_t(i) < actions.size()) {
    spawn(runPhotoAction(context, actions[size_t(i)]), QStringLiteral("Фото"));
  }
  return true;
}

}  // namespace pelk
