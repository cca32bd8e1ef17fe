/*
 * Replaces or removes the signed-in user's avatar and cover. The two change functions record the
 * account, ask what to do when a picture is already set, and run one step coroutine through
 * guarded, which turns exceptions into a text on the client's PictureBusy. That object is shared
 * by avatar and cover, so a target set on it makes a new change end at once. Dialogs and uploads
 * suspend for a long time, so the steps check the recorded account again before they touch the
 * screen or patch the profile.
 */
#include "profile/own_pictures.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include "providers/providers.h"
#include "errors.h"
#include "profile/group_pictures.h"
#include "json.h"
#include "media/media_service.h"
#include "media/video_compress.h"
#include "data/picture_busy.h"
#include "profile/picture_pages.h"
#include "spawn.h"
#include "state/client.h"

namespace pelk {

namespace {

// 128 * 1024 * 1024 bytes, the 128 МБ named in the refusal. It is compared with the size on disk,
// so a larger file is refused before it is read into memory.
constexpr qint64 kAvatarFileMax = 134217728;
// The part of the progress bar given to the still when an animation follows it. The still half
// sent shows 0.5 * 0.12 = 0.06; the animation half sent shows 0.12 + 0.5 * 0.88 = 0.56.
constexpr double kStillShare = 0.12;

// A refusal whose text the user sees as it is.
class Refusal : public PelkError {
 public:
  using PelkError::PelkError;
};

// The account an operation started on: it goes on only while the same user is signed in
// through the same API object and the calling screen is still there.
struct Account {
  // QPointers turn null when their object is destroyed, so same() can still be asked after the
  // screen or the client is gone.
  QPointer<QWidget> screen;
  QPointer<PelkClient> client;
  qint64 user = 0;
  // Kept only to compare addresses; nothing is called through it.
  const Api* api = nullptr;

  // The pointers are tested first because the later terms dereference client.
  bool same() const { return screen && client && client->ownId() == user && client->apiOrNull() == api; }
  // For use before an operation calls busy.start. After that the operation's own target would
  // count as busy, so running steps ask same() instead.
  bool idle() const { return same() && !client->pictureBusy().target(); }
};

PelkClient* clientOf(QWidget* from) {
  Providers* providers = Providers::of(from);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  if (!client) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return client;
}

// The media member is tested before it is called, as it may hold no function.
MediaService* mediaOf(QWidget* from) {
  Providers* providers = Providers::of(from);
  MediaService* media = providers && providers->media ? providers->media() : nullptr;
  if (!media) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return media;
}

// Reads the whole file in one blocking call. The error text starts in lower case because guarded
// puts its prefix before it.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("файл не открылся"));
  return file.readAll();
}

// Runs one step of an operation: refusals and failures end in PictureBusy.fail.
QCoro::Task<void> guarded(PictureBusy& busy, QString prefix, QCoro::Task<void> step) {
  // A QCoro task starts running when it is created, so the step may already have thrown by now.
  // The exception is kept in the task and comes out at this co_await, inside the try.
  try {
    co_await std::move(step);
  } catch (const Refusal& e) {
    // This handler has to stand before the one for std::exception, which would put the prefix in
    // front of a text meant to be shown alone.
    busy.fail(e.message());
  } catch (const ApiError& e) {
    busy.fail(e.message());
  } catch (const std::exception& e) {
    busy.fail(prefix + errorText(e));
  }
}

QCoro::Task<QByteArray> compressAvatar(PictureBusy& busy, QByteArray bytes, QString name) {
  busy.start(QStringLiteral("avatar"));
  const QString mime = groupVideoMime(bytes);
  VideoCancellation cancel;
  auto opening = VideoCompression::open(bytes, name, mime, cancel);
  std::unique_ptr<VideoCompression> job = co_await std::move(opening);
  // The job has to be closed after a failure too, but co_await is not allowed inside a catch
  // block. The exception is therefore stored, the job closed, and the exception thrown again.
  std::exception_ptr failure;
  PreparedVideo compressed;
  try {
    auto compressing = job->compress(VideoQuality::small, cancel, [&busy](double p) { busy.setProgress(p); });
    compressed = co_await std::move(compressing);
  } catch (...) {
    failure = std::current_exception();
  }
  auto closing = job->close();
  co_await std::move(closing);
  if (failure) std::rethrow_exception(failure);
  // Even the small quality can leave a long video over the limit. The throw leaves busy started,
  // and guarded ends it with fail.
  if (compressed.bytes.size() > kGroupAnimationMax)
    throw Refusal(QStringLiteral("Выберите видео покороче, чтобы оно поместилось в 16 МБ"));
  // Ends the busy state between compressing and uploading: avatarFromFile next lets the user
  // choose a frame and then needs idle() to hold.
  busy.finish();
  co_return std::move(compressed.bytes);
}

// Produces a still and, for moving pictures, an animation. An image gives only its cropped square,
// a video gives the chosen frame and itself, and a GIF gives a still made from its bytes without
// asking the user.
QCoro::Task<void> avatarFromFile(Account account, PictureBusy& busy, QString path) {
  const QFileInfo info(path);
  // A path that does not exist passes this test and is reported by readFile.
  if (info.exists() && info.size() > kAvatarFileMax) throw Refusal(QStringLiteral("Для аватарки выберите файл до 128 МБ"));
  QByteArray bytes = readFile(path);
  if (!account.same()) co_return;
  const std::optional<GroupPictureKind> kind = groupPictureKind(bytes);
  if (!kind) throw Refusal(QStringLiteral("Это не картинка и не видео"));
  // GIFs are not compressed here, so the limit is final for them, while a video over it goes
  // through compressAvatar below.
  if (*kind == GroupPictureKind::gif && bytes.size() > kGroupAnimationMax)
    throw Refusal(QStringLiteral("GIF для аватарки — до 16 МБ"));

  QByteArray still;
  std::optional<QByteArray> animation;
  if (*kind == GroupPictureKind::image) {
    auto cropping = cropPicture(account.screen, bytes, false, 1);
    const std::optional<QByteArray> cropped = co_await std::move(cropping);
    if (!cropped) co_return;
    still = *cropped;
  } else if (*kind == GroupPictureKind::video) {
    if (bytes.size() > kGroupAnimationMax) {
      auto compressing = compressAvatar(busy, bytes, info.fileName());
      bytes = co_await std::move(compressing);
    }
    if (!account.same()) co_return;
    auto choosing = chooseVideoFrame(account.screen, bytes, groupVideoMime(bytes));
    const std::optional<QByteArray> frame = co_await std::move(choosing);
    if (!frame) co_return;
    still = *frame;
    animation = bytes;
  } else {
    still = squareJpeg(bytes, 320);
    animation = bytes;
  }
  // Another own picture may have started while the crop or frame dialog was open, so the account
  // and the busy state are both checked before the upload begins.
  if (!account.idle()) co_return;

  MediaService* media = mediaOf(account.screen);
  busy.start(QStringLiteral("avatar"));
  busy.setProgress(0);
  const double share = animation ? kStillShare : 1.0;
  auto uploading = media->uploadPublic(still, [&busy, share](double p) { busy.setProgress(p * share); });
  const QString stillId = co_await std::move(uploading);
  if (!account.same()) {
    busy.finish();
    co_return;
  }
  // The explicit null clears an earlier animation; otherwise it could stay beside the new still.
  // Both ids go in one patch, so the profile is not touched until both uploads are done.
  Json body{{"avatar", ss(stillId)}, {"avatarAnim", nullptr}};
  if (animation) {
    auto moving = media->uploadPublic(*animation, [&busy, share](double p) { busy.setProgress(share + p * (1 - share)); });
    const QString animationId = co_await std::move(moving);
    if (!account.same()) {
      busy.finish();
      co_return;
    }
    body["avatarAnim"] = ss(animationId);
  }
  auto patching = account.client->setPictures(body);
  co_await std::move(patching);
  busy.finish();
}

// The body carries null for the fields to clear. A failure skips finish() and is left to guarded.
QCoro::Task<void> removePicture(Account account, PictureBusy& busy, QString target, Json body) {
  busy.start(target);
  auto patching = account.client->setPictures(std::move(body));
  co_await std::move(patching);
  busy.finish();
}

QCoro::Task<void> coverFromFile(Account account, PictureBusy& busy, QString path, double aspect) {
  QByteArray bytes = readFile(path);
  if (!account.idle()) co_return;
  const std::optional<GroupPictureKind> kind = groupPictureKind(bytes);
  if (!kind) throw Refusal(QStringLiteral("Это не картинка и не видео"));
  if (*kind == GroupPictureKind::image) {
    auto cropping = cropPicture(account.screen, bytes, true, aspect);
    const std::optional<QByteArray> cropped = co_await std::move(cropping);
    if (!cropped) co_return;
    // An image is uploaded as its crop, while a GIF or a video goes up unchanged and so has to fit
    // the limit by itself.
    bytes = *cropped;
  } else if (bytes.size() > kGroupAnimationMax) {
    throw Refusal(QStringLiteral("GIF или видео для фона — до 16 МБ"));
  }
  if (!account.idle()) co_return;
  MediaService* media = mediaOf(account.screen);
  busy.start(QStringLiteral("cover"));
  busy.setProgress(0);
  auto uploading = media->uploadPublic(bytes, [&busy](double p) { busy.setProgress(p); });
  const QString id = co_await std::move(uploading);
  // If the account changed during the upload, the new id is dropped without an error, and the busy
  // state still ends below.
  if (account.same()) {
    auto patching = account.client->setPictures(Json{{"cover", ss(id)}});
    co_await std::move(patching);
  }
  busy.finish();
}

// Has to run before the first suspension, so that it records the account the user started from.
Account accountOf(QWidget* from, PelkClient* client) {
  Account account;
  account.screen = from;
  account.client = client;
  account.api = &client->api();
  account.user = client->ownId();
  return account;
}

}  // namespace

QCoro::Task<void> changeAvatar(QWidget* from, bool chooseImmediately) {
  PelkClient* client = clientOf(from);
  PictureBusy& busy = client->pictureBusy();
  if (busy.target()) co_return;
  const Account account = accountOf(from, client);
  const std::optional<MeDto>& me = client->me();
  // With no avatar, or with the own profile not loaded, there is nothing to remove, so the
  // question is skipped and the file picker opens directly.
  const bool none = !me || (!me->user.avatar && !me->user.avatarAnim);
  QString action = QStringLiteral("pick");
  if (!none && !chooseImmediately) {
    auto asking = askGroupPicture(from, QStringLiteral("Выбрать фото, GIF или видео"), QStringLiteral("Убрать фото"),
                                  QStringLiteral("Фото профиля"));
    const std::optional<QString> answer = co_await std::move(asking);
    if (!answer) co_return;
    action = *answer;
  }
  if (!account.same()) co_return;
  const QString prefix = QStringLiteral("Аватарка не сменилась: ");
  if (action == QLatin1String("remove")) {
    auto removing = guarded(busy, prefix, removePicture(account, busy, QStringLiteral("avatar"),
                                                        Json{{"avatar", nullptr}, {"avatarAnim", nullptr}}));
    co_await std::move(removing);
    co_return;
  }
  const QString path = groupPictureFile()(from, QStringLiteral("Выбрать фото или видео"));
  if (path.isEmpty() || !account.idle()) co_return;
  auto changing = guarded(busy, prefix, avatarFromFile(account, busy, path));
  co_await std::move(changing);
}

QCoro::Task<void> changeCover(QWidget* from, double aspect) {
  PelkClient* client = clientOf(from);
  PictureBusy& busy = client->pictureBusy();
  if (busy.target()) co_return;
  const Account account = accountOf(from, client);
  const std::optional<MeDto>& me = client->me();
  QString action = QStringLiteral("pick");
  if (me && me->user.cover) {
    auto asking = askGroupPicture(from, QStringLiteral("Выбрать картинку, GIF или видео"), QStringLiteral("Убрать фон"),
                                  QStringLiteral("Фон профиля"));
    const std::optional<QString> answer = co_await std::move(asking);
    if (!answer) co_return;
    action = *answer;
  }
  if (!account.idle()) co_return;
  const QString prefix = QStringLiteral("Фон не сменился: ");
  if (action == QLatin1String("remove")) {
    auto removing = guarded(busy, prefix, removePicture(account, busy, QStringLiteral("cover"), Json{{"cover", nullptr}}));
    co_await std::move(removing);
    co_return;
  }
  const QString path = groupPictureFile()(from, QStringLiteral("Фон профиля. GIF и видео — до 16 МБ"));
  // same() is enough here, since coverFromFile asks idle() itself before cropping and again before
  // uploading.
  if (path.isEmpty() || !account.same()) co_return;
  auto changing = guarded(busy, prefix, coverFromFile(account, busy, path, aspect));
  co_await std::move(changing);
}

// A button has nothing to await the task, so spawn runs it. The StateError of clientOf is thrown
// outside guarded and ends there rather than in PictureBusy.
void openAvatarChange(QWidget* from, bool chooseImmediately) {
  spawn(changeAvatar(from, chooseImmediately), QStringLiteral("Аватарка"));
}

void openCoverChange(QWidget* from, double aspect) { spawn(changeCover(from, aspect), QStringLiteral("Фон профиля")); }

}  // namespace pelk
