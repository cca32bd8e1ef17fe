/*
 * Turns files that were picked, pasted or dropped into messages of one chat. The entry points look
 * up the model and the photo setting first, gather the files, then hand them to prepareAndSend,
 * which makes items, asks for a caption and sends the items one after another. guarded runs around
 * that batch and shows the failures that end it. The page and the model can go away at any
 * co_await, so they are held in QPointers and tested again after it.
 */
#include "chat/composer_media.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include "providers/providers.h"
#include "bytes.h"
#include "chat/chat_view.h"
#include "chat/p2p_transfers.h"
#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "media/mime.h"
#include "media/photo_prepare.h"
#include "state/chats_model.h"
#include "widgets/file_picker.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"

namespace pelk {

// Stands in for the confirmSend hook while that hook is unset.
QCoro::Task<std::optional<CaptionResult>> showSendCaptionDialog(QWidget* from, std::vector<OutgoingItemPtr> items,
                                                                 QString initialCaption);

namespace {

// Longest run under one album id: 23 photos in a row make albums of 10, 10 and 3.
constexpr int kAlbumMax = 10;

// Cuts at the last dot only, and not when it is the first character: "a.tar.gz" gives "a.tar",
// while ".profile" stays whole.
QString stem(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot > 0 ? name.left(dot) : name;
}

// The transient bar of the page that started a batch, while it is shown.
void barOn(const QPointer<QWidget>& from, const QString& text) {
  // A batch can outlive its page; its messages are then dropped.
  if (!from) return;
  if (auto* page = qobject_cast<ChatView*>(from.data())) {
    page->snack(text);
  } else {
    showTransientBar(from, text);
  }
}

// Fills in only names and paths, so readAll has no bytes to give and throws. An empty selection is
// answered with nullopt, which the caller takes as a cancel and passes over silently.
QCoro::Task<std::optional<QList<PickedFile>>> systemPicker(QWidget* from, bool media) {
  const QString title = media ? QStringLiteral("Фото или видео") : QStringLiteral("Файл");
  const QString filter =
      media ? QStringLiteral("Фото и видео (*.jpg *.jpeg *.png *.gif *.webp *.bmp *.heic *.tif *.tiff *.mp4 *.mov "
                             "*.webm *.mkv *.avi *.m4v *.3gp)")
            : QString();
  const QStringList paths = FilePicker::openFiles(from, title, filter, media ? PickFrom::pictures : PickFrom::home);
  if (paths.isEmpty()) co_return std::nullopt;
  QList<PickedFile> out;
  for (const QString& path : paths) {
    PickedFile f;
    f.name = QFileInfo(path).fileName();
    f.path = path;
    f.readAll = []() -> QCoro::Task<QByteArray> { throw StateError(QStringLiteral("Файл недоступен")); };
    out.append(std::move(f));
  }
  co_return out;
}

// The arguments are taken by value because the coroutine reads them after its caller may have
// returned. The page is needed only up to the caption dialog: once sending has begun, a closed
// page no longer stops the batch, but a missing model does.
QCoro::Task<void> prepareAndSend(QPointer<QWidget> from, QPointer<ChatsModel> chats, bool highQuality, qint64 chatId,
                                 QList<IncomingFile> files, bool mediaMode, std::optional<qint64> replyTo,
                                 QString initialCaption) {
  if (files.isEmpty()) co_return;
  auto preparing = outgoingItems(std::move(files), mediaMode, highQuality);
  std::vector<OutgoingItemPtr> items = co_await preparing;
  // The caption dialog needs a page to open from, and preparing the photos may have taken long
  // enough for it to close.
  if (items.empty() || !from) co_return;
  auto& confirm = ComposerMediaHooks::current().confirmSend;
  // The vector is copied but its pointers are shared, so the dialog sees the same item objects.
  // The videos in its answer are keyed by those addresses.
  auto asking = confirm ? confirm(from, items, initialCaption) : showSendCaptionDialog(from, items, initialCaption);
  std::optional<CaptionResult> result = co_await asking;
  if (!result) co_return;
  std::vector<QString> kinds;
  for (const auto& item : items) kinds.push_back(item->kind);
  // Ids are worked out for the whole batch before the first send, so albums[i] belongs to
  // items[i].
  const auto albums = albumIds(kinds);
  for (size_t i = 0; i < items.size(); ++i) {
    // Tested for each item, since the model may have been destroyed while the previous one was
    // being sent.
    if (!chats) co_return;
    const OutgoingItem& item = *items[i];
    // Found only when the dialog prepared this very item; otherwise the item goes out as it is.
    const auto vit = result->videos.find(&item);
    const PreparedVideo* video = vit == result->videos.end() ? nullptr : &vit->second;
    ChatsModel::MediaArgs args;
    // A prepared video wins over the item's own bytes, and bytes in memory win over a source to be
    // read from.
    if (video) {
      args.bytes = video->bytes;
    } else if (item.bytes) {
      args.bytes = item.bytes;
    } else {
      args.source = item.source;
    }
    args.mime = video ? video->mime : item.mime;
    args.kind = item.kind;
    // The extension changes only when the video was transcoded: "clip.mov" turned into video/mp4
    // becomes "clip.mp4", and a video that was not transcoded keeps its name.
    args.name = video && video->transcoded ? videoName(item.name, video->mime) : item.name;
    args.width = video ? std::optional<qint64>(video->info.width) : item.width;
    args.height = video ? std::optional<qint64>(video->info.height) : item.height;
    if (video) args.duration = video->info.seconds;
    args.thumb = video && video->info.thumbnail ? video->info.thumbnail : item.thumb;
    // Caption and reply belong to the first item alone; repeating them would put the same caption
    // under each message of the batch.
    args.caption = i == 0 ? result->caption : QString();
    args.replyTo = i == 0 ? replyTo : std::nullopt;
    args.sourcePath = item.path;
    if (albums[i]) args.extra = Json{{"album", albums[i]->toStdString()}};
    // An ApiError costs only this item and the loop goes on. Any other exception leaves the loop,
    // ends the batch and is shown by guarded.
    try {
      auto sending = chats->sendMedia(chatId, std::move(args));
      co_await sending;
    } catch (const ApiError& e) {
      barOn(from, e.message());
    }
  }
}

// Runs a batch and shows what escapes it after a short prefix.
QCoro::Task<void> guarded(QPointer<QWidget> from, QCoro::Task<void> work) {
  // QCoro starts a task when it is created, so the work is already under way here. An exception
  // thrown in the meantime is kept in the task and comes out at this co_await.
  try {
    co_await work;
  } catch (const ApiError& e) {
    barOn(from, e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Не удалось отправить файл"), errorText(e));
    barOn(from, QStringLiteral("Не удалось отправить файл: ") + errorText(e));
  }
}

}  // namespace

// One set of hooks for the whole process, built on first use. It is returned by reference, so a
// replaced hook takes effect at the next call that reads it.
ComposerMediaHooks& ComposerMediaHooks::current() {
  static ComposerMediaHooks hooks;
  return hooks;
}

QString photoName(const QString& name, const QString& mime) {
  return stem(name) + (mime == QLatin1String("image/gif") ? QStringLiteral(".gif") : QStringLiteral(".jpg"));
}

QString videoName(const QString& name, const QString& mime) {
  return stem(name) + (mime == QLatin1String("video/webm") ? QStringLiteral(".webm") : QStringLiteral(".mp4"));
}

// Walks the kinds run by run. For photo, video, file, photo the first two share an id, the file
// ends the run, and the last photo stands alone without one.
std::vector<std::optional<QString>> albumIds(const std::vector<QString>& kinds) {
  std::vector<std::optional<QString>> out(kinds.size());
  size_t i = 0;
  while (i < kinds.size()) {
    if (kinds[i] == QLatin1String("file")) {
      ++i;
      continue;
    }
    // end is one past the run. It stops at a file, at the end of the list or at kAlbumMax members.
    size_t end = i + 1;
    while (end < kinds.size() && kinds[end] != QLatin1String("file") && end - i < size_t(kAlbumMax)) ++end;
    if (end - i > 1) {
      const QString id = uuidV4();
      for (size_t k = i; k < end; ++k) out[k] = id;
    }
    // A run cut by the limit goes on as a new one: of 11 photos the first 10 share an id and the
    // last gets none.
    i = end;
  }
  return out;
}

// The type is judged by the file's name, not its content. The list is the coroutine's own copy, so
// bytes and sources can be moved out of it.
QCoro::Task<std::vector<OutgoingItemPtr>> outgoingItems(QList<IncomingFile> files, bool mediaMode, bool highQuality) {
  std::vector<OutgoingItemPtr> out;
  for (IncomingFile& f : files) {
    const QString mime = mimeForName(f.name);
    // Only pictures already in memory are prepared; one that has just a source goes out as a file.
    // GIFs take this path too.
    if (mediaMode && f.bytes && mime.startsWith(QLatin1String("image/")) && mime != QLatin1String("image/heic")) {
      std::optional<PreparedPhoto> photo;
      try {
        auto preparing = ImageTools::preparePhoto(*f.bytes, highQuality, mime);
        photo = co_await preparing;
      } catch (const std::exception&) {
        photo.reset();  // sent as a file
      }
      // Without a prepared photo the code falls through to the plain item below. That works
      // because f.bytes has not been moved from yet.
      if (photo) {
        auto item = std::make_shared<OutgoingItem>();
        item->kind = QStringLiteral("photo");
        item->bytes = photo->bytes;
        item->mime = photo->mime;
        item->name = photoName(f.name, photo->mime);
        item->width = photo->width;
        item->height = photo->height;
        // Left unset when empty, so that a set thumb holds a picture.
        if (!photo->thumbnail.isEmpty()) item->thumb = photo->thumbnail;
        item->path = f.path;
        out.push_back(std::move(item));
        continue;
      }
    }
    auto item = std::make_shared<OutgoingItem>();
    // Outside media mode even a video gets the kind "file", which also keeps it out of albums.
    item->kind = mediaMode && mime.startsWith(QLatin1String("video/")) ? QStringLiteral("video") : QStringLiteral("file");
    item->bytes = std::move(f.bytes);
    item->source = std::move(f.source);
    item->mime = mime;
    item->name = f.name;
    item->path = f.path;
    out.push_back(std::move(item));
  }
  co_return out;
}

// The chats model and the photo quality of the window that holds `from`.
struct SendContext {
  QPointer<ChatsModel> chats;
  bool highQuality = false;
  static SendContext of(QWidget* from) {
    SendContext c;
    Providers* providers = Providers::of(from);
    // Without providers the model stays null, and the senders stop on that.
    if (!providers) return c;
    c.chats = providers->chats();
    const auto prefs = providers->prefs ? providers->prefs() : nullptr;
    // High quality needs both the preferences and their photoOriginal setting; without preferences
    // it is off.
    c.highQuality = prefs && prefs->photoOriginal();
    return c;
  }
};

// These files came without a choice of mode, so they go in media mode: pictures and videos are
// sent as such where possible.
QCoro::Task<void> sendFileBytes(QWidget* from, qint64 chatId, QList<IncomingFile> files, std::optional<qint64> replyTo,
                                QString initialCaption) {
  const auto [chats, highQuality] = SendContext::of(from);
  if (!chats) co_return;
  QPointer<QWidget> page = from;
  auto work = prepareAndSend(page, chats, highQuality, chatId, std::move(files), true, replyTo, initialCaption);
  auto running = guarded(page, std::move(work));
  co_await running;
}

QCoro::Task<void> sendPickedFiles(QWidget* from, qint64 chatId, bool mediaMode, std::optional<qint64> replyTo) {
  // Read before the picker opens, while the page is certainly there.
  const auto [chats, highQuality] = SendContext::of(from);
  if (!chats) co_return;
  QPointer<QWidget> page = from;
  std::optional<QList<PickedFile>> picked;
  try {
    auto& pick = ComposerMediaHooks::current().pickFiles;
    auto picking = pick ? pick(from, mediaMode) : systemPicker(from, mediaMode);
    picked = co_await picking;
  } catch (const std::exception& e) {
    barOn(page, QStringLiteral("Не удалось открыть файлы: ") + errorText(e));
    co_return;
  }
  if (!picked) co_return;
  QList<IncomingFile> files;
  for (PickedFile& p : *picked) {
    // Copied first because p is moved into readPicked, and the message about a failed read needs
    // the name.
    const QString name = p.name;
    // A file that cannot be read is reported and left out while the others go on. If none is left,
    // prepareAndSend returns at its check for an empty list.
    try {
      auto reading = readPicked(std::move(p));
      files.append(co_await reading);
    } catch (const std::exception&) {
      barOn(page, QStringLiteral("Не удалось прочитать «") + name + QStringLiteral("»"));
    }
  }
  if (!page) co_return;
  auto work = prepareAndSend(page, chats, highQuality, chatId, std::move(files), mediaMode, replyTo, QString());
  auto running = guarded(page, std::move(work));
  co_await running;
}

// The third argument of each entry is the value the sheet answers with, and the code below
// branches on it.
QCoro::Task<void> showAttachMenu(QWidget* from, qint64 chatId, bool photosAllowed, std::optional<qint64> replyTo) {
  std::vector<MenuEntry> entries;
  if (photosAllowed) entries.emplace_back(IconKind::media, QStringLiteral("Фото или видео"), QStringLiteral("media"));
  entries.emplace_back(IconKind::folder, QStringLiteral("Файл"), QStringLiteral("file"));
  entries.emplace_back(IconKind::sync, QStringLiteral("Файл напрямую"), QStringLiteral("p2p"),
                       QStringLiteral("Любого размера, без сервера: собеседник скачает его прямо с этого устройства"));
  QPointer<QWidget> page = from;
  auto* sheet = new BottomSheet(std::move(entries));
  sheet->setObjectName(QStringLiteral("composer.attachSheet"));
  auto shown = showOverlay(from, sheet);
  const std::optional<QVariant> choice = co_await shown;
  if (!choice || !page) co_return;
  const QString v = choice->toString();
  if (v == QLatin1String("p2p")) {
    // The hook comes before the window's transfer engine, and the engine is needed only when the
    // hook is unset.
    auto& direct = ComposerMediaHooks::current().shareDirect;
    Providers* providers = Providers::of(page);
    P2pTransfers* transfers = providers ? providers->transfers : nullptr;
    if (!direct && !transfers) {
      barOn(page, QStringLiteral("Не удалось отправить файл: передача напрямую недоступна"));
      co_return;
    }
    try {
      if (direct) {
        auto sharing = direct(page, chatId, replyTo);
        co_await sharing;
      } else {
        auto sharing = transfers->shareFile(chatId, replyTo);
        co_await sharing;
      }
    } catch (const ApiError& e) {
      barOn(page, e.message());
    } catch (const std::exception& e) {
      barOn(page, QStringLiteral("Не удалось отправить файл: ") + errorText(e));
    }
    co_return;
  }
  // What is left is "media" or "file"; they differ in the picker's filter and in how the items are
  // made.
  auto sending = sendPickedFiles(page, chatId, v == QLatin1String("media"), replyTo);
  co_await sending;
}

}  // namespace pelk
