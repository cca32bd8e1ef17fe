/*
 * Edits a chat wallpaper: a panel of presets, switches and sliders, the choosing and storing of a
 * picture, GIF or video, and a dialog that pans and zooms it in a miniature chat. A control copies
 * the current wallpaper, changes its own values and hands the copy to a callback; the panel's
 * stored wallpaper follows only when the owner passes it back through setWallpaper, which runs
 * sync. The dialog works the same way on a private copy and returns it on confirmation. Picking
 * and framing are coroutines, so the widget is checked again through a QPointer after waits.
 */
#include "appearance/wallpaper_controls.h"
#include "providers/home_controller.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/chat_style.h"
#include "appearance/wallpaper_view.h"
#include "errors.h"
#include "log.h"
#include "media/mime.h"
#include "media/photo_prepare.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/file_picker.h"
#include "widgets/glass_backdrop.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// The default picker. It builds a filter such as "Title (*.jpg *.png)" from bare extensions, and
// an empty path, meaning nothing was chosen, becomes nullopt.
QCoro::Task<std::optional<WallpaperPickedFile>> systemPicker(QWidget* from, QString title, QStringList extensions) {
  QStringList patterns;
  for (const QString& e : extensions) patterns << QStringLiteral("*.") + e;
  const QString filter = title + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(")");
  const QString path = FilePicker::openFile(from, title, filter, PickFrom::pictures);
  if (path.isEmpty()) co_return std::nullopt;
  co_return pickedFileAt(path);
}

QLabel* label(const QString& text, double px, QWidget* parent, int weight = QFont::Normal) {
  auto* l = new QLabel(text, parent);
  // Plain text is forced so that a label's text is never interpreted as rich text.
  l->setTextFormat(Qt::PlainText);
  l->setFont(Theme::current().font(px, weight));
  return l;
}

// Rounds to whole percent: 0.35 gives "35%".
QString percent(double v) { return QString::number(qRound(v * 100)) + QStringLiteral("%"); }

Wallpaper withDefaults(QList<QColor> colors) { return Wallpaper::gradient(std::move(colors)); }

// The tick's points are fractions of the box width, so the box is expected to be square; the mark
// then scales with it.
void paintCheckCircle(QPainter& p, const QRectF& box) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(box);
  QPen pen(QColor(0, 0, 0, 200), box.width() / 10);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  const double s = box.width();
  p.drawPolyline(QPolygonF{{box.left() + s * 0.28, box.top() + s * 0.52},
                           {box.left() + s * 0.44, box.top() + s * 0.67},
                           {box.left() + s * 0.73, box.top() + s * 0.36}});
}

}  // namespace

// Fills in name and size at once but leaves the content unread, so a caller can turn down a large
// file by its size first.
WallpaperPickedFile pickedFileAt(const QString& path) {
  WallpaperPickedFile file;
  file.name = QFileInfo(path).fileName();
  file.size = QFileInfo(path).size();
  // This lambda is a coroutine, and its captured path lives in the closure, not in the coroutine
  // frame. The picked file must therefore stay alive until the reading has finished; pickFile
  // keeps it in a local for that.
  file.read = [path]() -> QCoro::Task<QByteArray> {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw PelkError(QStringLiteral("файл не читается: ") + f.errorString());
    co_return f.readAll();
  };
  return file;
}

// Returns a reference to one process-wide picker, so assigning to it replaces the file dialog for
// every later pick.
WallpaperFilePicker& wallpaperFilePicker() {
  static WallpaperFilePicker picker = systemPicker;
  return picker;
}

// A 64 px tile of one gradient preset.
class WallpaperPresetTile : public QAbstractButton {
 public:
  WallpaperPresetTile(QList<QColor> colors, QWidget* parent) : QAbstractButton(parent), _colors(std::move(colors)) {
    setCursor(Qt::PointingHandCursor);
    // The tile does not toggle itself on a click: its selection comes from sync, which compares
    // the wallpaper with the tile's colours.
    setCheckable(false);
  }
  const QList<QColor>& colors() const { return _colors; }
  void setSelected(bool on) {
    if (on == _selected) return;
    _selected = on;
    update();
  }
  bool selected() const { return _selected; }
  QSize sizeHint() const override { return QSize(Theme::current().px(64), Theme::current().px(64)); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    QPainterPath path;
    path.addRoundedRect(box, t.pxf(12), t.pxf(12));
    p.setClipPath(path);
    WallpaperView::paintGradient(p, box, _colors, 0);
    // The clip is lifted before the selection ring is drawn, so the ring's antialiased edge is not
    // cut by the path.
    p.setClipping(false);
    if (_selected) {
      const double b = t.pxf(2.5);
      p.setPen(QPen(t.scheme().primary, b));
      p.setBrush(Qt::NoBrush);
      // The outline is inset by half its width, since a pen paints to both sides of its path and
      // the outer half would fall outside the widget. The corner radius shrinks by the same amount
      // to stay parallel to the tile.
      p.drawRoundedRect(box.adjusted(b / 2, b / 2, -b / 2, -b / 2), t.pxf(12) - b / 2, t.pxf(12) - b / 2);
      const double c = t.pxf(22);
      paintCheckCircle(p, QRectF(box.center().x() - c / 2, box.center().y() - c / 2, c, c));
    }
  }

 private:
  QList<QColor> _colors;
  bool _selected = false;
};

// The tile that picks a file; a progress ring while busy.
class WallpaperPickTile : public QAbstractButton {
 public:
  explicit WallpaperPickTile(QWidget* parent) : QAbstractButton(parent), _ring(new Spinner(22, 2.5, this)) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Картинка, GIF или видео"));
    _ring->hide();
  }
  // Busy disables the button as well as showing the ring, so a second pick cannot be started by
  // clicking while one is running.
  void setState(bool busy, bool hasFile) {
    _busy = busy;
    _hasFile = hasFile;
    _ring->setVisible(busy);
    setEnabled(!busy);
    update();
  }
  QSize sizeHint() const override { return QSize(Theme::current().px(64), Theme::current().px(64)); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int d = Theme::current().px(22);
    _ring->setGeometry((width() - d) / 2, (height() - d) / 2, d, d);
  }
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme().surfaceContainer);
    p.drawRoundedRect(box, t.pxf(12), t.pxf(12));
    if (_hasFile) {
      const double b = t.pxf(2.5);
      p.setPen(QPen(t.scheme().primary, b));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(box.adjusted(b / 2, b / 2, -b / 2, -b / 2), t.pxf(12) - b / 2, t.pxf(12) - b / 2);
    }
    if (!_busy) {
      const double s = t.pxf(26);
      const QRectF icon(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
      paintIcon(p, IconKind::media, icon, t.scheme().primary);
      // The plus of "add".
      const double r = t.pxf(6);
      // The badge sits on the icon's top right corner. A disc in the tile's own colour first
      // covers that part of the icon, so the plus drawn over it stays readable.
      const QPointF c(icon.right() - r / 2, icon.top() + r / 2);
      p.setPen(Qt::NoPen);
      p.setBrush(t.scheme().surfaceContainer);
      p.drawEllipse(c, r, r);
      QPen pen(t.scheme().primary, t.pxf(2));
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      p.drawLine(QPointF(c.x() - r * 0.6, c.y()), QPointF(c.x() + r * 0.6, c.y()));
      p.drawLine(QPointF(c.x(), c.y() - r * 0.6), QPointF(c.x(), c.y() + r * 0.6));
    }
  }

 private:
  Spinner* _ring;
  bool _busy = false, _hasFile = false;
};

// A row with a title, a subtitle and a switch at the end; the whole row toggles it.
class LookSwitchRow : public QAbstractButton {
 public:
  LookSwitchRow(const QString& title, const QString& subtitle, QWidget* parent)
      : QAbstractButton(parent), _subtitle(subtitle) {
    setText(title);
    // A click flips the checked state before clicked is emitted, so handlers receive the new
    // state. If the owner then ignores the change, the switch keeps the flipped state until the
    // next sync.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    return QSize(t.px(280), t.px(_subtitle.isEmpty() ? 44 : 56));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1 : 0.45);
    const double sw = t.pxf(40), sh = t.pxf(22);
    const QRectF area(0, 0, width() - sw - t.pxf(12), height());
    p.setPen(t.scheme().onSurface);
    p.setFont(t.font(15));
    const QFontMetricsF fm(p.font());
    const double titleH = fm.height();
    const double subH = _subtitle.isEmpty() ? 0 : QFontMetricsF(t.font(12.5)).height();
    // Title and subtitle are centred together as one block; without a subtitle its height is 0 and
    // the title is centred alone.
    const double top = (height() - titleH - subH) / 2;
    p.drawText(QRectF(0, top, area.width(), titleH), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (!_subtitle.isEmpty()) {
      p.setFont(t.font(12.5));
      p.setPen(t.colors().muted);
      p.drawText(QRectF(0, top + titleH, area.width(), subH), Qt::AlignLeft | Qt::AlignVCenter, _subtitle);
    }
    const QRectF track(width() - sw, (height() - sh) / 2, sw, sh);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? t.scheme().primary : t.scheme().surfaceContainer);
    p.drawRoundedRect(track, sh / 2, sh / 2);
    if (!isChecked()) {
      p.setPen(QPen(t.colors().muted, t.pxf(1.5)));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(track.adjusted(0.75, 0.75, -0.75, -0.75), sh / 2, sh / 2);
    }
    // The knob leaves 3 units free on each side of the track: with a track height of 22 it is 16
    // across, and checking moves it from the left gap to the right one.
    const double k = sh - t.pxf(6);
    const double x = isChecked() ? track.right() - t.pxf(3) - k : track.left() + t.pxf(3);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? t.scheme().onPrimary : t.colors().muted);
    p.drawEllipse(QRectF(x, track.top() + t.pxf(3), k, k));
  }

 private:
  QString _subtitle;
};

// A muted label, a slider of `steps` steps over [from, to] and the value's label.
class LookSliderRow : public QWidget {
 public:
  LookSliderRow(const QString& title, double from, double to, int steps, std::function<QString(double)> format,
                QWidget* parent)
      : QWidget(parent), _from(from), _to(to), _steps(steps), _format(std::move(format)) {
    const Theme& t = Theme::current();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, t.px(2), 0, t.px(2));
    row->setSpacing(t.px(10));
    auto* name = label(title, 14, this);
    setLabelColor(name, t.colors().muted);
    name->setMinimumWidth(t.px(96));
    _slider = new QSlider(Qt::Horizontal, this);
    _slider->setRange(0, steps);
    _slider->setObjectName(QStringLiteral("slider"));
    _value = label({}, 13.5, this, QFont::Medium);
    setLabelColor(_value, t.scheme().onSurface);
    _value->setMinimumWidth(t.px(44));
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(name);
    row->addWidget(_slider, 1);
    row->addWidget(_value);
    // Runs for the user's moves only, because setValue blocks the slider's signals. The label is
    // updated before the callback, so the text is right even with no callback set.
    connect(_slider, &QSlider::valueChanged, this, [this](int step) {
      const double v = valueOf(step);
      _value->setText(_format(v));
      if (_changed) _changed(v);
    });
  }
  void onChanged(std::function<void(double)> f) { _changed = std::move(f); }
  // Shows a value without reporting it. The slider takes the nearest step while the label shows
  // the value itself: a dim of 0.33 on 0..0.7 with 14 steps puts the slider at step 7, which
  // stands for 0.35, but the text reads "33%".
  void setValue(double v) {
    const int step = qRound((std::clamp(v, _from, _to) - _from) / (_to - _from) * _steps);
    // Without the blocker, showing a stored value would come back through onChanged as its rounded
    // step and overwrite the exact one.
    const QSignalBlocker block(_slider);
    _slider->setValue(step);
    _value->setText(_format(v));
  }
  QSlider* slider() const { return _slider; }
  QString valueText() const { return _value->text(); }

 private:
  // Inverse of the rounding in setValue. For the tile size, 60..420 in 18 steps, each step is 20,
  // so step 6 gives 180.
  double valueOf(int step) const { return _from + (_to - _from) * step / _steps; }
  double _from, _to;
  int _steps;
  std::function<QString(double)> _format;
  std::function<void(double)> _changed;
  QSlider* _slider;
  QLabel* _value;
};

namespace {

// A row with a leading icon, a title and a subtitle; the trailing widget is added by the caller.
QWidget* infoRow(IconKind icon, QLabel** title, QLabel** subtitle, QHBoxLayout** layout, QWidget* parent) {
  // The three out pointers must not be null, as they are written without a check. The layout is
  // handed back so that the caller can append its own widget after the texts.
  const Theme& t = Theme::current();
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, t.px(4), 0, t.px(4));
  h->setSpacing(t.px(12));
  auto* glyph = new QLabel(row);
  glyph->setTextFormat(Qt::PlainText);
  // The icon is rendered to a pixmap here, in the colour and pixel ratio current at this moment.
  glyph->setPixmap(drawIcon(icon, t.scheme().primary, t.px(22), row->devicePixelRatioF()));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  *title = label({}, 15, row);
  setLabelColor(*title, t.scheme().onSurface);
  *subtitle = label({}, 12.5, row);
  (*subtitle)->setWordWrap(true);
  setLabelColor(*subtitle, t.colors().muted);
  texts->addWidget(*title);
  texts->addWidget(*subtitle);
  h->addWidget(glyph);
  h->addLayout(texts, 1);
  *layout = h;
  return row;
}

// The frame row opens the editor on a press anywhere outside its reset button.
class FrameRow : public QWidget {
 public:
  using QWidget::QWidget;
  std::function<void()> pressed;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release and only if the pointer is still inside, so a press can be called off by
    // dragging away.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && pressed) pressed();
  }
};

}  // namespace

WallpaperControls::WallpaperControls(Input input, QWidget* parent) : QWidget(parent), _in(std::move(input)) {
  setObjectName(QStringLiteral("wallpaper.controls"));
  const Theme& t = Theme::current();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  _tiles = new QWidget(this);
  for (int i = 0; i < _in.presets.size(); ++i) {
    auto* tile = new WallpaperPresetTile(_in.presets[i], _tiles);
    tile->setObjectName(QStringLiteral("wallpaper.preset.%1").arg(i));
    connect(tile, &QAbstractButton::clicked, this, [this, tile] {
      Wallpaper w = withDefaults(tile->colors());
      // Keeps the movement when going from one gradient to another, but not when leaving a file,
      // whose flag was not on show.
      w.animated = !_in.wallpaper.file && _in.wallpaper.animated;
      change(w);
    });
    _presetTiles << tile;
  }
  _pick = new WallpaperPickTile(_tiles);
  _pick->setObjectName(QStringLiteral("wallpaper.pick"));
  connect(_pick, &QAbstractButton::clicked, this, [this] { spawn(pickFile(), QStringLiteral("фон")); });
  col->addWidget(_tiles);
  col->addSpacing(t.px(4));

  _animated = new LookSwitchRow(QStringLiteral("Переливается"), QStringLiteral("Пятна цвета медленно перетекают"), this);
  _animated->setObjectName(QStringLiteral("wallpaper.animated"));
  // Listens to clicked rather than toggled: sync also calls setChecked, which emits toggled but
  // not clicked, so showing a wallpaper never reports a change.
  connect(_animated, &QAbstractButton::clicked, this, [this](bool on) {
    Wallpaper w = _in.wallpaper;
    w.animated = on;
    change(w);
  });
  col->addWidget(_animated);

  QLabel* fileSubtitle = nullptr;
  QHBoxLayout* fileLayout = nullptr;
  _fileRow = infoRow(IconKind::media, &_fileTitle, &fileSubtitle, &fileLayout, this);
  _fileRow->setObjectName(QStringLiteral("wallpaper.file"));
  fileSubtitle->setText(QStringLiteral("Хранится только на этом устройстве"));
  auto* revert = new TextLink(QStringLiteral("Вернуть градиент"), _fileRow);
  revert->setObjectName(QStringLiteral("wallpaper.revert"));
  fileLayout->addWidget(revert);
  // The file wallpaper still carries the gradient's colours, because pickFile keeps them, and that
  // is what makes this way back possible. Everything else returns to its default.
  connect(revert, &QAbstractButton::clicked, this, [this] { change(withDefaults(_in.wallpaper.colors)); });
  col->addWidget(_fileRow);

  // Each slider and switch changes only its own value of the current wallpaper.
  auto slider = [&](const char* key, const QString& title, double from, double to, int steps,
                    std::function<QString(double)> format, double Wallpaper::*field) {
    auto* row = new LookSliderRow(title, from, to, steps, std::move(format), this);
    row->setObjectName(QString::fromLatin1(key));
    // Captures the member pointer by value, since this callback lives on after the constructor and
    // its local helper have ended. The current wallpaper is copied at the moment of the change, so
    // edits to other fields made since are kept.
    row->onChanged([this, field](double v) {
      Wallpaper w = _in.wallpaper;
      w.*field = v;
      change(w);
    });
    return row;
  };
  // The slider ends at 0.7 although a stored dim may reach 0.8. Such a value shows the slider at
  // its end with the label "80%", and stays as it is until the slider is moved.
  _dim = slider("wallpaper.dim", QStringLiteral("Затемнение"), 0, 0.7, 14, percent, &Wallpaper::dim);
  col->addWidget(_dim);
  _blur = slider("wallpaper.blur", QStringLiteral("Размытие"), 0, 1, 20, percent, &Wallpaper::blur);
  col->addWidget(_blur);
  _tile = new LookSwitchRow(QStringLiteral("Мозаикой"), QStringLiteral("Картинка повторяется плитками"), this);
  _tile->setObjectName(QStringLiteral("wallpaper.tile"));
  connect(_tile, &QAbstractButton::clicked, this, [this](bool on) {
    Wallpaper w = _in.wallpaper;
    w.tile = on;
    change(w);
  });
  col->addWidget(_tile);
  // Steps of 20 pixels, chosen so that the default of 180 falls exactly on step 6.
  _tileSize = slider("wallpaper.tileSize", QStringLiteral("Плитка"), 60, 420, 18,
                     [](double v) { return QString::number(qRound(v)); }, &Wallpaper::tileSize);
  col->addWidget(_tileSize);

  auto* frame = new FrameRow(this);
  _frameRow = frame;
  {
    QLabel* title = nullptr;
    QHBoxLayout* h = nullptr;
    QWidget* inner = infoRow(IconKind::tune, &title, &_frameSubtitle, &h, frame);
    title->setText(QStringLiteral("Кадр"));
    _frameReset = new TextLink(QStringLiteral("Сбросить"), inner);
    _frameReset->setObjectName(QStringLiteral("wallpaper.frameReset"));
    h->addWidget(_frameReset);
    auto* l = new QVBoxLayout(frame);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(inner);
    // The inner row must go on receiving mouse events, as the transparent attribute would shut out
    // its children too and the reset link could not be clicked.
    inner->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  }
  _frameRow->setObjectName(QStringLiteral("wallpaper.frame"));
  _frameRow->setCursor(Qt::PointingHandCursor);
  connect(_frameReset, &QAbstractButton::clicked, this, [this] {
    Wallpaper w = _in.wallpaper;
    w.focusX = 0;
    w.focusY = 0;
    w.zoom = 1;
    change(w);
  });
  frame->pressed = [this] {
    // The coroutine lambda captures nothing and takes its data as parameters, which are copied
    // into the coroutine frame. Captures would sit in this local closure, which is gone once the
    // handler returns while the dialog is still open.
    auto run = [](QPointer<WallpaperControls> self, Wallpaper w) -> QCoro::Task<void> {
      auto editing = editWallpaperFrame(self, w, self->store());
      std::optional<Wallpaper> framed = co_await editing;
      // The panel may have been destroyed while the dialog was open. The result is the wallpaper
      // taken at opening with a new frame, and it replaces the current one whole.
      if (self && framed) self->change(*framed);
    };
    spawn(run(this, _in.wallpaper), QStringLiteral("кадр фона"));
  };
  col->addWidget(_frameRow);
  col->addStretch(1);
  sync();
}

// Takes over the owner's wallpaper and redraws every control from it. It never calls the changed
// callback, so the owner may call it from within that callback.
void WallpaperControls::setWallpaper(const Wallpaper& wallpaper) {
  _in.wallpaper = wallpaper;
  sync();
}

// Only reports the wish; _in.wallpaper stays as it was until setWallpaper is called.
void WallpaperControls::change(const Wallpaper& w) {
  if (_in.changed) _in.changed(w);
}

// Looks the store up on first use and keeps it. A failed lookup is not remembered, so the next
// call tries again.
std::shared_ptr<WallpaperStore> WallpaperControls::store() {
  if (!_store) {
    if (Providers* providers = Providers::of(this)) _store = providers->wallpapers();
  }
  return _store;
}

// Derives visibility and state of all controls from the wallpaper and the busy flag, so it has to
// run after either of them changes.
void WallpaperControls::sync() {
  const Wallpaper& w = _in.wallpaper;
  const bool file = w.file.has_value();
  // A preset counts as chosen only without a file and with the same colours in the same order,
  // although a file wallpaper keeps gradient colours underneath.
  for (WallpaperPresetTile* tile : _presetTiles) tile->setSelected(!file && w.colors == tile->colors());
  _pick->setState(_busy, file);
  _animated->setVisible(!file);
  // With a single colour there is nothing to flow into, so the switch is disabled but still
  // visible.
  _animated->setEnabled(w.colors.size() >= 2);
  _animated->setChecked(w.animated);
  _fileRow->setVisible(file);
  _fileTitle->setText(w.isVideo() ? QStringLiteral("Видео")
                      : w.mime == QLatin1String("image/gif") ? QStringLiteral("GIF")
                                                              : QStringLiteral("Картинка"));
  _dim->setVisible(file);
  _dim->setValue(w.dim);
  _blur->setVisible(file);
  _blur->setValue(w.blur);
  // Tiling is offered for still pictures and GIFs but not for videos.
  _tile->setVisible(file && !w.isVideo());
  _tile->setChecked(w.tile);
  _tileSize->setVisible(file && !w.isVideo() && w.tile);
  _tileSize->setValue(w.tileSize);
  const bool moved = w.focusX != 0 || w.focusY != 0 || w.zoom != 1;
  // Tiling and framing exclude each other on screen: with tiling on, the size slider takes the
  // place of the frame row.
  _frameRow->setVisible(file && !w.tile);
  _frameSubtitle->setText(moved ? QStringLiteral("Подвинут или приближен") : QStringLiteral("Подвинуть и приблизить"));
  _frameReset->setVisible(moved);
  layoutTiles();
}

void WallpaperControls::resizeEvent(QResizeEvent*) { layoutTiles(); }

void WallpaperControls::layoutTiles() {
  const Theme& t = Theme::current();
  const int side = t.px(64), gap = t.px(10);
  // Before the strip has a width of its own, the panel's width stands in; at least one tile's
  // width is assumed.
  const int width = std::max(side, _tiles->width() > 0 ? _tiles->width() : this->width());
  int x = 0, y = 0;
  auto place = [&](QWidget* w) {
    // A tile that would cross the right edge starts a new row. At width 300 with side 64 and gap
    // 10, tiles start at 0, 74, 148 and 222; a fifth at 296 would end at 360, so it goes to y =
    // 74.
    if (x > 0 && x + side > width) {
      x = 0;
      y += side + gap;
    }
    w->setGeometry(x, y, side, side);
    x += side + gap;
  };
  for (WallpaperPresetTile* tile : _presetTiles) place(tile);
  place(_pick);
  // The tiles are placed by hand, so no layout knows their height; the fixed height reserves the
  // room for all rows in the panel's column.
  _tiles->setFixedHeight(y + side);
}

// Runs the whole path from file dialog to new wallpaper: pick, check the size, read, prepare still
// pictures, store, report. The busy flag set at the start is cleared by finish on each way out
// after that.
QCoro::Task<void> WallpaperControls::pickFile() {
  if (_busy) co_return;
  QPointer<WallpaperControls> self(this);
  _busy = true;
  sync();
  // Does nothing once the panel is gone, so it can be called at any exit without a further check.
  auto finish = [&] {
    if (!self) return;
    self->_busy = false;
    self->sync();
  };
  // The picker is copied, so replacing the global one during the wait does not destroy the
  // function in use.
  WallpaperFilePicker picker = wallpaperFilePicker();
  auto picking = picker(this, QStringLiteral("Картинка, GIF или видео для фона"),
                        {"jpg", "jpeg", "png", "webp", "gif", "mp4", "webm", "mov", "m4v"});
  std::optional<WallpaperPickedFile> file;
  try {
    file = co_await picking;
  } catch (const std::exception& e) {
    // A failing picker is only logged; file stays empty and the code below treats it like a
    // cancelled choice.
    debugLog(QStringLiteral("фон"), errorText(e));
  }
  if (!self || !file) {
    finish();
    co_return;
  }
  // The window is held apart from the panel, so an outcome can still be shown there if the panel
  // closes during the later waits.
  QPointer<QWidget> win = window();
  try {
    QString mime = mimeForName(file->name);
    // The type comes from the file name, and .m4v is set to MP4 by hand so that it counts as a
    // video in the checks below.
    if (file->name.toLower().endsWith(QLatin1String(".m4v"))) mime = QStringLiteral("video/mp4");
    const bool video = mime.startsWith(QLatin1String("video/"));
    const bool gif = mime == QLatin1String("image/gif");
    // Sizes are checked before anything is read, and again on what was read.
    auto tooLarge = [&](qint64 size) -> std::optional<QString> {
      if (video && size > kMaxVideoBytes) return QStringLiteral("Видео для фона — до 60 МБ");
      if (gif && size > kMaxGifBytes) return QStringLiteral("GIF для фона — до 25 МБ");
      if (!video && !gif && size > kMaxPictureBytes) throw PelkError(QStringLiteral("файл больше 128 МБ"));
      return std::nullopt;
    };
    // An unknown size counts as 0 and passes here; the second check, on the bytes read, then
    // decides.
    std::optional<QString> refusal = tooLarge(file->size.value_or(0));
    QByteArray bytes;
    if (!refusal) {
      auto reading = file->read();
      bytes = co_await reading;
      refusal = tooLarge(bytes.size());
    }
    if (refusal) {
      if (win) showTransientBar(win, *refusal);
      finish();
      co_return;
    }
    // Only still images are prepared. Bytes and type are both taken from the result, as the stored
    // type has to describe the new bytes and not the picked file. GIFs and videos are stored as
    // they were read.
    if (mime.startsWith(QLatin1String("image/")) && !gif) {
      auto preparing = ImageTools::preparePhoto(std::move(bytes), false, mime);
      PreparedPhoto prepared = co_await preparing;
      bytes = std::move(prepared.bytes);
      mime = prepared.mime;
    }
    // With the panel gone there is no store to ask either, so the picture is not saved and the
    // error goes to the window's bar.
    std::shared_ptr<WallpaperStore> store = self ? self->store() : nullptr;
    if (!store) throw StateError(QStringLiteral("нет хранилища картинок"));
    auto saving = store->save(bytes, mime);
    const QString name = co_await saving;
    if (self) {
      // The stored name is reported before the wallpaper that uses it, so the owner already knows
      // the file when the change arrives.
      if (self->_in.stored) self->_in.stored(name);
      // Starting from defaults drops the blur, tiling and frame of an earlier picture, while the
      // colours stay for the way back to the gradient. A dark theme starts with a dim of 0.3.
      Wallpaper w = withDefaults(self->_in.wallpaper.colors);
      w.file = name;
      w.mime = mime;
      w.dim = self->_in.dark ? 0.3 : 0;
      self->change(w);
    }
  } catch (const std::exception& e) {
    if (win) showTransientBar(win, QStringLiteral("Фон не открылся: ") + errorText(e));
  }
  finish();
}

// ---- The conversation's proportions and the frame editor ----

double chatAspect(const QWidget* context) {
  // The result is width divided by height of the area behind the messages. Without a window it is
  // 0.5625, that is 9:16.
  const QWidget* window = context ? context->window() : nullptr;
  if (!window) return 0.5625;
  // The desktop window has no system insets.
  const double w = window->width(), h = window->height();
  const bool wide = w >= 820;
  Appearance* look = Appearance::of(context);
  double width = w, height = h;
  if (wide) {
    const std::optional<double> saved = look ? look->listWidth() : std::nullopt;
    // In a wide window the chat gets what the list leaves. The list's width goes through
    // homeListWidth, so this estimate follows the user's saved width.
    width = w - (homeListWidth(saved, w - 112) + 110);
    height -= 26;
  }
  // Without glass panels the bars take their height away from the wallpaper; with them it runs on
  // beneath. A 400 by 800 window gives 400 / 632, about 0.63, without glass and 0.5 with it.
  if (!look || !look->glassPanels()) height -= 76 + 92;
  if (height <= 0) return 0.5625;
  // The bounds also keep the aspect above zero, which WallpaperFrame::of relies on when it divides
  // by it.
  return std::clamp(width / height, 0.3, 3.5);
}

// Fits the preview into the window and works out how large the picture must be to cover it at zoom
// 1. With glass, a 1000 by 900 window and aspect 1 the width starts at 560, but the height limit
// is 440, so the frame becomes 440 by 440. A picture of aspect 1.5 then covers it at 660 by 440.
WallpaperFrame WallpaperFrame::of(QSizeF window, double aspect, double pictureAspect, bool glass) {
  WallpaperFrame f;
  double fw = std::max(200.0, std::min(560.0, window.width() - 128));
  const double highest = std::max(160.0, window.height() - 460 - (glass ? 0 : 88));
  double fh = fw / aspect;
  // When the height is the limit, the width is recomputed from it, so the aspect holds even if the
  // width falls below the 200 used above.
  if (fh > highest) {
    fh = highest;
    fw = fh * aspect;
  }
  f.frame = QSizeF(fw, fh);
  // A picture wider than the frame fills the height and overhangs at the sides; otherwise it fills
  // the width and overhangs above and below.
  f.cover = aspect < pictureAspect ? QSizeF(fh * pictureAspect, fh) : QSizeF(fw, fw / pictureAspect);
  return f;
}

// Positive dy zooms out. A distance of 100 changes the zoom by 0.25, whatever the current zoom.
double WallpaperFrame::wheelZoom(double zoom, double dy) { return std::clamp(zoom - dy / 400, 1.0, 3.0); }

Wallpaper WallpaperFrame::panned(const Wallpaper& w, double dx, double dy) const {
  Wallpaper out = w;
  // The overhang is how far the zoomed picture exceeds the frame. Focus -1..1 spans all of it, so
  // one pixel is worth 2 / overhang. With a cover of 660, a frame of 440 and zoom 1, dragging 55
  // px to the right moves focusX by -0.5.
  const double ox = cover.width() * w.zoom - frame.width();
  // Below one pixel of overhang there is nothing to move, and the division would blow up or hit
  // zero, so the focus is left alone.
  if (ox >= 1) out.focusX = std::clamp(w.focusX - 2 * dx / ox, -1.0, 1.0);
  const double oy = cover.height() * w.zoom - frame.height();
  if (oy >= 1) out.focusY = std::clamp(w.focusY - 2 * dy / oy, -1.0, 1.0);
  return out;
}

Wallpaper WallpaperFrame::gestured(const Wallpaper& w, double startZoom, std::optional<double> scale,
                                   QPointF move) const {
  Wallpaper out = w;
  // The zoom is set before the pan, because panned measures the overhang at the new zoom. The
  // scale counts from the gesture's start, not from the last event, so a pinch beyond a limit does
  // not accumulate.
  if (scale) out.zoom = std::clamp(startZoom * *scale, 1.0, 3.0);
  return panned(out, move.x(), move.y());
}

namespace {

bool glassPanelsOf(const QWidget* w) {
  Appearance* look = Appearance::of(w);
  return look && look->glassPanels();
}

QCoro::Task<std::optional<double>> pictureAspect(std::shared_ptr<WallpaperStore> store, Wallpaper w) {
  // There is no answer for a gradient, a video or a missing store; the caller then assumes an
  // aspect of its own.
  if (!w.file || w.isVideo() || !store) co_return std::nullopt;
  auto loading = store->load(*w.file);
  std::optional<QByteArray> bytes = co_await loading;
  if (!bytes) co_return std::nullopt;
  // The buffer reads straight from bytes, which must outlive both it and the reader.
  QBuffer buffer(&*bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // Asks for the size without decoding the picture; that size does not yet include the rotation
  // stored in the file.
  QSize size = reader.size();
  if (!size.isValid()) {
    // Some formats give no size up front, so the picture is decoded. The automatic transform has
    // then been applied and no swap is needed.
    const QImage first = reader.read();
    // If decoding fails too, the image is null and its empty size is caught below, before the
    // division.
    size = first.size();
  } else if (reader.transformation() & QImageIOHandler::TransformationRotate90) {
    size.transpose();
  }
  if (size.isEmpty()) co_return std::nullopt;
  co_return double(size.width()) / size.height();
}

// Header and composer strips of the miniature conversation.
void paintBar(QPainter& p, const QRectF& r, bool header, const ChatStyle& style) {
  // Sizes here are plain pixels instead of theme units, matching the fixed strip heights of 46 and
  // 44 in FrameChat.
  const Theme& t = Theme::current();
  const PelkColors& c = t.colors();
  const SchemeColors& s = t.scheme();
  QFont f(style.fontFamily());
  if (header) {
    const double d = 28;
    const QRectF circle(r.left() + 12, r.center().y() - d / 2, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(s.primary);
    p.drawEllipse(circle);
    f.setPixelSize(13);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(circle, Qt::AlignCenter, QStringLiteral("А"));
    f.setPixelSize(14);
    f.setPixelSize(qRound(13.5));
    p.setFont(f);
    p.setPen(s.onSurface);
    const double x = circle.right() + 10;
    p.drawText(QRectF(x, r.top() + 6, r.width() - x, r.height() / 2 - 4), Qt::AlignLeft | Qt::AlignBottom,
               QStringLiteral("Анна"));
    f.setPixelSize(11);
    f.setWeight(QFont::Normal);
    p.setFont(f);
    p.setPen(s.primary);
    p.drawText(QRectF(x, r.center().y() + 1, r.width() - x, r.height() / 2 - 6), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("в сети"));
    return;
  }
  f.setPixelSize(13);
  p.setFont(f);
  p.setPen(c.muted);
  // The 40 px on the right leave room for the send button, which takes 26 plus a margin of 12.
  p.drawText(r.adjusted(14, 0, -40, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Сообщение"));
  const QRectF send(r.right() - 12 - 26, r.center().y() - 13, 26, 26);
  p.setPen(Qt::NoPen);
  p.setBrush(s.primary);
  p.drawRoundedRect(send, 9, 9);
  p.setBrush(s.onPrimary);
  QPainterPath arrow;
  const QPointF o = send.center();
  arrow.moveTo(o.x() - 5, o.y() - 6);
  arrow.lineTo(o.x() + 7, o.y());
  arrow.lineTo(o.x() - 5, o.y() + 6);
  arrow.lineTo(o.x() - 2.5, o.y());
  arrow.closeSubpath();
  p.drawPath(arrow);
}

void paintFrameMessages(QPainter& p, const QRectF& area, const ChatStyle& style) {
  const Theme& t = Theme::current();
  const PelkColors& c = t.colors();
  const SchemeColors& s = t.scheme();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont text(style.fontFamily());
  // Text follows the chat's own size up to a cap; 13.5 rounds to 14 px.
  text.setPixelSize(qRound(std::min(style.textSize, 13.5)));
  p.setFont(text);
  const QFontMetricsF fm(text);
  struct Line {
    QString text;
    bool out;
  };
  const Line lines[] = {{QStringLiteral("Привет! Как фон?"), false}, {QStringLiteral("Вот так он и будет"), true}};
  // Both layouts are placed from the bottom edge up, so the messages stay next to the composer
  // whatever the height.
  double y = area.bottom() - 6;
  const double lineH = fm.height() * 1.2;
  if (style.layout == ChatLayout::lines) {
    const double rowH = std::max(22.0, lineH) + 10;
    const double bandH = rowH * 2;
    // The band's full height is taken off first; the two rows are then painted downwards from its
    // top, in reading order.
    y -= bandH;
    QColor band = c.bubbleIn;
    band.setAlphaF(band.alphaF() * 0.9);
    p.fillRect(QRectF(area.left(), y, area.width(), bandH), band);
    for (const Line& l : lines) {
      const QRectF circle(area.left() + 10, y + (rowH - 22) / 2, 22, 22);
      p.setPen(Qt::NoPen);
      p.setBrush(l.out ? c.checks : s.primary);
      p.drawEllipse(circle);
      QFont letter = text;
      letter.setPixelSize(11);
      p.setFont(letter);
      p.setPen(Qt::white);
      p.drawText(circle, Qt::AlignCenter, l.out ? QStringLiteral("Я") : QStringLiteral("А"));
      p.setFont(text);
      p.setPen(c.textIn);
      const QRectF r(circle.right() + 10, y, area.right() - circle.right() - 20, rowH);
      p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(l.text, Qt::ElideRight, r.width()));
      y += rowH;
    }
    return;
  }
  const double radius = std::clamp(style.radius, 8.0, 18.0);
  // Bubbles go from the last message to the first, as each one is placed above the bubble before
  // it.
  for (int i = 1; i >= 0; --i) {
    const Line& l = lines[i];
    // Text is cut at 206 px, which with 12 px of padding on either side keeps a bubble within 230.
    const double tw = std::min(fm.horizontalAdvance(l.text), 230.0 - 24);
    const QSizeF size(tw + 24, lineH + 14);
    y -= size.height();
    const QRectF r(l.out ? area.right() - 10 - size.width() : area.left() + 10, y, size.width(), size.height());
    const QColor fill = l.out ? c.bubble : c.bubbleIn;
    // See-through bubbles get a faint light outline; nearly opaque ones are drawn without a
    // border.
    p.setPen(fill.alphaF() < 0.98 ? QPen(QColor(255, 255, 255, 41), 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
    p.setPen(l.out ? c.textOut : c.textIn);
    p.drawText(r.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(l.text, Qt::ElideRight, tw));
    y -= 6;
  }
}

// The miniature conversation over the wallpaper, taking wheel and drag input.
class FrameChat : public QWidget {
 public:
  FrameChat(Wallpaper w, WallpaperFrame frame, bool glass, std::shared_ptr<WallpaperStore> store,
            std::function<void(const Wallpaper&)> changed, QWidget* parent)
      : QWidget(parent), _w(std::move(w)), _frame(frame), _glass(glass), _changed(std::move(changed)) {
    setObjectName(QStringLiteral("wallpaper.frameChat"));
    setCursor(Qt::SizeAllCursor);
    setAttribute(Qt::WA_AcceptTouchEvents);
    _view = new WallpaperView(this);
    // The view covers this widget, so it has to let the mouse through for drags to reach the
    // handlers here.
    _view->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (store) _view->setStore(std::move(store));
    _view->setWallpaper(_w, false);
    // Created after the view and therefore stacked above it, which puts the messages over the
    // wallpaper.
    _messages = new Messages(this);
    // Without glass the header (46) and the composer (44) are added outside the frame, so a frame
    // height of 440 makes the widget 530 high. These two numbers recur in box and in the paint
    // code and must change together.
    const double bars = glass ? 0 : 46 + 44;
    setFixedSize(QSizeF(frame.frame.width(), frame.frame.height() + bars).toSize());
  }
  // The only place where _w changes after construction. The gesture handlers report through
  // _changed and depend on the owner calling this in return, otherwise each move would start again
  // from the old wallpaper.
  void setWallpaper(const Wallpaper& w) {
    _w = w;
    _view->setWallpaper(w, false);
    update();
  }
  const Wallpaper& wallpaper() const { return _w; }
  // The area where the wallpaper shows: the whole widget with glass, else the part between the
  // strips.
  QRectF box() const { return _glass ? QRectF(rect()) : QRectF(0, 46, width(), height() - 46 - 44); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const QRect b = box().toRect();
    _view->setGeometry(b);
    _messages->setGeometry(rect());
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 14, 14);
    // A mask is used because it cuts the child widgets too; clipping in this paintEvent would
    // leave their corners square.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  void paintEvent(QPaintEvent*) override {
    // With glass the wallpaper view fills the widget, so the strips are left to Messages, which
    // lies on top.
    if (_glass) return;
    QPainter p(this);
    const Theme& t = Theme::current();
    p.fillRect(QRectF(0, 0, width(), 46), t.colors().panel.isValid() ? t.colors().panel : t.scheme().surface);
    p.fillRect(QRectF(0, height() - 44, width(), 44), t.scheme().surface);
  }
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
        touch(static_cast<QTouchEvent*>(e));
        // Returning true for the begin event is what makes Qt deliver the updates that follow it.
        return true;
      case QEvent::NativeGesture:
        nativeGesture(static_cast<QNativeGestureEvent*>(e));
        return true;
      default:
        return QWidget::event(e);
    }
  }
  void wheelEvent(QWheelEvent* e) override {
    Wallpaper w = _w;
    // Scroll distance grows downwards; a wheel notch (120) is 100 units.
    const double dy = -(e->pixelDelta().isNull() ? e->angleDelta().y() / 1.2 : e->pixelDelta().y());
    w.zoom = WallpaperFrame::wheelZoom(w.zoom, dy);
    _changed(w);
    e->accept();
  }
  void mousePressEvent(QMouseEvent* e) override {
    _last = e->position();
    _dragging = e->button() == Qt::LeftButton;
    _startZoom = _w.zoom;
  }
  void mouseReleaseEvent(QMouseEvent*) override { _dragging = false; }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!_dragging) return;
    const QPointF d = e->position() - _last;
    _last = e->position();
    // Hands over only the distance since the last event, because _w already contains the earlier
    // moves. No scale is passed, so the zoom stays.
    _changed(_frame.gestured(_w, _startZoom, std::nullopt, d));
  }

 private:
  // Fingers on a touch screen: one drags, two or more also pinch. A finger put down or lifted
  // starts the gesture again from where it is.
  void touch(QTouchEvent* e) {
    e->accept();
    QList<QPointF> down;
    for (const QEventPoint& point : e->points())
      if (point.state() != QEventPoint::Released) down << point.position();
    // Forgetting the count makes the next touch start a fresh gesture, even with the same number
    // of fingers.
    if (e->type() == QEvent::TouchEnd || e->type() == QEvent::TouchCancel || down.isEmpty()) {
      _fingers = 0;
      return;
    }
    // The focal point is the mean of the fingers and the spread their mean distance from it. Two
    // fingers 100 px apart have a spread of 50; at 150 px apart it is 75, a scale of 1.5.
    QPointF focal;
    for (const QPointF& at : down) focal += at;
    focal /= down.size();
    double spread = 0;
    for (const QPointF& at : down) spread += QLineF(at, focal).length();
    spread /= down.size();
    // A change in the number of fingers shifts focal point and spread at once, which would look
    // like a jump. New starting values are taken instead and nothing moves on this event.
    if (down.size() != _fingers) {
      _fingers = int(down.size());
      _startZoom = _w.zoom;
      _startSpread = spread;
      _last = focal;
      return;
    }
    // One finger has a spread of zero, so it gives no scale; the second condition also prevents a
    // division by zero.
    const std::optional<double> scale =
        _fingers >= 2 && _startSpread > 0 ? std::optional<double>(spread / _startSpread) : std::nullopt;
    const QPointF move = focal - _last;
    _last = focal;
    _changed(_frame.gestured(_w, _startZoom, scale, move));
  }
  // A touchpad pinch: each step gives the change of scale since the last one.
  void nativeGesture(QNativeGestureEvent* e) {
    e->accept();
    switch (e->gestureType()) {
      case Qt::BeginNativeGesture:
        _startZoom = _w.zoom;
        _pinchScale = 1;
        break;
      case Qt::ZoomNativeGesture:
        // The steps multiply: two steps of 0.1 make 1.1 * 1.1 = 1.21, applied to the zoom at the
        // gesture's start.
        _pinchScale *= 1 + e->value();
        _changed(_frame.gestured(_w, _startZoom, _pinchScale, {}));
        break;
      default:
        break;
    }
  }

  // A widget of its own, because whatever FrameChat paints itself lies beneath its children and
  // would be hidden by the wallpaper view.
  class Messages : public QWidget {
   public:
    explicit Messages(FrameChat* owner) : QWidget(owner), _owner(owner) {
      setAttribute(Qt::WA_TransparentForMouseEvents);
    }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      const ChatStyle style = ChatStyle::of(this);
      const QRectF box = _owner->box();
      const bool glass = _owner->_glass;
      const QRectF header(0, 0, width(), 46), composer(0, height() - 44, width(), 44);
      if (glass) {
        // Frosted strips: the wallpaper behind, blurred and tinted.
        QColor tint = Theme::current().scheme().surface;
        tint.setAlphaF(0.72);
        for (const QRectF& r : {header, composer}) {
          QPainterPath strip;
          strip.addRect(r);
          GlassBackdrop::of(this, 16)->paint(p, strip, tint);
        }
      }
      // With glass the box is the whole widget, so the strips are taken off here to keep the
      // bubbles clear of the composer.
      paintFrameMessages(p, glass ? box.adjusted(0, 46, 0, -44) : box, style);
      paintBar(p, header, true, style);
      paintBar(p, composer, false, style);
    }

   private:
    FrameChat* _owner;
  };

  Wallpaper _w;
  WallpaperFrame _frame;
  bool _glass;
  std::function<void(const Wallpaper&)> _changed;
  WallpaperView* _view;
  Messages* _messages;
  QPointF _last;
  bool _dragging = false;
  double _startZoom = 1;
  int _fingers = 0;
  double _startSpread = 0;
  double _pinchScale = 1;
};

}  // namespace

QCoro::Task<std::optional<Wallpaper>> editWallpaperFrame(QWidget* context, Wallpaper wallpaper,
                                                         std::shared_ptr<WallpaperStore> store) {
  // Guards against the context going away during the measuring below, which loads the picture from
  // the store.
  QPointer<QWidget> from(context);
  if (!from) co_return std::nullopt;
  const double aspect = chatAspect(from);
  const bool glass = glassPanelsOf(from);
  if (!store) {
    if (Providers* providers = Providers::of(from)) store = providers->wallpapers();
  }
  auto measuring = pictureAspect(store, wallpaper);
  // Videos, and pictures that cannot be measured, are treated as 16:9.
  const double picture = (co_await measuring).value_or(16.0 / 9.0);
  if (!from) co_return std::nullopt;
  // The working copy is shared by this coroutine and the dialog's callbacks. The caller's
  // wallpaper stays untouched, so cancelling needs no undoing.
  auto state = std::make_shared<Wallpaper>(wallpaper);
  const QWidget* window = from->window();
  // The dialog's surface is at most 420 px wide: a wider frame is scaled down whole.
  WallpaperFrame frame = WallpaperFrame::of(QSizeF(window->size()), aspect, picture, glass);
  const double room = 420 - 48;
  if (frame.frame.width() > room) {
    const double k = room / frame.frame.width();
    // Frame and cover shrink by the same factor, so the overhang keeps its proportion. A 560 px
    // frame gets k = 372 / 560, about 0.66.
    frame.frame *= k;
    frame.cover *= k;
  }
  auto dialog = showPelkDialog(from, [state, frame, glass, store](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("wallpaper.frameEditor"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(20), t.px(24), t.px(14));
    col->setSpacing(0);
    auto* head = label(QStringLiteral("Кадр фона"), 20, box, QFont::Medium);
    setLabelColor(head, t.scheme().onSurface);
    col->addWidget(head);
    col->addSpacing(t.px(14));
    FrameChat* chat = nullptr;
    LookSliderRow* zoom = nullptr;
    // The callbacks outlive this builder: they reach the widgets through the holder.
    auto holder = std::make_shared<std::pair<FrameChat*, LookSliderRow*>>(nullptr, nullptr);
    // Every edit goes through here, so copy, miniature and slider stay in step.
    // LookSliderRow::setValue is silent, so moving the slider from here does not call back into
    // this function.
    auto set = [state, holder](const Wallpaper& w) {
      *state = w;
      if (holder->first) holder->first->setWallpaper(w);
      if (holder->second) holder->second->setValue(w.zoom);
    };
    // The chat needs the callback in its constructor, before its own pointer exists; that is why
    // the holder is filled afterwards and checked for null on use.
    chat = new FrameChat(*state, frame, glass, store, set, box);
    holder->first = chat;
    col->addWidget(chat, 0, Qt::AlignHCenter);
    col->addSpacing(t.px(8));
    auto* zoomRow = new QHBoxLayout;
    auto* glyph = new QLabel(box);
    glyph->setTextFormat(Qt::PlainText);
    glyph->setPixmap(drawIcon(IconKind::search, t.colors().muted, t.px(20), box->devicePixelRatioF()));
    // Twenty steps over 1..3 make 0.1 each. The label has one decimal and a comma: 1.5 reads
    // "1,5×".
    zoom = new LookSliderRow({}, 1, 3, 20,
                             [](double v) {
                               return QString::number(v, 'f', 1).replace('.', ',') + QStringLiteral("×");
                             },
                             box);
    zoom->setObjectName(QStringLiteral("wallpaper.zoom"));
    // Shows the starting zoom; the miniature already has it from its constructor.
    zoom->setValue(state->zoom);
    zoom->onChanged([state, set](double v) {
      Wallpaper w = *state;
      w.zoom = std::clamp(v, 1.0, 3.0);
      set(w);
    });
    holder->second = zoom;
    zoomRow->addWidget(glyph);
    zoomRow->addWidget(zoom, 1);
    col->addLayout(zoomRow);
    auto* hint = label(QStringLiteral("Тяните картинку мышью; колёсико — приблизить"), 12.5, box);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    setLabelColor(hint, t.colors().muted);
    col->addWidget(hint);
    col->addSpacing(t.px(10));
    auto* row = new QHBoxLayout;
    auto* reset = new QPushButton(QStringLiteral("Сбросить"), box);
    reset->setObjectName(QStringLiteral("wallpaper.frame.reset"));
    reset->setFlat(true);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), box);
    cancel->setObjectName(QStringLiteral("dialog.no"));
    cancel->setFlat(true);
    auto* done = new FilledButton(QStringLiteral("Готово"), box);
    done->setObjectName(QStringLiteral("dialog.yes"));
    for (QPushButton* b : {reset, cancel}) {
      b->setFont(t.font(14, QFont::Medium));
      setLabelColor(b, t.scheme().primary);
    }
    row->addWidget(reset);
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(done);
    col->addLayout(row);
    // The frame is a fixed number of pixels, so the box must be at least that wide plus the 24
    // units of margin on each side.
    box->setMinimumWidth(std::max(t.px(280), int(frame.frame.width()) + t.px(48)));
    // Resets only the working copy; the change still has to be confirmed.
    QObject::connect(reset, &QPushButton::clicked, box, [state, set] {
      Wallpaper w = *state;
      w.focusX = 0;
      w.focusY = 0;
      w.zoom = 1;
      set(w);
    });
    QObject::connect(cancel, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(done, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // Closing without an answer counts as cancelling, and the caller then leaves the wallpaper as it
  // is.
  if (!answer || !answer->toBool()) co_return std::nullopt;
  co_return Wallpaper(*state);
}

}  // namespace pelk
