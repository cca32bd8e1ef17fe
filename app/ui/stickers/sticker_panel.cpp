/*
 * Builds the sticker page, its tiles, the sheet for one sticker and the coroutines that create,
 * add and remove stickers through StickersModel. The panel does not edit its list itself: an
 * action asks the model, the model's changed signal calls refresh, and refresh rebuilds the tiles
 * when the ids differ. The grid finds its tiles among its child widgets, so giving a tile that
 * parent is what puts it on the page. Dialogs, the editor and uploads suspend the coroutines,
 * which therefore hold QPointers and test them after waiting.
 */
#include "stickers/sticker_panel.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "errors.h"
#include "json.h"
#include "spawn.h"
#include "state/client.h"
#include "stickers/sticker_editor.h"
#include "stickers/sticker_image.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/file_picker.h"
#include "widgets/icons.h"
#include "widgets/menus.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// Metrics of the panel and the sheet, in logical pixels.
constexpr double kTileMax = 92;
constexpr double kTileGap = 4;
constexpr double kGridPad = 8;
constexpr double kTileSticker = 80;
constexpr double kNewIcon = 28;
constexpr double kNewText = 12;
constexpr double kNewBorder = 1.5;
constexpr double kNewRadius = 14;
constexpr double kRemoveSticker = 110;
constexpr double kRemoveBox = 120;
constexpr double kSheetSticker = 220;
constexpr double kSheetPad = 24;
constexpr double kSheetMax = 520;
constexpr int kLongPressMs = 500;

constexpr char kPictureFilter[] = "Картинки (*.png *.jpg *.jpeg *.webp *.gif *.bmp)";

// "message" of an ApiError unchanged, else the prefix and the error.
QString failureText(std::exception_ptr error, const QString& prefix) {
  // Rethrowing lets the handlers sort the stored error by type, so the pointer must not be null.
  // Errors that are not a std::exception still give a text.
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return prefix + errorText(e);
  } catch (...) {
    return prefix + QStringLiteral("неизвестная ошибка");
  }
}

// The tile that makes a new sticker.
class NewStickerTile : public QAbstractButton {
 public:
  explicit NewStickerTile(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("stickers.new"));
    setToolTip(QStringLiteral("Сделать стикер из картинки"));
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor border = t.colors().muted;
    border.setAlphaF(0.4f);
    const double w = t.pxf(kNewBorder);
    p.setPen(QPen(border, w));
    p.setBrush(underMouse() ? QColor(t.colors().muted.red(), t.colors().muted.green(), t.colors().muted.blue(), 20)
                            : QColor(Qt::transparent));
    // The pen straddles the line it draws, so the box is pulled in by half the border: 0.75 a side
    // for a border of 1.5. Otherwise the widget's edge would cut the stroke.
    const QRectF box = QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2);
    p.drawRoundedRect(box, t.pxf(kNewRadius), t.pxf(kNewRadius));
    const QFont f = t.font(kNewText);
    const double textH = QFontMetricsF(f).height();
    const double icon = t.pxf(kNewIcon);
    // Centres icon, gap and label as one block: with an icon of 28, a gap of 4 and a label 16
    // high, the top lies 24 above the middle.
    const double top = box.center().y() - (icon + t.pxf(4) + textH) / 2;
    {
      // A picture with a plus at its corner.
      IconGrid grid(p, QRectF(box.center().x() - icon / 2, top, icon, icon), t.scheme().primary);
      p.drawPolyline(QPolygonF({QPointF(13, 5), QPointF(5, 5), QPointF(3, 7), QPointF(3, 19), QPointF(19, 19),
                                QPointF(21, 17), QPointF(21, 12)}));
      p.drawPolyline(QPolygonF({QPointF(3, 17), QPointF(8, 12), QPointF(12, 16), QPointF(15, 13), QPointF(21, 18)}));
      p.drawLine(QPointF(19, 2), QPointF(19, 9));
      p.drawLine(QPointF(15.5, 5.5), QPointF(22.5, 5.5));
    }
    p.setFont(f);
    p.setPen(t.colors().muted);
    p.drawText(QRectF(box.left(), top + icon + t.pxf(4), box.width(), textH), Qt::AlignCenter, QStringLiteral("Новый"));
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
};

// One own sticker: a tap sends it, a right click or a long press asks to remove it.
class StickerTile : public QAbstractButton {
 public:
  StickerTile(const Sticker& sticker, QWidget* parent) : QAbstractButton(parent), _sticker(sticker) {
    setObjectName(QStringLiteral("stickers.tile"));
    setCursor(Qt::PointingHandCursor);
    _image = new StickerImage(sticker.media, kTileSticker, this);
    _image->setAttribute(Qt::WA_TransparentForMouseEvents);
    _hold.setSingleShot(true);
    _hold.setInterval(kLongPressMs);
    // _held makes the coming release do nothing and setDown clears the pressed look, so a long
    // press offers removal without also sending the sticker.
    connect(&_hold, &QTimer::timeout, this, [this] {
      _held = true;
      setDown(false);
      if (onRemove) onRemove(_sticker);
    });
  }
  const Sticker& sticker() const { return _sticker; }
  std::function<void(const Sticker&)> onRemove;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!isDown() && !underMouse()) return;
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor hover = t.scheme().onSurface;
    hover.setAlphaF(isDown() ? 0.1f : 0.05f);
    p.setBrush(hover);
    p.drawRoundedRect(rect(), t.pxf(12), t.pxf(12));
  }
  void resizeEvent(QResizeEvent*) override {
    const QSize s = _image->sizeHint().boundedTo(size());
    _image->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  }
  void mousePressEvent(QMouseEvent* e) override {
    // Clears the mark of an earlier long press; otherwise the next tap would be swallowed too.
    _held = false;
    if (e->button() == Qt::LeftButton) _hold.start();
    QAbstractButton::mousePressEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    _hold.stop();
    // QAbstractButton emits clicked from its own release handler, so not calling it keeps a held
    // sticker from being sent.
    if (_held) {
      e->accept();
      return;
    }
    QAbstractButton::mouseReleaseEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    e->accept();
    if (onRemove) onRemove(_sticker);
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  Sticker _sticker;
  StickerImage* _image;
  QTimer _hold;
  bool _held = false;
};

// The grid's body: lays its tiles out in rows of equal tiles at most kTileMax wide.
class StickerGrid : public QWidget {
 public:
  explicit StickerGrid(QWidget* parent) : QWidget(parent) {}
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return geometryFor(w).second; }
  QSize sizeHint() const override { return {width(), heightForWidth(width())}; }
  void place() {
    const auto [tile, height] = geometryFor(width());
    const Theme& t = Theme::current();
    const double pad = t.pxf(kGridPad), gap = t.pxf(kTileGap);
    const int columns = columnsFor(width());
    int i = 0;
    // Tiles take their places in child order, which is the order they were created in. Other
    // children are skipped without using up a place.
    for (QObject* o : children()) {
      auto* w = qobject_cast<QAbstractButton*>(o);
      if (!w) continue;
      const int row = i / columns, col = i % columns;
      w->setGeometry(QRectF(pad + col * (tile + gap), pad + row * (tile + gap), tile, tile).toRect());
      ++i;
    }
    // The scroll area does not shrink the grid below its minimum height, so this is what makes a
    // long collection scroll. The value depends on the width and the number of tiles, not on the
    // current height, so the resize it causes settles.
    setMinimumHeight(height);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  int count() const {
    int n = 0;
    for (QObject* o : children()) n += qobject_cast<QAbstractButton*>(o) ? 1 : 0;
    return n;
  }
  int columnsFor(int w) const {
    const Theme& t = Theme::current();
    const double room = w - 2 * t.pxf(kGridPad);
    // The fewest columns that keep a tile within kTileMax, and at least one because the callers
    // divide by it. At scale 1 a width of 396 leaves 380 of room, and (380 + 4) / 96 gives exactly
    // 4 columns of 92; a width of 400 gives 4.04, rounded up to 5.
    return std::max(1, int(std::ceil((room + t.pxf(kTileGap)) / (t.pxf(kTileMax) + t.pxf(kTileGap)))));
  }
  std::pair<double, int> geometryFor(int w) const {
    const Theme& t = Theme::current();
    const int columns = columnsFor(w);
    const double room = w - 2 * t.pxf(kGridPad);
    // Shares out what the gaps leave: for a width of 400, (384 - 16) / 5 = 73.6. The lower bound
    // keeps the size positive when the widget is narrower than its padding.
    const double tile = std::max(1.0, (room - (columns - 1) * t.pxf(kTileGap)) / columns);
    // Rounds up so that a part-filled row counts: 7 tiles in 5 columns take 2 rows, and the height
    // is 16 + 147.2 + 4, rounded up to 168.
    const int rows = (count() + columns - 1) / columns;
    return {tile, int(std::ceil(2 * t.pxf(kGridPad) + rows * tile + std::max(0, rows - 1) * t.pxf(kTileGap)))};
  }
};

QWidget* removalContent(PelkDialog& d, const Sticker& sticker) {
  const Theme& t = Theme::current();
  auto* box = new QWidget;
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
  col->setSpacing(t.px(12));
  auto* head = new QLabel(QStringLiteral("Убрать стикер?"), box);
  head->setTextFormat(Qt::PlainText);
  head->setObjectName(QStringLiteral("dialog.title"));
  head->setFont(t.font(20, QFont::Medium));
  setLabelColor(head, t.scheme().onSurface);
  col->addWidget(head);
  auto* holder = new QWidget(box);
  holder->setFixedHeight(t.px(kRemoveBox));
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(new StickerImage(sticker.media, kRemoveSticker, holder), 0, Qt::AlignCenter);
  col->addWidget(holder);
  auto [keep, remove] = addDialogButtons(col, box, QStringLiteral("Оставить"), QStringLiteral("Убрать из моих"));
  keep->setObjectName(QStringLiteral("dialog.no"));
  remove->setObjectName(QStringLiteral("dialog.yes"));
  QPointer<PelkDialog> dialog = &d;
  QObject::connect(keep, &QPushButton::clicked, box, [dialog] {
    if (dialog) dialog->close(false);
  });
  QObject::connect(remove, &QPushButton::clicked, box, [dialog] {
    if (dialog) dialog->close(true);
  });
  return box;
}

// The sticker is taken by value because a model change can delete the tile it came from while the
// dialog is open.
QCoro::Task<void> removeSticker(QPointer<QWidget> from, QPointer<StickersModel> model, Sticker sticker) {
  auto asking = showPelkDialog(from, [sticker](PelkDialog& d) { return removalContent(d, sticker); });
  const std::optional<QVariant> answer = co_await std::move(asking);
  // No answer counts as a refusal, the same as the keep button. The model is tested here because
  // it may have gone while the dialog was open.
  if (!answer || !answer->toBool() || !model) co_return;
  try {
    auto removing = model->remove(sticker.media.id);
    co_await removing;
  } catch (...) {
    if (from) showTransientBar(from, failureText(std::current_exception(), QStringLiteral("Не убрался: ")));
  }
}

// The button of the sheet that copies the sticker into the own collection.
class AddButton : public FilledButton {
 public:
  AddButton(StickersModel* model, MediaRef media, QWidget* parent)
      : FilledButton(QStringLiteral("Добавить в мои стикеры"), parent), _model(model), _media(std::move(media)) {
    setObjectName(QStringLiteral("sticker.add"));
    connect(this, &QPushButton::clicked, this, [this] {
      if (busy()) return;
      spawn(add(), QStringLiteral("стикер"));
    });
  }

 private:
  QCoro::Task<void> add() {
    // The button can be destroyed with its sheet while the model works, so what the wait needs is
    // copied into locals, and self is tested before a member is touched again.
    QPointer<AddButton> self = this;
    QPointer<StickersModel> model = _model;
    const MediaRef media = _media;
    setBusy(true);
    setEnabled(false);
    std::exception_ptr error;
    try {
      if (model) {
        auto adding = model->addFromMessage(media);
        co_await adding;
      }
    } catch (...) {
      // The error is only stored here and shown after the test of self, so success and failure
      // both end in the code that makes the button usable again.
      error = std::current_exception();
    }
    if (!self) co_return;
    if (error) showTransientBar(self, failureText(error, QStringLiteral("Не добавился: ")));
    self->setBusy(false);
    self->setEnabled(true);
  }

  QPointer<StickersModel> _model;
  MediaRef _media;
};

// The modal sheet of one sticker, rising from the bottom of the window.
class StickerSheet : public Overlay {
 public:
  StickerSheet(StickersModel* model, MediaRef media, QWidget* parent = nullptr)
      : Overlay(parent), _model(model), _media(std::move(media)) {
    setObjectName(QStringLiteral("sticker.sheet"));
    _panel = new QWidget(this);
    _panel->setObjectName(QStringLiteral("sticker.sheetPanel"));
    auto* col = new QVBoxLayout(_panel);
    col->setSpacing(0);
    col->addWidget(new StickerImage(_media, kSheetSticker, _panel), 0, Qt::AlignHCenter);
    _gap = new QWidget(_panel);
    col->addWidget(_gap);
    _owned = new QLabel(QStringLiteral("Этот стикер — в ваших стикерах"), _panel);
    _owned->setTextFormat(Qt::PlainText);
    _owned->setObjectName(QStringLiteral("sticker.owned"));
    _owned->setAlignment(Qt::AlignCenter);
    col->addWidget(_owned);
    _add = new AddButton(model, _media, _panel);
    col->addWidget(_add);
    // Ownership can change while the sheet is open, for example through its own add button;
    // refresh then swaps the button for the label.
    if (model) connect(model, &StickersModel::changed, this, [this] { refresh(); });
    onThemeChanged(this, [this, col] {
      const Theme& t = Theme::current();
      col->setContentsMargins(t.px(kSheetPad), t.px(28), t.px(kSheetPad), t.px(kSheetPad));
      _gap->setFixedHeight(t.px(16));
      _owned->setFont(t.font(14));
      setLabelColor(_owned, t.colors().muted);
      relayout();
      update();
    });
    refresh();
  }
  void relayout() override {
    const Theme& t = Theme::current();
    // Fills a narrow window and stops at kSheetMax: at scale 1 a window 1000 wide gives a panel of
    // 520 starting at 240.
    const int w = std::min(width(), t.px(kSheetMax));
    _panel->setFixedWidth(w);
    _panel->adjustSize();
    const int h = _panel->sizeHint().height();
    _panel->setGeometry((width() - w) / 2, height() - h, w, h);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 82));
    const QRectF box = _panel->geometry();
    const double r = t.pxf(24);
    QPainterPath path;
    // The shape runs on below the window by one radius, which pushes the lower rounded corners out
    // of sight and leaves the upper two.
    path.addRoundedRect(box.adjusted(0, 0, 0, r), r, r);
    p.fillPath(path, InterfaceColors::panel());
    QColor handle = t.colors().muted;
    handle.setAlphaF(0.4f);
    p.setPen(Qt::NoPen);
    p.setBrush(handle);
    p.drawRoundedRect(QRectF(box.center().x() - t.pxf(16), box.top() + t.pxf(10), t.pxf(32), t.pxf(4)), t.pxf(2), t.pxf(2));
  }
  void mousePressEvent(QMouseEvent* e) override {
    // Presses on blank parts of the panel are passed up to this handler as well, so the position
    // decides whether the sheet closes.
    if (!_panel->geometry().contains(e->position().toPoint())) close();
  }
  void resizeEvent(QResizeEvent*) override { relayout(); }

 private:
  void refresh() {
    const bool owned = _model && _model->has(_media.id);
    // Exactly one of the two is visible. The panel's height can change with the swap, hence the
    // new layout afterwards.
    _owned->setVisible(owned);
    _add->setVisible(!owned);
    relayout();
  }

  QPointer<StickersModel> _model;
  MediaRef _media;
  QWidget* _panel;
  QWidget* _gap;
  QLabel* _owned;
  AddButton* _add;
};

}  // namespace

StickerPanel::StickerPanel(StickersModel* model, Send send, QWidget* parent)
    : QWidget(parent), _model(model), _send(std::move(send)) {
  setObjectName(QStringLiteral("stickers.panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  _spinner = new Spinner(32, 3, this);
  _spinner->setObjectName(QStringLiteral("stickers.loading"));
  column->addWidget(_spinner, 1, Qt::AlignCenter);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  _grid = new StickerGrid(_scroll);
  _grid->setAutoFillBackground(false);
  _scroll->setWidget(_grid);
  column->addWidget(_scroll, 1);
  if (_model) connect(_model, &StickersModel::changed, this, &StickerPanel::refresh);
  onThemeChanged(this, [this] { place(); });
  refresh();
}

void StickerPanel::refresh() {
  // Without a model the panel counts as still loading. Spinner and grid share the column, and one
  // of them is visible at a time.
  const bool loaded = _model && _model->loaded();
  _spinner->setVisible(!loaded);
  _scroll->setVisible(loaded);
  if (!loaded) return;
  QStringList ids;
  for (const Sticker& s : _model->items()) ids << s.media.id;
  // Ids alone cannot tell an empty collection from tiles that were never built, as both lists are
  // empty; _loaded makes the first pass build the new-sticker tile.
  if (_loaded && ids == _shown) return;
  _loaded = true;
  _shown = ids;
  // Deletion is deferred because the rebuild may run inside a click on one of these tiles.
  // Clearing the parent takes them out of the grid's children at once, so place() does not lay out
  // old tiles beside the new ones.
  for (QAbstractButton* tile : _tiles) tile->deleteLater();
  for (QAbstractButton* tile : _tiles) tile->setParent(nullptr);
  _tiles.clear();
  auto* make = new NewStickerTile(_grid);
  QPointer<StickerPanel> self = this;
  connect(make, &QAbstractButton::clicked, this, [self] {
    if (!self) return;
    // This lambda is destroyed when the click handler returns, while its coroutine goes on, so the
    // pointer is passed as a parameter and not captured.
    auto run = [](QPointer<StickerPanel> self) -> QCoro::Task<void> {
      auto creating = createSticker(self, self->_model);
      const std::optional<Sticker> made = co_await std::move(creating);
      // A new sticker goes to the chat at once.
      if (made && self && self->_send) self->_send(made->media);
    };
    spawn(run(self), QStringLiteral("стикер"));
  });
  _tiles << make;
  for (const Sticker& s : _model->items()) {
    auto* tile = new StickerTile(s, _grid);
    const MediaRef media = s.media;
    connect(tile, &QAbstractButton::clicked, this, [this, media] {
      if (_send) _send(media);
    });
    tile->onRemove = [this](const Sticker& sticker) { askRemove(sticker); };
    _tiles << tile;
  }
  // Widgets added to a parent that is already visible stay hidden until they are shown.
  for (QAbstractButton* tile : _tiles) tile->show();
  place();
}

void StickerPanel::place() { static_cast<StickerGrid*>(_grid)->place(); }

void StickerPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

void StickerPanel::askRemove(const Sticker& sticker) {
  spawn(removeSticker(this, _model, sticker), QStringLiteral("стикер"));
}

std::function<QString(QWidget*, const QString&)>& stickerPictureFile() {
  // There is one static function and callers get a reference to it, so assigning through that
  // reference changes the picker for later calls too.
  static std::function<QString(QWidget*, const QString&)> choose = [](QWidget* from, const QString& title) {
    return FilePicker::openFile(from, title, QString::fromUtf8(kPictureFilter), PickFrom::pictures);
  };
  return choose;
}

QCoro::Task<std::optional<Sticker>> createSticker(QWidget* from, StickersModel* model) {
  // The window or the model can go away while the user picks and edits or the upload runs, so both
  // are watched and tested again before use.
  QPointer<QWidget> screen = from;
  QPointer<StickersModel> stickers = model;
  if (!screen || !stickers) co_return std::nullopt;
  const QString path = stickerPictureFile()(screen, QStringLiteral("Картинка для стикера"));
  if (path.isEmpty() || !screen) co_return std::nullopt;
  std::optional<Sticker> made;
  try {
    // An unreadable file is reported by the same handler as a failed upload. Leaving the editor is
    // no error and returns without a message.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("файл не читается"));
    const QByteArray bytes = file.readAll();
    auto editing = editSticker(screen, bytes);
    const std::optional<QByteArray> png = co_await std::move(editing);
    if (!png || !stickers) co_return std::nullopt;
    auto creating = stickers->create(*png);
    made = co_await std::move(creating);
  } catch (...) {
    if (screen) showTransientBar(screen, failureText(std::current_exception(), QStringLiteral("Стикер не сохранился: ")));
    co_return std::nullopt;
  }
  co_return made;
}

QCoro::Task<void> showStickerSheet(QWidget* from, StickersModel* model, MediaRef media) {
  auto showing = showOverlay(from, new StickerSheet(model, std::move(media)));
  co_await std::move(showing);
}

StickersModel* stickersOf(const QWidget* w) {
  Providers* providers = Providers::of(w);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  // A missing link in the chain, or a stickers object of another type, gives nullptr and not an
  // error.
  return client ? dynamic_cast<StickersModel*>(client->stickers()) : nullptr;
}

}  // namespace pelk
