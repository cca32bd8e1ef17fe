#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "appearance/theme_spec.h"

class QWidget;

namespace pelk {

class WallpaperStore;

// A picture made a chat's starting wallpaper: GIFs are kept as they are, other pictures are
// prepared; the stored file then sits under the single placeholder colour FF1B2533, dimmed
// by 0.3 for a dark interface. Throws what preparing or storing throws.
QCoro::Task<Wallpaper> storePhotoWallpaper(std::shared_ptr<WallpaperStore> store, QByteArray bytes, QString mime,
                                           bool dark);

// The photo viewer's "Сделать фоном чата": none without a home controller, for a chat id
// of 0 or less, or for a MIME type that is no picture. Run with the viewer, it stores the picture,
// closes the viewer and opens the chat's wallpaper page with it; a failure shows
// "Фон не получился: …".
std::function<void(QWidget* viewer)> photoWallpaperAction(QWidget* context, QByteArray bytes, qint64 chatId,
                                                          QString mime);

}  // namespace pelk
