#pragma once
#include <QColor>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace pelk {

// Small line icons drawn with the painter (no icon font is needed).
enum class IconKind {
  at, person, lock, lockReset, mail, eye, eyeOff, devices, info, chat, close,
  search, menu, pencil, pin, pinFilled, speaker, speakerOff, tick, doubleTick, bookmark, bookmarkFilled,
  folder, folderOpen, folderAdd, trash, group, groupAdd, sliders, phone, moon, qr, tune, sync, bellOff,
  chatRead, bell, back, logout, chevron, clock, block, personSearch, lockOpen, palette, media, shield, server,
  checkCircle, personAdd, computer, globe, download, broom, storage, fingerprint, face
};

// A pixmap of side `px` device-independent pixels at the given device pixel ratio.
QPixmap drawIcon(IconKind kind, const QColor& color, int px, double dpr = 1.0);
// The same drawing straight into a square box of a painter.
void paintIcon(QPainter& p, IconKind kind, const QRectF& box, const QColor& color);

// For the length of its life, the painter draws on the icons' 24 x 24 grid scaled into box,
// antialiased, with the icons' 2-unit round pen in color and no brush.
class IconGrid {
 public:
  IconGrid(QPainter& p, const QRectF& box, const QColor& color);
  ~IconGrid();
  IconGrid(const IconGrid&) = delete;
  IconGrid& operator=(const IconGrid&) = delete;

 private:
  QPainter& _p;
};

}  // namespace pelk
