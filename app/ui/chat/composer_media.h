#pragma once
#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat/file_intake_io.h"
#include "media/video_compress.h"

class QWidget;

namespace pelk {

class ChatView;
class ChatsModel;

// One item of a batch of files; compared by identity.
struct OutgoingItem {
  QString kind;  // "photo", "video" or "file"
  std::optional<QByteArray> bytes;
  std::optional<FileSource> source;
  QString mime;
  QString name;
  std::optional<qint64> width, height;
  std::optional<QByteArray> thumb;
  std::optional<QString> path;

  qint64 size() const { return bytes ? bytes->size() : (source ? source->size : 0); }
};
using OutgoingItemPtr = std::shared_ptr<const OutgoingItem>;

// What the caption dialog answers: the caption's markup and the videos to send prepared.
struct CaptionResult {
  QString caption;
  std::map<const OutgoingItem*, PreparedVideo> videos;
};

// The name of a prepared picture: its stem with ".gif" for GIFs, else ".jpg".
QString photoName(const QString& name, const QString& mime);
// The name of a transcoded video: its stem with ".webm" or ".mp4".
QString videoName(const QString& name, const QString& mime);
// Album ids by position: runs of at most 10 consecutive photos and videos share one; files
// and photos or videos standing alone get none.
std::vector<std::optional<QString>> albumIds(const std::vector<QString>& kinds);
// Items in the order of the files: in media mode pictures with bytes (not HEIC) become
// prepared photos, videos stay videos; everything else is a file.
QCoro::Task<std::vector<OutgoingItemPtr>> outgoingItems(QList<IncomingFile> files, bool mediaMode, bool highQuality);

// Hooks a test or another area can replace.
struct ComposerMediaHooks {
  // The system file dialog for several files; nullopt when cancelled.
  std::function<QCoro::Task<std::optional<QList<PickedFile>>>(QWidget* from, bool media)> pickFiles;
  // The caption dialog; nullopt when closed without sending.
  std::function<QCoro::Task<std::optional<CaptionResult>>(QWidget* from, std::vector<OutgoingItemPtr> items,
                                                           QString initialCaption)>
      confirmSend;
  // A direct device-to-device transfer of a picked file; the window's transfer engine when unset.
  std::function<QCoro::Task<void>(QWidget* from, qint64 chatId, std::optional<qint64> replyTo)> shareDirect;

  static ComposerMediaHooks& current();
};

// Files from outside the attach menu (paste, drop, keyboard, share) in media mode.
QCoro::Task<void> sendFileBytes(QWidget* from, qint64 chatId, QList<IncomingFile> files,
                                std::optional<qint64> replyTo = std::nullopt, QString initialCaption = {});
// The attach sheet: "Фото или видео" (when allowed), "Файл", "Файл напрямую".
QCoro::Task<void> showAttachMenu(QWidget* from, qint64 chatId, bool photosAllowed, std::optional<qint64> replyTo);
QCoro::Task<void> sendPickedFiles(QWidget* from, qint64 chatId, bool mediaMode, std::optional<qint64> replyTo);

}  // namespace pelk
