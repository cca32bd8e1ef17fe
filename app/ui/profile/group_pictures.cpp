/*
 * Turns a file the user picks into an uploaded group avatar or cover. Both upload coroutines read
 * the whole file, tell its kind from the leading bytes, hold GIFs and videos to a size limit, send
 * photos through the crop page and then hand the bytes to MediaService::uploadPublic. An avatar
 * has a still JPEG, and a GIF or video goes up as a second file beside it; a cover is a single
 * upload. Unusable input leaves as GroupPictureException with a message for the user, while a
 * cancelled choice, a vanished widget or a null media service gives nullopt.
 */
#include "profile/group_pictures.h"

#include <QFile>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include "media/media_service.h"
#include "media/photo_prepare.h"
#include "media/video_compress.h"
#include "profile/picture_pages.h"
#include "widgets/file_picker.h"
#include "widgets/menus.h"

namespace pelk {

namespace {

constexpr int kStillSide = 320;
const char* const kFilter = "Фото, GIF и видео (*.jpg *.jpeg *.png *.webp *.gif *.mp4 *.webm *.mov *.m4v)";

// The whole file is held in memory, because the kind check, the crop page and the upload take
// bytes and not a path.
QByteArray readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw GroupPictureException(QStringLiteral("Файл не открылся"));
  return file.readAll();
}

// The first frame of a video as JPEG bytes.
QCoro::Task<QByteArray> videoStill(QByteArray bytes) {
  const QString mime = groupVideoMime(bytes);
  std::unique_ptr<VideoCompression> video;
  try {
    // The bytes come without a file name, so one is made up whose extension agrees with the
    // detected type.
    auto opening = VideoCompression::open(bytes, mime == QLatin1String("video/webm") ? QStringLiteral("a.webm")
                                                                                     : QStringLiteral("a.mp4"),
                                          mime, VideoCancellation());
    video = co_await std::move(opening);
  } catch (const std::exception&) {
  }
  // A failure to open is swallowed above and leaves `video` null, so an exception and an empty
  // result end in the same message for the user.
  if (!video) throw GroupPictureException(QStringLiteral("Видео не открылось"));
  // The thumbnail is copied out first, and the video is closed before the check below, so a video
  // without a usable frame is closed as well before the exception leaves.
  const std::optional<QByteArray> still = video->info().thumbnail;
  auto closing = video->close();
  co_await std::move(closing);
  if (!still || still->isEmpty()) throw GroupPictureException(QStringLiteral("Видео не открылось"));
  co_return *still;
}

}  // namespace

// A 1000 x 600 picture gives s = 600, is cut from x = 200, y = 0, and is then scaled to side x
// side. The cut is already square, so ignoring the aspect ratio distorts nothing. Pictures smaller
// than `side` are enlarged. Bytes that decode to no image throw.
QByteArray squareJpeg(const QByteArray& bytes, int side) {
  const QImage image = ImageTools::decode(bytes, 4096).image;
  if (image.isNull()) throw GroupPictureException(QStringLiteral("Это не картинка и не видео"));
  const int s = std::min(image.width(), image.height());
  const QImage square = image.copy((image.width() - s) / 2, (image.height() - s) / 2, s, s)
                            .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return ImageTools::jpeg(square, ImageTools::kNormalQuality);
}

// Looks at signatures only and decodes nothing, so a match doesn't promise a readable file. The
// length test in `at` comes before the comparison, which makes empty or short input match nothing
// and give nullopt.
std::optional<GroupPictureKind> groupPictureKind(const QByteArray& b) {
  auto at = [&b](int offset, const char* magic, int n) { return b.size() >= offset + n && b.mid(offset, n) == QByteArray(magic, n); };
  if (at(0, "GIF8", 4)) return GroupPictureKind::gif;
  // RIFF is a container that WAV and AVI use too, hence the second test for WEBP at offset 8.
  if (at(0, "\xFF\xD8\xFF", 3) || at(0, "\x89PNG", 4) || (at(0, "RIFF", 4) && at(8, "WEBP", 4)))
    return GroupPictureKind::image;
  // An ISO media file begins with the four-byte size of its first box, so the type "ftyp" stands
  // at offset 4.
  if (at(4, "ftyp", 4) || at(0, "\x1A\x45\xDF\xA3", 4)) return GroupPictureKind::video;
  return std::nullopt;
}

// Anything that isn't WebM falls to mp4, empty input and images included, so the answer means
// something only for bytes that groupPictureKind has called a video.
QString groupVideoMime(const QByteArray& bytes) {
  return bytes.size() > 4 && bytes.startsWith(QByteArray("\x1A\x45", 2)) ? QStringLiteral("video/webm")
                                                                          : QStringLiteral("video/mp4");
}

// Returns a reference to one static function: assigning to the result replaces the chooser for all
// later avatar and cover choices.
std::function<QString(QWidget*, const QString&)>& groupPictureFile() {
  static std::function<QString(QWidget*, const QString&)> choose = [](QWidget* from, const QString& title) {
    return FilePicker::openFile(from, title, QString::fromUtf8(kFilter), PickFrom::pictures);
  };
  return choose;
}

QCoro::Task<std::optional<QString>> askGroupPicture(QWidget* from, QString choose, QString remove, QString title) {
  std::vector<MenuEntry> entries;
  entries.push_back({IconKind::media, title, QVariant(), QStringLiteral("Фото сжимается само. GIF и видео — не больше 16 МБ.")});
  entries.push_back({IconKind::media, choose, QStringLiteral("pick")});
  MenuEntry out(IconKind::trash, remove, QStringLiteral("remove"));
  out.destructive = true;
  entries.push_back(out);
  auto shown = showOverlay(from, new BottomSheet(std::move(entries)));
  const std::optional<QVariant> choice = co_await std::move(shown);
  // The heading entry carries an invalid QVariant, so it would count as no choice, just like a
  // dismissed sheet.
  if (!choice || !choice->isValid() || choice->toString().isEmpty()) co_return std::nullopt;
  co_return choice->toString();
}

QCoro::Task<std::optional<GroupAvatarUpload>> uploadGroupAvatar(QWidget* from, MediaService* media,
                                                               std::function<void()> start,
                                                               std::function<void(double)> progress) {
  // The widget can be destroyed while the dialog or an awaited step runs, so it is tracked here
  // and tested again before later steps.
  QPointer<QWidget> screen = from;
  const QString path = groupPictureFile()(from, QStringLiteral("Фото, GIF или видео. GIF и видео — до 16 МБ"));
  if (path.isEmpty()) co_return std::nullopt;
  const QByteArray bytes = readAll(path);
  const std::optional<GroupPictureKind> kind = groupPictureKind(bytes);
  if (!kind) throw GroupPictureException(QStringLiteral("Это не картинка и не видео"));
  const bool animated = *kind != GroupPictureKind::image;
  // The limit applies to the original bytes because a GIF or video is uploaded unchanged; a photo
  // of any size passes, since only its cropped result is sent.
  if (animated && bytes.size() > kGroupAnimationMax) throw GroupPictureException(QStringLiteral("GIF или видео — до 16 МБ"));
  if (!screen) co_return std::nullopt;
  QByteArray still;
  if (*kind == GroupPictureKind::image) {
    auto cropping = cropPicture(screen, bytes, false, 1);
    const std::optional<QByteArray> cropped = co_await std::move(cropping);
    if (!cropped || !screen) co_return std::nullopt;
    still = *cropped;
  }
  // Runs after the crop page, so cancelling there never starts the caller's busy state. Later
  // steps can still return nullopt or throw, and the caller has to end that state then too.
  if (start) start();
  if (*kind == GroupPictureKind::gif) {
    still = squareJpeg(bytes, kStillSide);
  } else if (*kind == GroupPictureKind::video) {
    auto frame = videoStill(bytes);
    const QByteArray first = co_await std::move(frame);
    still = squareJpeg(first, kStillSide);
  }
  if (!screen || !media) co_return std::nullopt;
  if (progress) progress(0);
  // The still takes the first 12 % of the bar when a second upload follows. Half of the still
  // reports 0.06, half of the animation 0.12 + 0.5 * 0.88 = 0.56. A photo alone uses the full
  // range.
  const double share = animated ? 0.12 : 1.0;
  auto uploading = media->uploadPublic(still, [progress, share](double p) {
    if (progress) progress(p * share);
  });
  const QString stillId = co_await std::move(uploading);
  GroupAvatarUpload out{stillId, std::nullopt};
  if (animated) {
    auto moving = media->uploadPublic(bytes, [progress, share](double p) {
      if (progress) progress(share + p * (1 - share));
    });
    const QString animatedId = co_await std::move(moving);
    out.animated = animatedId;
  }
  co_return out;
}

QCoro::Task<std::optional<QString>> uploadGroupCover(QWidget* from, MediaService* media, double aspect,
                                                    std::function<void()> start, std::function<void(double)> progress) {
  QPointer<QWidget> screen = from;
  const QString path = groupPictureFile()(from, QStringLiteral("Фон группы. GIF и видео — до 16 МБ"));
  if (path.isEmpty()) co_return std::nullopt;
  QByteArray bytes = readAll(path);
  const std::optional<GroupPictureKind> kind = groupPictureKind(bytes);
  if (!kind) throw GroupPictureException(QStringLiteral("Это не картинка и не видео"));
  if (*kind == GroupPictureKind::image) {
    auto cropping = cropPicture(screen, bytes, true, aspect);
    const std::optional<QByteArray> cropped = co_await std::move(cropping);
    if (!cropped || !screen) co_return std::nullopt;
    // The crop replaces the original bytes, so the one upload below serves photos, GIFs and videos
    // alike.
    bytes = *cropped;
  }
  if (start) start();
  if (*kind != GroupPictureKind::image && bytes.size() > kGroupAnimationMax) {
    throw GroupPictureException(QStringLiteral("GIF или видео — до 16 МБ"));
  }
  if (!screen || !media) co_return std::nullopt;
  if (progress) progress(0);
  auto uploading = media->uploadPublic(bytes, progress);
  const QString id = co_await std::move(uploading);
  co_return id;
}

}  // namespace pelk
