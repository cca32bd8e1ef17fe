/*
 * Turns a viewed photo into a chat wallpaper candidate: the picture is stored, the viewer closes
 * and the wallpaper page opens with it. The checks in photoWallpaperAction decide whether the
 * action is offered at all, while the coroutine looks its models up again from the viewer when it
 * runs.
 */
#include "chat/media_views/photo_wallpaper.h"

#include <QPointer>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/chat_wallpaper_view.h"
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
    // Models are held weakly because the window may go away while the picture is being stored.
    QPointer<HomeController> home = HomeController::of(viewer);
    auto storing = storePhotoWallpaper(providers->wallpapers(), bytes, mime, Theme::current().dark());
    const Wallpaper wallpaper = co_await storing;
    if (!model || !home) {
      // Nobody takes the picture any more.
      if (model && wallpaper.file) spawn(model->releaseFile(*wallpaper.file), QStringLiteral("Фон из фото"));
      co_return;
    }
    // A viewer closed in the meantime does not stop the flow; the page still opens.
    if (viewer) {
      if (auto* overlay = qobject_cast<Overlay*>(viewer.data())) overlay->close();
    }
    // The page owns the stored file from here: it goes again when the page is left unsaved.
    home->open(ChatWallpaperPage{chatId, pageWallpaperText(wallpaper)});
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Фон из фото"), errorText(e));
    if (viewer) showTransientBar(viewer, QStringLiteral("Фон не получился: ") + errorText(e));
  }
}

}  // namespace

std::function<void(QWidget*)> photoWallpaperAction(QWidget* context, QByteArray bytes, qint64 chatId, QString mime) {
  if (!HomeController::of(context) || !Appearance::of(context) || chatId <= 0 || !mime.startsWith(QLatin1String("image/"))) return {};
  return [bytes, chatId, mime](QWidget* viewer) {
    spawn(applyPhotoWallpaper(viewer, bytes, chatId, mime), QStringLiteral("Фон из фото"));
  };
}

}  // namespace pelk
