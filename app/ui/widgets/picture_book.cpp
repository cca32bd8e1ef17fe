/*
 * Keeps track of which picture keys are held, loading or failed, while the callers do the loading.
 * They call follow(), claim a key, remember round(), and hand that round back to finish(), which
 * must get a null image before a failed load can be claimed again.
 */
#include "widgets/picture_book.h"

#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "net/api.h"

namespace pelk {

void PictureBook::follow(const MediaService* media) {
  if (!media) return;
  if (media == _media && media->publicEpoch() == _epoch) return;
  clear();
  _media = media;
  _epoch = media->publicEpoch();
}

// The pointer goes into the hash: do not keep it across finish(), clear() or dropImages().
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
  // Nothing left to try again: the pauses start over.
  if (_unreached.isEmpty()) _retry.reset();
  return true;
}

void PictureBook::loadFailed(quint64 round, const QString& key, const std::exception& e, MediaService* media,
                             const QString& prefix, std::function<void()> reload) {
  // A refusal of one picture leaves the tries due for the others; a load of an old round is
  // heard by nobody.
  if (round != _round || !serverUnreachable(e)) {
    debugLog(prefix, errorText(e));
    return;
  }
  if (_retry.failed(e, media, prefix)) _unreached.insert(key, std::move(reload));
}

void PictureBook::reloadUnreached() {
  // Taken out first, because a reload that fails at once would add to _unreached during the loop.
  const auto unreached = std::exchange(_unreached, {});
  for (auto it = unreached.begin(); it != unreached.end(); ++it) {
    _failed.remove(it.key());
    if (claim(it.key())) it.value()();
  }
}

void PictureBook::clear() {
  _retry.reset();
  _unreached.clear();
  // A load begun in round 3 now meets round 4, and its result is dropped.
  ++_round;
  _images.clear();
  _loading.clear();
  _failed.clear();
}

}  // namespace pelk
