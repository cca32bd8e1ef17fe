#include "chat/media_views/photo_wallpaper.h"

#include <QPointer>

#include "app/providers.h"
#include "appearance/appearance.h"
#include "errors.h"
#include "log.h"
#include "appearance/photo_wallpaper.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

QCoro::Task<void> applyPhotoWallpaper(QPointer<QWidget> viewer, QByteArray bytes, qint64 chatId, QString mime) {
  try {
    if (!viewer) co_return;
    Providers* providers = Providers::of(viewer);
    Appearance* look = providers ? providers->appearance() : nullptr;
    if (!look) throw StateError(QStringLiteral("Оформление недоступно"));
    QPointer<Appearance> model(look);
    auto storing = storePhotoWallpaper(providers->wallpapers(), bytes, mime, Theme::current().dark());
    const Wallpaper wallpaper = co_await storing;
    if (!model) co_return;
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
