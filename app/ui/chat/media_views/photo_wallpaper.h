#pragma once
#include <QByteArray>
#include <QString>
#include <functional>

class QWidget;

namespace pelk {

// What "Сделать фоном чата" runs with the viewer: the photo (a GIF as it is, anything else
// prepared as a sent photo) goes into the picture store, the viewer closes and the chat's
// wallpaper page opens with it (dimmed by 0.3 when the viewer is dark). A failure shows
// "Фон не получился: " in a bar. Empty when the photo cannot be one: no home stack or look
// model around `context`, a chat id not above 0, or a type that is no picture.
std::function<void(QWidget*)> photoWallpaperAction(QWidget* context, QByteArray bytes, qint64 chatId, QString mime);

}  // namespace pelk
