#pragma once
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QString>
#include <exception>
#include <functional>

#include "media/fetch_retry.h"

namespace pelk {

class MediaService;

// The bookkeeping of a shared cache of decoded public pictures: what is held, what loads and
// what failed, for the account the media service serves. A failure is not asked again until
// a view showing pictures is shown afresh (retryFailed) or the account changes, unless the
// server could not be reached: then it loads again by itself once it can be. A change of
// account forgets everything, and loads started before it end unheard.
class PictureBook {
 public:
  // Forgets everything when `media` is another service or serves another account since the
  // last call.
  void follow(const MediaService* media);
  const QImage* find(const QString& key) const;
  // True when `key` should start loading now (neither held, loading nor failed); it is then
  // marked as loading.
  bool claim(const QString& key);
  // The round a load started now belongs to.
  quint64 round() const { return _round; }
  // Ends a load of `round` (a null image when it failed); false when the book was emptied
  // since, and the result is dropped.
  bool finish(quint64 round, const QString& key, const QImage& image);
  // After a load of `round` and `key` failed with `e`: when the server could not be reached,
  // `reload` runs once it can be again, with `key` claimed anew. Logs under `prefix`.
  void loadFailed(quint64 round, const QString& key, const std::exception& e, MediaService* media,
                  const QString& prefix, std::function<void()> reload);
  bool failed(const QString& key) const { return _failed.contains(key); }
  void retryFailed() { _failed.clear(); }
  void clear();
  qsizetype size() const { return _images.size(); }
  // Lets the held pictures go (large ones are kept only a few at a time).
  void dropImages() { _images.clear(); }

 private:
  QHash<QString, QImage> _images;
  QSet<QString> _loading, _failed;
  QPointer<const MediaService> _media;
  qint64 _epoch = -1;
  quint64 _round = 0;
  QHash<QString, std::function<void()>> _unreached;
  FetchRetry _retry{[this] { reloadUnreached(); }};

  void reloadUnreached();
};

}  // namespace pelk
