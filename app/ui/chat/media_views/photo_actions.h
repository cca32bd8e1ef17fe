#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "media/media_ref.h"
#include "state/chat_message.h"
#include "widgets/icons.h"

class QWidget;

namespace pelk {

// One entry of a photo's menu.
struct PhotoAction {
  IconKind icon = IconKind::media;
  QString text;
  bool enabled = true;
  QString failure;  // the bar shown when it fails
  std::function<QCoro::Task<void>()> run;
};

// "Сохранить изображение", "Копировать изображение" and "Показать в папке" (enabled when the
// download folder holds a copy). The picture is taken from `bytes`, else the message's own
// bytes, else the media service.
std::vector<PhotoAction> photoActions(QWidget* context, MediaRef ref, ChatMessagePtr message,
                                      std::optional<QByteArray> bytes = std::nullopt);
// Runs an entry; a failure shows its text in a bar while `context` is on screen.
QCoro::Task<void> runPhotoAction(QWidget* context, PhotoAction action);

}  // namespace pelk
