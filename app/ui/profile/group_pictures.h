#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "errors.h"

class QWidget;

namespace pelk {

class MediaService;

enum class GroupPictureKind { image, gif, video };

// The kind of a picture from its first bytes (GIF, JPEG/PNG/WebP, ISO or Matroska video).
std::optional<GroupPictureKind> groupPictureKind(const QByteArray& bytes);
// "video/webm" for bytes that start an EBML header, else "video/mp4".
QString groupVideoMime(const QByteArray& bytes);

// The centred largest square of the first frame, as a side x side JPEG.
QByteArray squareJpeg(const QByteArray& bytes, int side = 320);

// A refusal with its message for the user.
class GroupPictureException : public PelkError {
 public:
  using PelkError::PelkError;
};

struct GroupAvatarUpload {
  QString still;
  std::optional<QString> animated;
};

// GIFs and videos up to 16 MiB.
constexpr qint64 kGroupAnimationMax = 16777216;

// The file to use ("" when none was chosen); a file dialog unless a test sets another.
std::function<QString(QWidget* from, const QString& title)>& groupPictureFile();

// "pick", "remove" or none, from a sheet with the two entries.
QCoro::Task<std::optional<QString>> askGroupPicture(QWidget* from, QString choose, QString remove, QString title);

// Chooses, checks, prepares (a photo on the crop page) and uploads a group avatar; none when nothing was chosen or the
// screen went away. start() runs when the preparation begins, progress(0..1) during uploads.
QCoro::Task<std::optional<GroupAvatarUpload>> uploadGroupAvatar(QWidget* from, MediaService* media,
                                                               std::function<void()> start,
                                                               std::function<void(double)> progress);
// The same for the cover, a photo framed at `aspect` (width / height): its media id.
QCoro::Task<std::optional<QString>> uploadGroupCover(QWidget* from, MediaService* media, double aspect,
                                                    std::function<void()> start, std::function<void(double)> progress);

}  // namespace pelk
