#pragma once
#include <QList>
#include <QObject>
#include <QUrl>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/file_intake_io.h"

class QMimeData;
class QWidget;

namespace pelk {

class ChatView;

// A scoped grant of read access to a dropped item (none on this platform; tests fake one).
struct DropAccess {
  std::function<bool()> open;
  std::function<void()> close;
};

// One dropped item as the platform delivers it.
struct DroppedItem {
  QString path;
  bool folder = false;
  std::optional<QByteArray> content;
  bool promise = false;
  std::optional<DropAccess> access;
  QString contentName = QStringLiteral("Картинка.png");  // the name of content without a path

  // Whether a drag may hold something to send: addresses, or a picture.
  static bool mayCarryFiles(const QMimeData* data);
  // The local files a drag names; without any, the picture it carries.
  static QList<DroppedItem> fromMime(const QMimeData* data);
};

// Reads drops onto a page into files, one drop at a time, and hands them to onFiles while
// the target is still shown and enabled.
class NativeFileDrop : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMessageMs = 4000;
  static constexpr const char* kOnlyLinks = "Перетащена ссылка, а не файл. Сохрани файл на компьютер и перетащи его сюда.";

  NativeFileDrop(QWidget* target, std::function<bool()> enabled, std::function<void(QList<IncomingFile>)> onFiles);
  bool busy() const { return _busy; }
  void setOnFiles(std::function<void(QList<IncomingFile>)> onFiles);
  QCoro::Task<void> drop(QList<DroppedItem> items);

 private:
  QWidget* _target;
  std::function<bool()> _enabled;
  std::shared_ptr<std::function<void(QList<IncomingFile>)>> _onFiles;
  bool _busy = false;
};

// The name after the last "\" or "/" of a path.
QString droppedName(const QString& path);

// The page's drop target, made on first use with the composer's intake.
NativeFileDrop& pageDrop(ChatView& page);

}  // namespace pelk
