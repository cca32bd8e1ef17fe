#include "widgets/picture_book.h"

#include "media/media_service.h"

namespace pelk {

void PictureBook::follow(const MediaService* media) {
  if (!media) return;
  if (media == _media && media->publicEpoch() == _epoch) return;
  clear();
  _media = media;
  _epoch = media->publicEpoch();
}

const QImage* PictureBook::find(const QString& key) const {
  const auto it = _images.constFind(key);
  return it == _images.constEnd() ? nullptr : &*it;
}

bool PictureBook::claim(const QString& key) {
  if (_images.contains(key) || _loading.contains(key) || _failed.contains(key)) return false;
  _loading.insert(key);
  return true;
}

bool PictureBook::finish(quint64 round, const QString& key, const QImage& image) {
  if (round != _round) return false;
  _loading.remove(key);
  if (image.isNull()) {
    _failed.insert(key);
    return true;
  }
  _images.insert(key, image);
  return true;
}

void PictureBook::clear() {
  ++_round;
  _images.clear();
  _loading.clear();
  _failed.clear();
}

}  // namespace pelk
