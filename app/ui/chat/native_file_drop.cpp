/*
 * Turns a drag's data into items, and items into files in memory handed to a page's composer.
 * DroppedItem::fromMime() yields either the local files or a single picture, and drop() reads them
 * one after another in a coroutine, where one failure discards the whole batch. A busy flag keeps
 * a second batch out while the first is suspended. Because the page may close, be disabled or get
 * another receiver during the reads, drop() checks its weak pointers and the remembered callback
 * before it delivers.
 */
#include "chat/native_file_drop.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QPointer>

#include "chat/chat_view.h"
#include "chat/composer.h"
#include "errors.h"
#include "widgets/overlays.h"

namespace pelk {

// Without a separator both searches give -1, so mid(0) returns the whole string. "a/b\c.txt" gives
// "c.txt", and a path ending in a separator gives an empty name.
QString droppedName(const QString& path) {
  return path.mid(std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
}

bool DroppedItem::mayCarryFiles(const QMimeData* data) { return data && (data->hasUrls() || data->hasImage()); }

QList<DroppedItem> DroppedItem::fromMime(const QMimeData* data) {
  QList<DroppedItem> out;
  if (!data) return out;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    DroppedItem item;
    item.path = url.toLocalFile();
    item.folder = QFileInfo(item.path).isDir();
    out.append(std::move(item));
  }
  // Local files win over a picture in the same drag, so one drag never yields both.
  if (!out.isEmpty()) return out;
  // A picture alone, as a browser drags one beside its address: its own bytes when the drag
  // carries an encoded form (a GIF keeps its frames), else the image drawn again as PNG.
  static const std::pair<const char*, const char*> encoded[] = {
      {"image/gif", "gif"}, {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}};
  // The first format that has bytes wins, so the order of the table is the order of preference.
  for (const auto& [mime, ext] : encoded) {
    const QByteArray bytes = data->data(QString::fromLatin1(mime));
    if (bytes.isEmpty()) continue;
    DroppedItem item;
    item.content = bytes;
    item.contentName = QStringLiteral("Картинка.") + QLatin1String(ext);
    out.append(std::move(item));
    return out;
  }
  if (data->hasImage()) {
    const QImage image = qvariant_cast<QImage>(data->imageData());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.isNull() && image.save(&buffer, "PNG")) {
      DroppedItem item;
      item.content = png;
      item.contentName = QStringLiteral("Картинка.png");
      out.append(std::move(item));
    }
  }
  return out;
}

NativeFileDrop::NativeFileDrop(QWidget* target, std::function<bool()> enabled,
                               std::function<void(QList<IncomingFile>)> onFiles)
    : QObject(target), _target(target), _enabled(std::move(enabled)) {
  setObjectName(QStringLiteral("composer.drop"));
  setOnFiles(std::move(onFiles));
}

void NativeFileDrop::setOnFiles(std::function<void(QList<IncomingFile>)> onFiles) {
  // Each call makes a new shared pointer, which gives the receiver an identity. drop() compares
  // these pointers to notice a replacement, since two std::function objects cannot be compared.
  _onFiles = std::make_shared<std::function<void(QList<IncomingFile>)>>(std::move(onFiles));
}

// The items come by value, so the coroutine frame owns them while a read is suspended.
QCoro::Task<void> NativeFileDrop::drop(QList<DroppedItem> items) {
  if (_busy || !_enabled || !_enabled()) co_return;
  if (items.isEmpty()) {
    // Addresses only, no file and no picture: nothing to send, and the user hears why.
    if (_target && _target->isVisible()) showTransientBar(_target, QString::fromUtf8(kOnlyLinks));
    co_return;
  }
  // Set before the first co_await, so a drop that arrives during the reads returns at the check
  // above.
  _busy = true;
  QPointer<NativeFileDrop> self = this;
  QPointer<QWidget> target = _target;
  const auto remembered = _onFiles;
  QList<IncomingFile> files;
  bool failed = false;
  try {
    for (DroppedItem& item : items) {
      // Thrown inside the outer try, so a folder also discards the files already read before it.
      if (item.folder) throw StateError(QStringLiteral("Перетащи файлы из папки, а не саму папку"));
      const QString name = droppedName(item.path);
      bool granted = false;
      if (item.access && item.access->open) granted = item.access->open();
      try {
        if (!item.path.isEmpty()) {
          ReadPathOptions options;
          options.rememberPath = !item.promise;
          if (granted) {
            // The wrapper captures a copy of the grant, so it has its own open and close and does
            // not refer back to the item.
            DropAccess access = *item.access;
            options.withReadAccess = [access](std::function<QCoro::Task<QByteArray>()> op) -> QCoro::Task<QByteArray> {
              if (!access.open()) throw StateError(QStringLiteral("Файл больше недоступен"));
              try {
                auto running = op();
                QByteArray bytes = co_await running;
                access.close();
                co_return bytes;
              } catch (...) {
                access.close();
                throw;
              }
            };
          }
          auto reading = readPath(name, item.path, options);
          files.append(co_await reading);
        } else if (item.content) {
          files.append(IncomingFile{item.path.isEmpty() ? item.contentName : name, *item.content, std::nullopt,
                                    std::nullopt});
        } else {
          throw StateError(QStringLiteral("Файл недоступен"));
        }
      } catch (...) {
        if (granted) item.access->close();
        throw;
      }
      if (granted) item.access->close();
    }
  } catch (const std::exception&) {
    // Only noted here: whether this object still exists has to be checked before _busy is touched
    // or a message is shown.
    failed = true;
  }
  if (!self) co_return;
  _busy = false;
  if (failed) {
    if (target && target->isVisible()) {
      showTransientBar(target, QStringLiteral("Не удалось прочитать файлы. Папки целиком пока не поддерживаются."));
    }
    co_return;
  }
  // A page hidden or disabled, or a receiver replaced, during the reads drops the files silently.
  // The last test skips an empty callback.
  if (target && target->isVisible() && _enabled() && _onFiles == remembered && *remembered) (*remembered)(std::move(files));
}

// The object name set in the constructor is the key of this search, so changing one without the
// other would make a new object on each call. The page is the QObject parent and deletes it.
NativeFileDrop& pageDrop(ChatView& page) {
  if (auto* d = page.findChild<NativeFileDrop*>(QStringLiteral("composer.drop"), Qt::FindDirectChildrenOnly)) return *d;
  QPointer<ChatView> p = &page;
  return *new NativeFileDrop(
      &page, [p] { return p && p->dropEnabled(); },
      [p](QList<IncomingFile> files) {
        if (p) ComposerState::of(*p).intake(std::move(files));
      });
}

}  // namespace pelk
