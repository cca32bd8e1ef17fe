#pragma once
#include <QByteArray>
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "appearance/theme_spec.h"

namespace pelk {

class WallpaperStore;

// A picture made a chat's starting wallpaper: GIFs are kept as they are, other pictures are
// prepared; the stored file then sits under the single placeholder colour FF1B2533, dimmed
// by 0.3 for a dark interface. Throws what preparing or storing throws.
QCoro::Task<Wallpaper> storePhotoWallpaper(std::shared_ptr<WallpaperStore> store, QByteArray bytes, QString mime,
                                           bool dark);

}  // namespace pelk
