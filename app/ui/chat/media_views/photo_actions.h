#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "media/media_ref.h"
#include "state/chat_message.h"
#include "chat/chat_menu.h"

class QWidget;

namespace pelk {

// One entry of a photo's menu.
struct PhotoAction {
  ChatIcon icon = ChatIcon::download;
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

// The enabled entries as menu rows valued "photo:" and the entry's index (a disabled one is
// left out).
std::vector<ChatMenuEntry> photoMenuEntries(const std::vector<PhotoAction>& actions);
// Starts the entry a chosen "photo:" value names; false for any other value.
bool runPhotoMenuChoice(QWidget* context, const std::vector<PhotoAction>& actions, const QString& value);

}  // namespace pelk
