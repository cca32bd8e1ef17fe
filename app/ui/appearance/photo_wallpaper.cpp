/*
 * Turns picture bytes into a wallpaper: prepares them unless they are a GIF, saves them in the
 * store, and puts the stored file's name on the returned value.
 */
#include "appearance/photo_wallpaper.h"

#include "errors.h"
#include "media/photo_prepare.h"
#include "state/wallpaper_store.h"

namespace pelk {

QCoro::Task<Wallpaper> storePhotoWallpaper(std::shared_ptr<WallpaperStore> store, QByteArray bytes, QString mime,
                                           bool dark) {
  if (!store) throw StateError(QStringLiteral("Нет хранилища картинок"));
  if (mime != QLatin1String("image/gif")) {
    auto preparing = ImageTools::preparePhoto(std::move(bytes), false, mime);
    PreparedPhoto prepared = co_await preparing;
    bytes = std::move(prepared.bytes);
    // The type is replaced together with the bytes, so the store gets the type of the prepared
    // data.
    mime = prepared.mime;
  }
  auto saving = store->save(bytes, mime);
  const QString file = co_await saving;
  Wallpaper w = Wallpaper::gradient({QColor::fromRgba(0xFF1B2533u)});
  w.file = file;
  w.mime = mime;
  w.dim = dark ? 0.3 : 0;
  co_return w;
}

}  // namespace pelk
