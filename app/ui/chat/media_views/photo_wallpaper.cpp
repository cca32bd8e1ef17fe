#include "chat/media_views/photo_wallpaper.h"

#include <QPointer>

#include "app/providers.h"
#include "appearance/appearance.h"
#include "errors.h"
#include "log.h"
#include "media/photo_prepare.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

QCoro::Task<void> applyPhotoWallpaper(QPointer<QWidget> viewer, QByteArray bytes, qint64 chatId, QString mime) {
  try {
    const bool dark = Theme::current().dark();
    if (mime != QLatin1String("image/gif")) {
      auto preparing = ImageTools::preparePhoto(bytes, false, mime);
      const PreparedPhoto prepared = co_await preparing;
      bytes = prepared.bytes;
      mime = prepared.mime;
    }
    if (!viewer) co_return;
    Providers* providers = Providers::of(viewer);
    Appearance* look = providers ? providers->appearance() : nullptr;
    if (!look) throw StateError(QStringLiteral("Оформление недоступно"));
    QPointer<Appearance> model(look);
    std::shared_ptr<WallpaperStore> store = providers->wallpapers();
    auto saving = store->save(bytes, mime);
    const QString file = co_await saving;
    if (!model) co_return;
    Wallpaper wallpaper;
    wallpaper.file = file;
    wallpaper.mime = mime;
    wallpaper.colors = {QColor::fromRgba(0xFF1B2533u)};
    wallpaper.dim = dark ? 0.3 : 0;
    auto setting = model->setChatWallpaper(chatId, wallpaper);
    co_await setting;
    if (auto* overlay = qobject_cast<Overlay*>(viewer.data())) overlay->close();
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Фон из фото"), errorText(e));
    if (viewer) showTransientBar(viewer, QStringLiteral("Фон не получился: ") + errorText(e));
  }
}

}  // namespace

std::function<void(QWidget*)> photoWallpaperAction(QWidget* context, QByteArray bytes, qint64 chatId, QString mime) {
  if (!Appearance::of(context) || chatId <= 0 || !mime.startsWith(QLatin1String("image/"))) return {};
  return [bytes, chatId, mime](QWidget* viewer) {
    spawn(applyPhotoWallpaper(viewer, bytes, chatId, mime), QStringLiteral("Фон из фото"));
  };
}

}  // namespace pelk
