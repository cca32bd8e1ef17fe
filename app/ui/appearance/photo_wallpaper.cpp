#include "appearance/photo_wallpaper.h"

#include <QPointer>

#include "app/home_controller.h"
#include "app/providers.h"
#include "errors.h"
#include "media/photo_prepare.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

QCoro::Task<Wallpaper> storePhotoWallpaper(std::shared_ptr<WallpaperStore> store, QByteArray bytes, QString mime,
                                           bool dark) {
  if (!store) throw StateError(QStringLiteral("Нет хранилища картинок"));
  if (mime != QLatin1String("image/gif")) {
    auto preparing = ImageTools::preparePhoto(std::move(bytes), false, mime);
    PreparedPhoto prepared = co_await preparing;
    bytes = std::move(prepared.bytes);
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

std::function<void(QWidget*)> photoWallpaperAction(QWidget* context, QByteArray bytes, qint64 chatId, QString mime) {
  if (!context || !HomeController::of(context)) return {};
  if (chatId <= 0 || !mime.startsWith(QLatin1String("image/"))) return {};
  return [bytes = std::move(bytes), chatId, mime = std::move(mime)](QWidget* viewer) {
    auto run = [](QPointer<QWidget> viewer, QByteArray bytes, qint64 chatId, QString mime) -> QCoro::Task<void> {
      const bool dark = Theme::current().dark();
      Providers* providers = viewer ? Providers::of(viewer) : nullptr;
      QPointer<HomeController> home = viewer ? HomeController::of(viewer) : nullptr;
      QPointer<QWidget> window = viewer ? viewer->window() : nullptr;
      try {
        auto storing = storePhotoWallpaper(providers ? providers->wallpapers() : nullptr, bytes, mime, dark);
        const Wallpaper w = co_await storing;
        if (auto* overlay = qobject_cast<Overlay*>(viewer.data())) overlay->close();
        if (home) home->open(ChatWallpaperPage{chatId, qs(w.toJson().dump())});
      } catch (const std::exception& e) {
        if (window) showTransientBar(window, QStringLiteral("Фон не получился: ") + errorText(e));
      }
    };
    spawn(run(viewer, bytes, chatId, mime), QStringLiteral("фон из фото"));
  };
}

}  // namespace pelk
