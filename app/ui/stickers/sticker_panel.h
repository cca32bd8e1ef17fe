#pragma once
#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "media/media_ref.h"
#include "state/stickers_model.h"

class QScrollArea;

namespace pelk {

class StickerImage;

// The sticker page of the composer's panel: while the collection loads, a progress circle;
// then a grid with the new-sticker tile first and the own stickers after it. A tap sends a
// sticker, a right click or long press offers to remove it. Follows the model.
class StickerPanel : public QWidget {
  Q_OBJECT
 public:
  using Send = std::function<void(const MediaRef&)>;
  StickerPanel(StickersModel* model, Send send, QWidget* parent = nullptr);

  // The new-sticker tile and the stickers' tiles, in order (empty while loading).
  QList<QAbstractButton*> tiles() const { return _tiles; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  void place();
  void askRemove(const Sticker& sticker);

  QPointer<StickersModel> _model;
  Send _send;
  QWidget* _spinner;
  QScrollArea* _scroll;
  QWidget* _grid;
  QList<QAbstractButton*> _tiles;
  QStringList _shown;  // media ids of the tiles, to skip rebuilds that change nothing
  bool _loaded = false;
};

// Picks a picture, lets the user make a sticker of it and uploads it into the collection.
// Nothing when the user cancelled or the upload failed (the failure is shown).
QCoro::Task<std::optional<Sticker>> createSticker(QWidget* from, StickersModel* model);

// The platform's picker of a picture, given its title; tests replace it. Empty: nothing picked.
std::function<QString(QWidget* from, const QString& title)>& stickerPictureFile();

// The sheet of a sticker seen in a conversation, with adding it to the own collection.
QCoro::Task<void> showStickerSheet(QWidget* from, StickersModel* model, MediaRef media);

// The sticker model of the client of the window that holds `w`, or nullptr.
StickersModel* stickersOf(const QWidget* w);

}  // namespace pelk
