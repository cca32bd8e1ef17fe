/*
 * Turns a picture into a square sticker: the user drags and zooms it, picks a shape, outline and
 * caption, and the caller gets encoded bytes back. editSticker() pushes the page and waits for its
 * finished signal. The controls pass their values on to StickerCanvas, whose paintLayer() draws
 * both the preview and the saved image, so the two agree. done() renders and encodes, and close()
 * hands over the bytes, or an invalid result when the user leaves without saving.
 */
#include "stickers/sticker_editor.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include <qcoro/qcorosignal.h>

#include "widgets/folder_parts.h"
#include "widgets/settings_rows.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

// Metrics of the editor, in logical pixels.
constexpr double kCanvasMax = 300;
// Both side margins of the column together, 2 * kColumnSide, so a narrow page leaves the canvas as
// wide as the column.
constexpr double kCanvasInset = 32;
constexpr double kColumnMax = 520;
constexpr double kColumnSide = 16;
constexpr double kCheckSquare = 15;
constexpr double kCorner = 36;
constexpr double kOutline = 7;
constexpr double kCaptionSize = 30;
constexpr double kCaptionStroke = 6;
constexpr double kCaptionSide = 18;
constexpr double kCaptionPlace = 0.78;  // from the centre (0) to the bottom edge (1)
constexpr int kCaptionMax = 40;

QPainterPath shapePath(StickerShape shape, const QRectF& box, double corner) {
  QPainterPath path;
  if (shape == StickerShape::circle) path.addEllipse(box);
  else path.addRoundedRect(box, corner, corner);
  return path;
}

// The caption's lines as one path, each line centred in `width`, top at 0; height gets the
// block's height.
QPainterPath captionPath(const QString& text, const QFont& font, double width, double& height) {
  QPainterPath out;
  QTextLayout layout(text, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const double lineHeight = QFontMetricsF(font).height() * 1.1;
  double y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1.0, width));
    // Trimmed so that a space left at the wrap doesn't pull the line off centre; the advance is
    // measured on the trimmed text for the same reason.
    const QString part = text.mid(line.textStart(), line.textLength()).trimmed();
    const double advance = QFontMetricsF(font).horizontalAdvance(part);
    // addText() takes the baseline, not the top. With a font height of 40 the line is 44 high;
    // half of the extra 4 goes above the text, so the baseline is y + 2 + ascent.
    out.addText((width - advance) / 2, y + (lineHeight - QFontMetricsF(font).height()) / 2 + QFontMetricsF(font).ascent(),
                font, part);
    y += lineHeight;
  }
  layout.endLayout();
  height = y;
  return out;
}

QImage checkerboard(int side, double square) {
  QImage board(side, side, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&board);
  // Rounded up so that the far edges are filled too: a side of 310 with squares of 15 needs 21,
  // the last one cut off by the image.
  const int n = int(std::ceil(side / square));
  for (int row = 0; row < n; ++row)
    for (int col = 0; col < n; ++col)
      p.fillRect(QRectF(col * square, row * square, square, square),
                 (row + col) % 2 == 0 ? QColor(0xFFE0E0E0) : QColor(0xFFBDBDBD));
  return board;
}

}  // namespace

StickerCanvas::StickerCanvas(QImage picture, QWidget* parent) : QWidget(parent), _picture(std::move(picture)) {
  setObjectName(QStringLiteral("sticker.canvas"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::OpenHandCursor);
}

double StickerCanvas::scale() const { return Theme::current().scale(); }

void StickerCanvas::setSide(int side) {
  // At least 1, because _side is a divisor in the next resize and in render().
  side = std::max(1, side);
  if (side == _side) return;
  // Keep the picture where it was, in proportion to the square.
  _offset *= double(side) / _side;
  _side = side;
  _board = QImage();
  setFixedSize(side, side);
  clamp();
  update();
}

void StickerCanvas::setShape(StickerShape shape) {
  _shape = shape;
  update();
}

void StickerCanvas::setOutline(bool on) {
  _outline = on;
  update();
}

void StickerCanvas::setCaption(const QString& caption) {
  _caption = caption;
  update();
}

void StickerCanvas::zoomAt(double factor, QPointF at) {
  const double zoom = std::clamp(_zoom * factor, kMinZoom, kMaxZoom);
  // Taken from the clamped zoom, so at a limit it is 1 and the picture doesn't slide. The
  // picture's point under `at` stays put: with at 100, offset 20 and zoom going from 1 to 2, the
  // offset becomes 100 - 80 * 2 = -60, and (100 + 60) / 2 is still 80. clamp() may shift it
  // afterwards.
  const double applied = zoom / _zoom;
  _offset = at - (at - _offset) * applied;
  _zoom = zoom;
  clamp();
  update();
}

void StickerCanvas::panBy(QPointF delta) {
  _offset += delta;
  clamp();
  update();
}

void StickerCanvas::clamp() {
  // The square, widened by the margin and scaled, must keep covering the view.
  const double margin = kMargin * scale() * _zoom;
  const double content = _side * _zoom;
  auto axis = [&](double v) {
    // At zoom 1 the offset runs from -margin to margin; at zoom 2 and a side of 300, from -300 -
    // margin to margin. When the content is so small that lo passes hi, the midpoint (_side -
    // content) / 2 centres it; std::clamp must not be called with lo above hi.
    const double lo = _side - content - margin, hi = margin;
    return lo > hi ? (lo + hi) / 2 : std::clamp(v, lo, hi);
  };
  _offset = QPointF(axis(_offset.x()), axis(_offset.y()));
}

void StickerCanvas::paintLayer(QPainter& p) const {
  const double s = scale();
  const QRectF box(0, 0, _side, _side);
  const double corner = kCorner * s;
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPainterPath clip = shapePath(_shape, box, corner);
  p.save();
  // Set before the offset and zoom, so the shape stands still while the picture moves under it.
  // restore() drops both, which leaves the ring and the caption in the square's own coordinates
  // and unclipped.
  p.setClipPath(clip);
  if (!_picture.isNull()) {
    // The picture covers the square, then the viewer's zoom and offset apply.
    const QSizeF size = QSizeF(_picture.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    // A 400 x 200 picture on a side of 300 becomes 600 x 300 at x = -150, y = 0, overhanging
    // equally left and right.
    const QRectF cover((_side - size.width()) / 2, (_side - size.height()) / 2, size.width(), size.height());
    p.translate(_offset);
    p.scale(_zoom, _zoom);
    p.drawImage(cover, _picture);
  }
  p.restore();
  if (_outline) {
    const double w = kOutline * s;
    // The inner corner radius shrinks by the ring's width, 36 - 7 = 29 at scale 1, so the ring
    // keeps its thickness round the corners.
    QPainterPath ring = clip.subtracted(shapePath(_shape, box.adjusted(w, w, -w, -w), std::max(0.0, corner - w)));
    p.fillPath(ring, Qt::white);
  }
  const QString caption = _caption.trimmed();
  if (!caption.isEmpty()) {
    QFont font = Theme::current().font(kCaptionSize, QFont::Black);
    // setPixelSize() takes whole pixels above zero, hence the rounding and the floor of 1.
    font.setPixelSize(std::max(1, int(std::lround(kCaptionSize * s))));
    const double side = kCaptionSide * s;
    const double width = _side - 2 * side;
    double h = 0;
    QPainterPath text = captionPath(caption, font, width, h);
    // A share of (1 + 0.78) / 2 = 0.89 of the free height goes above the caption: with a side of
    // 300 and a block of 40, top is 231.4. Further lines therefore push the block mostly upwards.
    const double top = (_side - h) * (1 + kCaptionPlace) / 2;
    text.translate(side, top);
    // The pen straddles the letters' contour and the white fill then covers its inner half, so
    // about 3 px of black show at scale 1. In the other order the stroke would eat into the
    // letters.
    p.strokePath(text, QPen(Qt::black, kCaptionStroke * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.fillPath(text, Qt::white);
  }
}

QImage StickerCanvas::render(int pixels) const {
  QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  // Everything is laid out in canvas units and scaled as a whole: 600 pixels from a side of 300
  // doubles the outline and the caption along with the picture. The checkerboard is drawn in
  // paintEvent() alone, so the area outside the shape stays transparent here.
  const double ratio = double(pixels) / _side;
  p.scale(ratio, ratio);
  paintLayer(p);
  p.end();
  return out;
}

void StickerCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The board is cached, since it changes with the side and not with a drag or zoom.
  if (_board.size() != QSize(_side, _side)) _board = checkerboard(_side, kCheckSquare * scale());
  p.drawImage(0, 0, _board);
  paintLayer(p);
}

void StickerCanvas::mousePressEvent(QMouseEvent* e) {
  _drag = e->position();
  setCursor(Qt::ClosedHandCursor);
}

void StickerCanvas::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) return;
  panBy(e->position() - _drag);
  // Moves along with the mouse, so the next delta covers just the step since this event.
  _drag = e->position();
}

void StickerCanvas::wheelEvent(QWheelEvent* e) {
  const double steps = e->angleDelta().y() / 120.0;
  if (steps == 0) return;
  // A usual wheel notch is 120 units: one zooms by 1.1, two by 1.21, and one back by 1 / 1.1,
  // which undoes the first. Finer wheels give fractions of a step.
  zoomAt(std::pow(1.1, steps), e->position());
  e->accept();
}

// Returns a reference to one static function, so assigning to it replaces the encoder for later
// saves. An encoder reports failure by throwing a std::exception, which done() catches and shows.
std::function<QByteArray(const QImage&)>& StickerEditorPage::encoder() {
  static std::function<QByteArray(const QImage&)> encode = [](const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw std::runtime_error("PNG не записался");
    return out;
  };
  return encode;
}

StickerEditorPage::StickerEditorPage(const QByteArray& bytes, QWidget* parent) : Overlay(parent) {
  setObjectName(QStringLiteral("sticker.editor"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new FolderPageBar(QStringLiteral("Новый стикер"), [this] { close(); }, this);
  _ready = new TextLink(QStringLiteral("Готово"), bar);
  _ready->setFocusPolicy(Qt::NoFocus);
  _ready->setObjectName(QStringLiteral("sticker.ready"));
  bar->trailing()->addWidget(_ready);
  layout->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  _column = new QWidget(scroll);
  _column->setAutoFillBackground(false);
  scroll->setWidget(_column);
  layout->addWidget(scroll, 1);

  auto* column = new QVBoxLayout(_column);
  column->setSpacing(0);
  // Bytes that don't decode give a null image; paintLayer() then skips the picture and still draws
  // the outline and caption.
  _canvas = new StickerCanvas(QImage::fromData(bytes), _column);
  column->addWidget(_canvas, 0, Qt::AlignHCenter);
  auto* gap8 = settingsGap(8, _column);
  column->addWidget(gap8);
  auto* hint = new QLabel(QStringLiteral("Двигайте картинку мышью и приближайте колёсиком"), _column);
  hint->setTextFormat(Qt::PlainText);
  hint->setObjectName(QStringLiteral("sticker.hint"));
  hint->setAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  column->addWidget(hint);
  column->addWidget(settingsGap(16, _column));
  _shape = new SettingsSegments({{int(StickerShape::square), QStringLiteral("Квадрат")},
                                 {int(StickerShape::circle), QStringLiteral("Круг")}},
                                _column);
  _shape->setObjectName(QStringLiteral("sticker.shape"));
  _shape->setCurrent(int(StickerShape::square));
  column->addWidget(_shape);
  _outline = new SettingsRow(std::nullopt, QStringLiteral("Белая обводка"), QString(), _column);
  _outline->setObjectName(QStringLiteral("sticker.outline"));
  _outline->setSwitch(true);
  column->addWidget(_outline);
  auto* caption = new TextField(QStringLiteral("sticker.caption"), QStringLiteral("Подпись (необязательно)"),
                                IconKind::pencil, _column);
  _caption = caption->edit();
  _caption->setObjectName(QStringLiteral("sticker.caption"));
  _caption->setMaxLength(kCaptionMax);
  column->addWidget(caption);
  column->addWidget(settingsGap(8, _column));
  _save = new FilledButton(QStringLiteral("Сохранить стикер"), _column);
  _save->setObjectName(QStringLiteral("sticker.save"));
  column->addWidget(_save);
  column->addStretch(1);

  // Connected after the controls got their starting values, so those don't reach the canvas this
  // way; it starts from its own.
  connect(_shape, &SettingsSegments::chosen, this, [this](const QVariant& v) {
    _canvas->setShape(StickerShape(v.toInt()));
  });
  connect(_outline, &QAbstractButton::toggled, this, [this](bool on) { _canvas->setOutline(on); });
  connect(_caption, &QLineEdit::textChanged, this, [this](const QString& text) { _canvas->setCaption(text); });
  connect(_ready, &QPushButton::clicked, this, [this] { done(); });
  connect(_save, &QPushButton::clicked, this, [this] { done(); });

  onThemeChanged(this, [this, column, hint] {
    const Theme& t = Theme::current();
    hint->setFont(t.font(13));
    setLabelColor(hint, t.colors().muted);
    column->setSpacing(0);
    fit();
  });
}

void StickerEditorPage::fit() {
  const Theme& t = Theme::current();
  const double available = width();
  // At scale 1 a page 1000 wide gets margins of 240 round a column of 520. At 400 the formula
  // gives -60, so the minimum of 16 applies. The canvas is then 300, its maximum; on a page 300
  // wide it is 268.
  const int side = int(std::max(t.pxf(kColumnSide), (available - t.pxf(kColumnMax)) / 2));
  _column->layout()->setContentsMargins(side, t.px(16), side, t.px(16));
  _canvas->setSide(int(std::clamp(available - t.pxf(kCanvasInset), 1.0, t.pxf(kCanvasMax))));
}

void StickerEditorPage::relayout() { fit(); }

void StickerEditorPage::resizeEvent(QResizeEvent* e) {
  Overlay::resizeEvent(e);
  fit();
}

void StickerEditorPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

void StickerEditorPage::close(QVariant result) {
  // While a save runs, leaving without a result is ignored. A valid result passes, which is how
  // done() closes the page with busy still set.
  if (_busy && !result.isValid()) return;
  Overlay::close(std::move(result));
}

void StickerEditorPage::setBusy(bool busy) {
  _busy = busy;
  _ready->setEnabled(!busy);
  _save->setEnabled(!busy);
  _save->setBusy(busy);
}

void StickerEditorPage::done() {
  // Both buttons lead here; the flag keeps a second click from saving twice.
  if (_busy) return;
  setBusy(true);
  QByteArray png;
  try {
    QImage image = _canvas->render(kPixels);
    png = encoder()(image);
  } catch (const std::exception& e) {
    // The page stays open with the edits intact, so the user can try again.
    setBusy(false);
    showTransientBar(this, QStringLiteral("Не получилось: ") + QString::fromUtf8(e.what()));
    return;
  }
  // Busy stays set: the page is closing.
  close(png);
}

QCoro::Task<std::optional<QByteArray>> editSticker(QWidget* from, QByteArray bytes) {
  OverlayHost* host = OverlayHost::of(from);
  if (!host) co_return std::nullopt;
  auto* page = new StickerEditorPage(bytes);
  host->push(page);
  auto finished = qCoro(page, &Overlay::finished);
  const QVariant result = co_await std::move(finished);
  // An invalid result means the page was closed without saving. A missing overlay host gives the
  // same empty answer, so callers can't tell the two apart.
  if (!result.isValid()) co_return std::nullopt;
  co_return result.toByteArray();
}

}  // namespace pelk
