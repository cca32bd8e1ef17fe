#pragma once
#include <QImage>
#include <QWidget>
#include <memory>

#include "media/fetch_retry.h"
#include "media/media_ref.h"

namespace pelk {

class MediaService;

// One sticker drawn in a square of `side` logical pixels: a faint rounded placeholder while its
// bytes are fetched (memory, encrypted cache or server), a broken-picture icon when that fails,
// else the picture fitted whole into the square. A new media id starts a new fetch and keeps
// the previous picture until the new one is decoded.
class StickerImage : public QWidget {
  Q_OBJECT
 public:
  enum class State { fetching, shown, failed };

  StickerImage(MediaRef media, double side, QWidget* parent = nullptr);
  ~StickerImage() override;

  void setMedia(MediaRef media);
  const MediaRef& media() const { return _media; }
  State state() const { return _state; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void fetch(bool again = false);

  MediaRef _media;
  double _side;
  State _state = State::fetching;
  QImage _picture;
  QString _fetching;  // the media id whose fetch runs or ran
  // A fetch the server could not answer is tried again by itself, the broken picture shown
  // meanwhile.
  FetchRetry _retry{[this] { fetch(true); }};
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
