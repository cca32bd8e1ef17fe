/*
 * Edits a profile's own frame, made of picture layers around the avatar, or its effect, made of
 * drifting pictures; _effects chooses which. The canvas, the sliders and the buttons change
 * _layers or _effect, then refresh updates the preview and button states, while rebuildControls
 * also remakes the panel. Frame changes call remember first, so undo has the earlier layers. New
 * pictures go to the store at once and their ids are kept in _added, until done or close discards
 * those not needed. The coroutines hold a shared alive flag because the editor may be destroyed
 * while they wait.
 */
#include "profile/decoration_editor.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>
#include <QtMath>

#include "errors.h"
#include "spawn.h"
#include "providers/providers.h"
#include "media/media_service.h"
#include "widgets/folder_parts.h"
#include "profile/decorations.h"
#include "profile/mini_profile.h"
#include "profile/profile_parts.h"
#include "widgets/settings_rows.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/file_picker.h"
#include "widgets/interface_surface.h"
#include "widgets/menus.h"

namespace pelk {

namespace {

// The limit is 8 * 1024 * 1024 bytes; a file of exactly this size still passes the test in pick.
constexpr qint64 kMaxFile = 8388608;

// Default picker behind decorationFilesPicker. The extensions become a dialog filter: png and gif
// give "Картинки (*.png *.gif)". It awaits nothing and is a coroutine to fit the picker's type; no
// chosen path gives an empty list.
QCoro::Task<QList<WallpaperPickedFile>> systemFiles(QWidget* from, QStringList extensions) {
  QStringList patterns;
  for (const QString& e : extensions) patterns << QStringLiteral("*.") + e;
  const QString filter = QStringLiteral("Картинки (") + patterns.join(' ') + QStringLiteral(")");
  QList<WallpaperPickedFile> out;
  for (const QString& path : FilePicker::openFiles(from, QStringLiteral("Картинки"), filter, PickFrom::pictures)) {
    out << pickedFileAt(path);
  }
  co_return out;
}

// Makes a wrapped plain-text label owned by its parent; its font and colour are set again on theme
// changes.
QLabel* label(const QString& text, double px, QWidget* parent, bool muted = false) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  onThemeChanged(l, [l, px, muted] {
    l->setFont(Theme::current().font(px));
    setLabelColor(l, muted ? Theme::current().colors().muted : Theme::current().scheme().onSurface);
  });
  return l;
}

// One selectable row of a layer: its picture, "Слой N" and its side.
class LayerRow : public QAbstractButton {
 public:
  // Selection and side are fixed when the row is made, so a change of either needs rebuildControls
  // to show. The index counts from zero, so layer 0 is titled "Слой 1".
  LayerRow(const QString& file, int index, bool behind, bool selected, QWidget* parent)
      : QAbstractButton(parent), _selected(selected), _behind(behind) {
    setText(QStringLiteral("Слой ") + QString::number(index + 1));
    setCursor(Qt::PointingHandCursor);
    _picture = new DecorationPicture(file, true, this);
    onThemeChanged(this, [this] {
      const auto& t = Theme::current();
      setFixedHeight(t.px(52));
      _picture->setGeometry(t.px(10), t.px(8), t.px(36), t.px(36));
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(tone::withAlpha(t.scheme().primary, 0.12));
      p.drawRoundedRect(QRectF(rect()), t.pxf(12), t.pxf(12));
    }
    // The text starts after the picture, which takes 10 to 46 in theme units.
    const int x = t.px(56);
    p.setPen(t.scheme().onSurface);
    p.setFont(t.font(14.5, QFont::Medium));
    p.drawText(QRect(x, t.px(6), width() - x, t.px(22)), Qt::AlignLeft | Qt::AlignVCenter, text());
    p.setPen(t.colors().muted);
    p.setFont(t.font(12.5));
    p.drawText(QRect(x, t.px(26), width() - x, t.px(20)), Qt::AlignLeft | Qt::AlignVCenter,
               _behind ? QStringLiteral("За аватаркой") : QStringLiteral("Перед аватаркой"));
  }

 private:
  bool _selected, _behind;
  DecorationPicture* _picture;
};

}  // namespace

// The frame canvas: the avatar on a dotted panel with the layers around it. A layer is
// dragged by its square, turned by its top-right handle and resized by the bottom-right one.
class DecorationCanvas : public QWidget {
 public:
  DecorationCanvas(DecorationEditor* editor, UserPublic user, QWidget* parent)
      : QWidget(parent), _editor(editor), _user(std::move(user)) {
    // A layer's picture may become available after the first paint, so the canvas repaints on the
    // signal.
    connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, qOverload<>(&QWidget::update));
    setObjectName(QStringLiteral("decoration.canvas"));
    // With tracking on, moves arrive without a pressed button too, which is why mouseMoveEvent
    // tests the buttons.
    setMouseTracking(true);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    onThemeChanged(this, [this] { setMinimumHeight(Theme::current().px(240)); });
  }
  double side() const { return std::min(width(), Theme::current().px(460)); }
  QRectF square() const { return QRectF((width() - side()) / 2, 0, side(), side()); }
  // The avatar's side is the unit for the layers' x, y and scale, so a frame looks the same at any
  // canvas size. With a canvas side of 400 the avatar is 168; x = 0.5 puts a layer 84 to the right
  // of the centre, and scale 0.65 makes its square 109.2 wide.
  double avatar() const { return 0.42 * side(); }
  QRectF avatarBox() const {
    const QRectF s = square();
    return QRectF(s.center() - QPointF(avatar() / 2, avatar() / 2), QSizeF(avatar(), avatar()));
  }
  QPointF centreOf(const ProfileLayer& l) const { return square().center() + QPointF(l.x * avatar(), l.y * avatar()); }
  // The handle's centre: a corner of the layer's square turned with it.
  QPointF handle(const ProfileLayer& l, bool rotate) const {
    const double half = l.scale * avatar() / 2;
    const QPointF corner(half, rotate ? -half : half);
    QTransform turn;
    turn.rotateRadians(l.angle);
    return centreOf(l) + turn.map(corner);
  }
  bool hasHeightForWidth() const override { return true; }
  // Follows the same limit as side(), so the square fills the height the layout gives.
  int heightForWidth(int w) const override { return std::min(w, Theme::current().px(460)); }
  QSize sizeHint() const override { return {Theme::current().px(460), Theme::current().px(460)}; }
  int pointers() const { return _pointers; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF s = square();
    QPainterPath clip;
    clip.addRoundedRect(s, t.pxf(24), t.pxf(24));
    p.setClipPath(clip);
    p.fillRect(s, InterfaceColors::panel());
    p.setPen(Qt::NoPen);
    p.setBrush(InterfaceColors::line());
    const double step = t.pxf(20);
    // A grid of dots 20 theme units apart; the rounded clip set above trims those at the corners.
    for (double y = s.top(); y <= s.bottom(); y += step)
      for (double x = s.left(); x <= s.right(); x += step) p.drawEllipse(QPointF(x, y), 1, 1);
    ProfileStyle style;
    style.layers = _editor->layers();
    AvatarSpec spec(AvatarKind::user, _user.id, _user.displayName);
    spec.style = style;
    const AvatarSources from = AvatarSources::of(this);
    AvatarDraw draw;
    draw.ring = InterfaceColors::panel();
    AvatarPainter::paintFace(p, avatarBox(), spec, AvatarPainter::faceOf(spec, std::nullopt, from.client), from, draw);
    const int sel = _editor->selected();
    // With no layer selected there is no outline and there are no handles to draw.
    if (sel < 0 || sel >= int(_editor->layers().size())) return;
    const ProfileLayer& l = _editor->layers()[size_t(sel)];
    // The layers are clipped to the panel, but the outline and handles may reach past it and must
    // stay visible.
    p.setClipping(false);
    p.save();
    p.translate(centreOf(l));
    p.rotate(qRadiansToDegrees(l.angle));
    const double half = l.scale * avatar() / 2;
    p.setPen(QPen(t.scheme().primary, t.pxf(2)));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(-half, -half, 2 * half, 2 * half));
    for (bool rotate : {true, false}) {
      const QPointF at(half, rotate ? -half : half);
      // The handle is 36 wide and mousePressEvent accepts presses within 18 of its centre, so the
      // two numbers have to change together. They are drawn in the layer's turned coordinates and
      // land where handle() computes them.
      const double h = t.pxf(36);
      const QRectF box(at - QPointF(h / 2, h / 2), QSizeF(h, h));
      p.setPen(Qt::NoPen);
      p.setBrush(t.scheme().primary);
      p.drawRoundedRect(box, t.pxf(9), t.pxf(9));
      paintIcon(p, rotate ? IconKind::sync : IconKind::tune, box.adjusted(h * 0.22, h * 0.22, -h * 0.22, -h * 0.22),
                t.scheme().onPrimary);
    }
    p.restore();
  }
  // Chooses what the drag will do. The handles of the selected layer are tested first, so they win
  // over any layer lying under them; after that the topmost layer under the pointer is selected
  // and moved. A press on empty canvas leaves the mode at none and the selection as it was.
  void mousePressEvent(QMouseEvent* e) override {
    ++_pointers;
    const QPointF at = e->position();
    _start = at;
    _mode = Mode::none;
    const int sel = _editor->selected();
    const auto& layers = _editor->layers();
    const double reach = Theme::current().pxf(18);
    if (sel >= 0 && sel < int(layers.size())) {
      for (bool rotate : {true, false}) {
        if (QLineF(at, handle(layers[size_t(sel)], rotate)).length() <= reach) {
          _mode = rotate ? Mode::rotate : Mode::resize;
          // Has to come before centreOf(_layer), since it is what fills _layer with the layer
          // being turned.
          begin(sel);
          const QPointF c = centreOf(_layer);
          _startPointerAngle = std::atan2(at.y() - c.y(), at.x() - c.x());
          return;
        }
      }
    }
    // Front layers are on top, then those behind.
    for (bool behind : {false, true}) {
      // Later layers lie above earlier ones, so the search runs from the end.
      for (int i = int(layers.size()) - 1; i >= 0; --i) {
        const ProfileLayer& l = layers[size_t(i)];
        if (l.behind != behind) continue;
        // The point is turned back by the layer's angle, which reduces the test against a turned
        // square to comparing x and y with half its side.
        QTransform back;
        back.rotateRadians(-l.angle);
        const QPointF local = back.map(at - centreOf(l));
        const double half = l.scale * avatar() / 2;
        if (std::abs(local.x()) <= half && std::abs(local.y()) <= half) {
          _mode = Mode::move;
          begin(i);
          return;
        }
      }
    }
  }
  // Each move starts from the layer saved at the press and the whole distance since then, so
  // limits applied in changeLayer do not pile up during a drag. With an avatar of 168, moving 84
  // to the right adds 0.5 to x, and resizing by 42 right and 42 down adds 0.5 to the scale.
  void mouseMoveEvent(QMouseEvent* e) override {
    if (_mode == Mode::none || !(e->buttons() & Qt::LeftButton)) return;
    const QPointF d = e->position() - _start;
    ProfileLayer l = _layer;
    if (_mode == Mode::move) {
      l.x = _layer.x + d.x() / avatar();
      l.y = _layer.y + d.y() / avatar();
    } else if (_mode == Mode::resize) {
      l.scale = _layer.scale + (d.x() + d.y()) / avatar();
    } else {
      const QPointF c = centreOf(_layer);
      const double now = std::atan2(e->position().y() - c.y(), e->position().x() - c.x());
      const double theta = _layer.angle + (now - _startPointerAngle);
      // Brings the angle back to the range from -π to π, which the rotation slider uses: 170°
      // turned by 30° gives 200°, stored as -160°.
      l.angle = std::atan2(std::sin(theta), std::cos(theta));
    }
    _editor->changeLayer(l);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    _pointers = std::max(0, _pointers - 1);
    _mode = Mode::none;
  }

 private:
  enum class Mode { none, move, resize, rotate };
  // Saves one undo step for the whole drag, before the first move changes the layer. The copy in
  // _layer is the base for mouseMoveEvent.
  void begin(int index) {
    _editor->select(index);
    _editor->remember();
    _layer = _editor->layers()[size_t(index)];
  }
  DecorationEditor* _editor;
  UserPublic _user;
  Mode _mode = Mode::none;
  QPointF _start;
  ProfileLayer _layer;
  double _startPointerAngle = 0;
  int _pointers = 0;
};

// Returns a reference to one shared picker, so assigning to it replaces the file dialog for the
// editors that open files later.
DecorationFilesPicker& decorationFilesPicker() {
  static DecorationFilesPicker picker = systemFiles;
  return picker;
}

DecorationEditor::DecorationEditor(PelkClient& client, MediaService* media, UserPublic user, ProfileStyle style, bool effects,
                                   QString name, std::shared_ptr<std::optional<DecorationEdit>> result, QWidget* parent)
    : Overlay(parent),
      _client(&client),
      _media(media),
      _store(client, media),
      _user(std::move(user)),
      _start(std::move(style)),
      _effects(effects),
      _result(std::move(result)),
      _layers(_start.layers) {
  setObjectName(QStringLiteral("decoration.editor"));
  _effect = _start.decorationEffect.value_or(ProfileDecorationEffect{});
  // A profile without its own effect starts with the default settings but no pictures, so
  // currentStyle treats it as empty until one is added.
  if (!_start.decorationEffect) _effect.files.clear();
  _selected = _layers.empty() ? -1 : 0;

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* bar = new FolderPageBar(effects ? QStringLiteral("Эффект профиля") : QStringLiteral("Своя рамка"), [this] {
    // Going back is refused while pictures are being added or the result is being saved.
    if (!_busy) close();
  }, this);
  if (!effects) {
    _undoButton = new IconButton(IconKind::back, QStringLiteral("Отменить изменение"), 40, 22, bar);
    _undoButton->setObjectName(QStringLiteral("decoration.undo"));
    _redoButton = new IconButton(IconKind::chevron, QStringLiteral("Повторить изменение"), 40, 22, bar);
    _redoButton->setObjectName(QStringLiteral("decoration.redo"));
    bar->trailing()->addWidget(_undoButton);
    bar->trailing()->addWidget(_redoButton);
    connect(_undoButton, &QAbstractButton::clicked, this, [this] { history(false); });
    connect(_redoButton, &QAbstractButton::clicked, this, [this] { history(true); });
  }
  _doneButton = new FilledButton(QStringLiteral("Готово"), bar);
  _doneButton->setObjectName(QStringLiteral("decoration.done"));
  bar->trailing()->addWidget(_doneButton);
  connect(_doneButton, &QAbstractButton::clicked, this, [this] { spawn(done(), QStringLiteral("Оформление")); });
  page->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  page->addWidget(scroll, 1);
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  scroll->setWidget(content);
  _split = new QBoxLayout(QBoxLayout::TopToBottom, content);
  auto* previewColumn = new QWidget(content);
  _previewBox = new QVBoxLayout(previewColumn);
  _previewBox->setContentsMargins(0, 0, 0, 0);
  if (effects) {
    _preview = new QWidget(previewColumn);
    _previewBox->addWidget(_preview, 0, Qt::AlignHCenter);
  } else {
    _canvas = new DecorationCanvas(this, _user, previewColumn);
    _previewBox->addWidget(_canvas);
  }
  _previewBox->addSpacing(Theme::current().px(16));
  auto* hint = label(effects ? QStringLiteral("Картинки появляются в случайном порядке. Движение — выбранное ниже.")
                             : QStringLiteral("Перетащи слой. Верхний уголок — поворот, нижний — размер."),
                     13, previewColumn, true);
  hint->setAlignment(Qt::AlignHCenter);
  _previewBox->addWidget(hint);
  _previewBox->addStretch(1);
  _split->addWidget(previewColumn, 1);

  auto* controls = new QWidget(content);
  controls->setObjectName(QStringLiteral("decoration.controls"));
  _controls = new QVBoxLayout(controls);
  _controls->setContentsMargins(0, 0, 0, 0);
  auto* nameLabel = label(QStringLiteral("Название"), 12.5, controls, true);
  _controls->addWidget(nameLabel);
  _name = new QLineEdit(controls);
  _name->setObjectName(QStringLiteral("decoration.name"));
  // Set before the text, so a longer name passed in is cut to 40 characters.
  _name->setMaxLength(40);
  onThemeChanged(_name, [this] {
    const auto& t = Theme::current();
    _name->setFont(t.font(15));
    QPalette pal = _name->palette();
    pal.setColor(QPalette::Base, t.scheme().surfaceLow);
    pal.setColor(QPalette::Text, t.scheme().onSurface);
    _name->setPalette(pal);
  });
  _name->setText(name.isEmpty() ? (effects ? QStringLiteral("Мой эффект") : QStringLiteral("Моя рамка")) : name);
  _controls->addWidget(_name);
  _addButton = new ProfileButton(ProfileButton::Kind::tonal, IconKind::media, QStringLiteral("Добавить картинку или GIF"), controls);
  _addButton->setObjectName(QStringLiteral("decoration.add"));
  connect(_addButton, &QAbstractButton::clicked, this, [this] { spawn(pick(), QStringLiteral("Оформление")); });
  _controls->addWidget(_addButton, 0, Qt::AlignLeft);
  _controls->addWidget(label(QStringLiteral("До 8 изображений, до 8 МБ каждое. PNG сохраняет прозрачность."), 12, controls, true));
  _split->addWidget(controls);
  onThemeChanged(this, [this, content] {
    const int pad = Theme::current().px(20);
    content->setContentsMargins(pad, pad, pad, pad);
    _split->setSpacing(pad);
    _controls->setSpacing(Theme::current().px(10));
    // The tiles and gaps are sized for the scale they were made at.
    if (_controlBody) rebuildControls();
    update();
  });
  rebuildControls();
}

// Tells the coroutines still waiting, which hold their own pointer to the flag, not to touch the
// editor any more.
DecorationEditor::~DecorationEditor() { *_alive = false; }

// Every way of leaving other than a finished done() counts as abandoning the edit.
void DecorationEditor::close(QVariant result) {
  if (!_finished && !_added.isEmpty()) {
    // Pictures added here and then abandoned leave nothing behind.
    auto drop = [](DecorationStore store, QStringList ids) -> QCoro::Task<void> {
      auto discarding = store.discard(ids);
      co_await discarding;
    };
    spawn(drop(_store, QStringList(_added.begin(), _added.end())), QStringLiteral("Оформление"));
    // Closing again must not discard the same pictures a second time.
    _added.clear();
  }
  Overlay::close(result);
}

void DecorationEditor::relayout() {
  if (parentWidget()) setGeometry(parentWidget()->rect());
  const auto& t = Theme::current();
  // The limit is in unscaled units: a window 1000 wide at scale 1.25 counts as 800, so the preview
  // goes above the controls.
  const bool wide = width() / t.scale() >= 860;
  _split->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  if (auto* controls = findChild<QWidget*>(QStringLiteral("decoration.controls"))) {
    if (wide) controls->setFixedWidth(t.px(330));
    else {
      // setFixedWidth sets both the minimum and the maximum, so both have to be released when the
      // columns are stacked.
      controls->setMinimumWidth(0);
      controls->setMaximumWidth(QWIDGETSIZE_MAX);
    }
  }
  refresh();
}

void DecorationEditor::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

// Builds the result from the style the editor was opened with, so parts not edited here are kept.
// Own layers replace the ready-made frame; an own effect replaces the ready-made effect, and an
// effect without pictures clears both kinds.
ProfileStyle DecorationEditor::currentStyle() const {
  if (!_effects) return _start.copyWith({.layers = _layers, .clearFrame = true});
  if (_effect.files.isEmpty()) return _start.copyWith({.clearEffect = true, .clearDecorationEffect = true});
  return _start.copyWith({.decorationEffect = _effect, .clearEffect = true});
}

void DecorationEditor::select(int index) {
  _selected = index;
  rebuildControls();
}

// Replaces the selected layer and leaves it unchanged if the result cannot be parsed. It saves no
// undo step, so callers do that beforehand, and it does not rebuild the panel, because the slider
// being dragged would be removed with it.
void DecorationEditor::changeLayer(const ProfileLayer& layer) {
  if (_selected < 0 || _selected >= int(_layers.size())) return;
  // Through the wire form, so the numbers keep their limits.
  if (auto parsed = ProfileLayer::parse(layer.toJson())) _layers[size_t(_selected)] = *parsed;
  refresh();
}

// Call it before changing the layers, since it stores them as they are now. At the depth limit the
// oldest step is dropped, and a new change makes the undone steps unreachable.
void DecorationEditor::remember() {
  _undo.push_back(_layers);
  if (int(_undo.size()) > kUndoDepth) _undo.erase(_undo.begin());
  _redo.clear();
  refresh();
}

// Moves the current layers to one stack and takes the last entry of the other, so undo and redo
// mirror each other. The saved steps hold no selection and the old index may not exist in the
// restored list, so the first layer is selected.
void DecorationEditor::history(bool redo) {
  auto& from = redo ? _redo : _undo;
  auto& to = redo ? _undo : _redo;
  if (from.empty()) return;
  to.push_back(_layers);
  _layers = from.back();
  from.pop_back();
  _selected = _layers.empty() ? -1 : 0;
  rebuildControls();
}

// A positive step moves the layer towards the front. For layers A, B, C with A selected and step
// 1, removing A leaves B, C, and inserting at 1 gives B, A, C with A still selected. A move past
// either end is refused before an undo step is saved.
void DecorationEditor::reorder(int step) {
  const int to = _selected + step;
  if (_selected < 0 || to < 0 || to >= int(_layers.size())) return;
  remember();
  const ProfileLayer l = _layers[size_t(_selected)];
  _layers.erase(_layers.begin() + _selected);
  _layers.insert(_layers.begin() + to, l);
  _selected = to;
  rebuildControls();
}

// The picture's file stays in the store, as undo may bring the layer back; done() discards it if
// it ends up unused.
void DecorationEditor::removeLayer() {
  if (_selected < 0 || _selected >= int(_layers.size())) return;
  remember();
  _layers.erase(_layers.begin() + _selected);
  _selected = _layers.empty() ? -1 : 0;
  rebuildControls();
}

void DecorationEditor::setMotion(DecorationMotion motion) {
  _effect.motion = motion;
  rebuildControls();
}

void DecorationEditor::removeEffectFile(const QString& id) {
  _effect.files.removeAll(id);
  rebuildControls();
}

// Shows a short notice over the editor. Coroutines test their own copy of the flag before calling
// this, as the call itself needs a living editor.
void DecorationEditor::message(const QString& text) {
  if (*_alive) showTransientBar(this, text);
}

// Lets the user choose files and adds them one by one. _busy keeps a second pick or done() from
// running meanwhile. The first file that fails ends the loop with a message, and the pictures
// added before it stay.
QCoro::Task<void> DecorationEditor::pick() {
  // A copy of the shared pointer, because the member goes away with the editor and could not be
  // read after a wait.
  std::shared_ptr<bool> alive = _alive;
  if (_busy) co_return;
  _busy = true;
  refresh();
  auto picking = decorationFilesPicker()(this, {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                                QStringLiteral("gif"), QStringLiteral("webp")});
  QList<WallpaperPickedFile> files;
  try {
    files = co_await picking;
  } catch (const std::exception& e) {
    if (*alive) message(errorText(e));
  }
  if (!*alive) co_return;
  // The loop works on a copy of the store, so an upload can be undone even after the editor is
  // gone.
  DecorationStore store = _store;
  try {
    for (const WallpaperPickedFile& file : files) {
      // Counted again for each file, as earlier ones have already been added: with 7 pictures and
      // 3 chosen files, one is added if the limit is 8.
      const int have = _effects ? int(_effect.files.size()) : int(_layers.size());
      if (have >= kMaxPictures) {
        message(QStringLiteral("Можно добавить до 8 изображений"));
        break;
      }
      if (file.size && *file.size > kMaxFile) throw StateError(QStringLiteral("Выбери файл до 8 МБ"));
      auto reading = file.read();
      const QByteArray bytes = co_await reading;
      const PreparedDecoration prepared = prepareDecoration(bytes);
      auto adding = store.add(prepared.bytes, prepared.mime);
      const QString id = co_await adding;
      // The editor was destroyed during the upload, and its close() could not know this id, so the
      // picture is discarded here.
      if (!*alive) {
        auto discarding = store.discard({id});
        co_await discarding;
        co_return;
      }
      _added.insert(id);
      if (_effects) {
        _effect.files << id;
      } else {
        remember();
        _layers.push_back(ProfileLayer{.file = id, .scale = 0.65});
        // The new layer is at the end of the list, in front of the others on its side, and becomes
        // the selected one.
        _selected = int(_layers.size()) - 1;
      }
      rebuildControls();
    }
  } catch (const std::exception& e) {
    if (*alive) message(errorText(e));
  }
  if (!*alive) co_return;
  _busy = false;
  rebuildControls();
}

// Discards what is not needed, hands over the result and closes. If discarding fails, the editor
// stays open with its changes and can be finished again.
QCoro::Task<void> DecorationEditor::done() {
  std::shared_ptr<bool> alive = _alive;
  if (_busy) co_return;
  _busy = true;
  refresh();
  try {
    const ProfileStyle style = currentStyle();
    const QStringList used = style.decorationFiles();
    // Only pictures added in this session are candidates: with a, b and c added and b in the
    // style, a and c are discarded. Files the profile already had are left alone, even if their
    // layers were removed.
    QStringList unused;
    for (const QString& id : _added)
      if (!used.contains(id)) unused << id;
    auto discarding = _store.discard(unused);
    co_await discarding;
    if (!*alive) co_return;
    // Set before close(), which would otherwise discard the pictures the result uses. The result
    // is also written first, since the opener reads it once the overlay has closed.
    _finished = true;
    *_result = DecorationEdit{_name->text(), style};
    close(true);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    message(errorText(e));
    _busy = false;
    refresh();
  }
}

// Brings buttons and preview in line with the state without touching the control panel, which
// makes it fit for calls during a slider drag. The undo and redo buttons and the canvas exist in
// frame mode, the preview in effect mode.
void DecorationEditor::refresh() {
  if (_undoButton) _undoButton->setEnabled(!_busy && !_undo.empty());
  if (_redoButton) _redoButton->setEnabled(!_busy && !_redo.empty());
  _doneButton->setEnabled(!_busy);
  _addButton->setEnabled(!_busy);
  _addButton->setText(_busy ? QStringLiteral("Добавляю…") : QStringLiteral("Добавить картинку или GIF"));
  if (_canvas) _canvas->update();
  if (_effects && _preview) {
    // The card is made again for each change of the effect.
    for (QObject* old : _preview->children()) old->deleteLater();
    MiniProfileCard::Options options;
    options.style = currentStyle();
    options.isMe = true;
    // The 40 is the content's padding of 20 on both sides. In unscaled units, a window 380 wide
    // gives a card of 340, one of 1000 gives 420, and one of 220 gives the minimum of 200.
    const double available = width() / Theme::current().scale() - 40;
    options.width = std::clamp(std::min(available, 420.0), 200.0, 420.0);
    auto* card = new MiniProfileCard(_user, options, _preview);
    card->setObjectName(QStringLiteral("decoration.preview"));
    _preview->setFixedSize(card->sizeHint().expandedTo(QSize(Theme::current().px(options.width), 0)));
    card->setGeometry(QRect(QPoint(0, 0), _preview->size()));
    card->show();
  }
}

// Makes the lower part of the panel anew from the current state; the name and the add button above
// it are kept, so typed text survives.
void DecorationEditor::rebuildControls() {
  if (_controlBody) {
    // The call often comes from a button inside this body, so it cannot be deleted on the spot.
    // Hiding it takes it out of the layout until then.
    _controlBody->hide();
    _controlBody->deleteLater();
  }
  auto* owner = findChild<QWidget*>(QStringLiteral("decoration.controls"));
  _controlBody = new QWidget(owner);
  _controlBody->setObjectName(QStringLiteral("decoration.body"));
  auto* col = new QVBoxLayout(_controlBody);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(Theme::current().px(8));
  _controls->addWidget(_controlBody);
  auto slider = [&](const QString& title, double from, double to, double value, std::function<QString(double)> format,
                    std::function<void(double)> changed, bool undoable) {
    auto* row = new SettingsSliderRow(title, from, to, 100, std::move(format), _controlBody);
    row->setObjectName(QStringLiteral("slider:") + title);
    // The value is limited for display only; the model keeps its own until the user moves the
    // slider. Connecting after this line keeps the initial value from coming back as a change.
    row->setValue(std::clamp(value, from, to));
    // In line with the tiles, chips and layer rows of the panel.
    row->setSide(0);
    // Saving at the press makes a whole drag one undo step; the effect's sliders have no undo.
    if (undoable) connect(row->slider(), &QSlider::sliderPressed, this, [this] { remember(); });
    connect(row, &SettingsSliderRow::moved, this, std::move(changed));
    col->addWidget(row);
  };

  if (_effects) {
    auto* tiles = new ButtonFlow(8, _controlBody);
    for (const QString& id : _effect.files) {
      auto* tile = new QWidget;
      tile->setObjectName(QStringLiteral("decoration.tile"));
      const int side = Theme::current().px(74);
      tile->setFixedSize(side, side);
      auto* picture = new DecorationPicture(id, true, tile);
      picture->setGeometry(0, 0, side, side);
      auto* remove = new IconButton(IconKind::close, QStringLiteral("Убрать картинку"), 24, 14, tile);
      remove->setObjectName(QStringLiteral("decoration.removePicture"));
      remove->setTonal(true);
      remove->move(side - remove->sizeHint().width(), 0);
      // The id is captured by value, as removing it from the list would invalidate a reference to
      // the list's element.
      connect(remove, &QAbstractButton::clicked, this, [this, id] { removeEffectFile(id); });
      tiles->add(tile);
    }
    col->addWidget(tiles);
    col->addWidget(new SectionHeading(QStringLiteral("Движение"), std::nullopt, _controlBody));
    auto* chips = new ButtonFlow(6, _controlBody);
    for (DecorationMotion m : DecorationMotion::values()) {
      auto* chip = new ProfileButton(m == _effect.motion ? ProfileButton::Kind::filled : ProfileButton::Kind::outlined,
                                     std::nullopt, m.label());
      chip->setObjectName(QStringLiteral("motion:") + m.name());
      chip->setCheckable(true);
      chip->setChecked(m == _effect.motion);
      connect(chip, &QAbstractButton::clicked, this, [this, m] { setMotion(m); });
      chips->add(chip);
    }
    col->addWidget(chips);
    col->addSpacing(Theme::current().px(18));
    slider(QStringLiteral("Скорость"), 0.25, 2, _effect.speed,
           [](double v) { return QString::number(v, 'f', 1) + QStringLiteral("×"); },
           [this](double v) { _effect.speed = v; refresh(); }, false);
    slider(QStringLiteral("Размер картинок"), 0.06, 0.4, _effect.size,
           [](double v) { return QString::number(std::lround(v * 100)) + QStringLiteral("%"); },
           [this](double v) { _effect.size = v; refresh(); }, false);
    slider(QStringLiteral("Картинок одновременно"), 1, 12, _effect.count,
           [](double v) { return QString::number(std::lround(v)); },
           [this](double v) { _effect.count = int(std::lround(v)); refresh(); }, false);
  } else {
    for (int i = 0; i < int(_layers.size()); ++i) {
      auto* row = new LayerRow(_layers[size_t(i)].file, i, _layers[size_t(i)].behind, i == _selected, _controlBody);
      row->setObjectName(QStringLiteral("layer:") + QString::number(i));
      connect(row, &QAbstractButton::clicked, this, [this, i] { select(i); });
      col->addWidget(row);
    }
    if (_selected >= 0 && _selected < int(_layers.size())) {
      const ProfileLayer l = _layers[size_t(_selected)];
      slider(QStringLiteral("Размер"), 0.1, 2.5, l.scale,
             [](double v) { return QString::number(std::lround(v * 100)) + QStringLiteral("%"); },
             [this](double v) { changeLayer(_layers[size_t(_selected)].copyWith({.scale = v})); }, true);
      slider(QStringLiteral("Поворот"), -M_PI, M_PI, l.angle,
             [](double v) { return QString::number(std::lround(qRadiansToDegrees(v))) + QStringLiteral("°"); },
             [this](double v) { changeLayer(_layers[size_t(_selected)].copyWith({.angle = v})); }, true);
      slider(QStringLiteral("Прозрачность"), 0.1, 1, l.opacity,
             [](double v) { return QString::number(std::lround(v * 100)) + QStringLiteral("%"); },
             [this](double v) { changeLayer(_layers[size_t(_selected)].copyWith({.opacity = v})); }, true);
      auto* behind = new FolderSwitchRow(IconKind::media, QStringLiteral("За аватаркой"), QString(), _controlBody);
      behind->setObjectName(QStringLiteral("decoration.behind"));
      behind->setChecked(l.behind);
      connect(behind, &QAbstractButton::clicked, this, [this](bool on) {
        remember();
        changeLayer(_layers[size_t(_selected)].copyWith({.behind = on}));
        // The layer's row shows its side as text fixed at creation, so the panel has to be made
        // again.
        rebuildControls();
      });
      col->addWidget(behind);
      auto* buttons = new ButtonFlow(6, _controlBody);
      auto add = [&](const QString& text, const char* name, bool enabled, std::function<void()> run) {
        auto* b = new ProfileButton(ProfileButton::Kind::outlined, std::nullopt, text);
        b->setObjectName(QString::fromLatin1(name));
        b->setEnabled(enabled);
        connect(b, &QAbstractButton::clicked, this, std::move(run));
        buttons->add(b);
      };
      add(QStringLiteral("По центру"), "decoration.centre", true, [this] {
        remember();
        changeLayer(_layers[size_t(_selected)].copyWith({.x = 0.0, .y = 0.0}));
      });
      // "Выше" is off for the last layer and "Ниже" for the first, matching the limits reorder
      // checks itself.
      add(QStringLiteral("Выше"), "decoration.up", _selected < int(_layers.size()) - 1, [this] { reorder(1); });
      add(QStringLiteral("Ниже"), "decoration.down", _selected > 0, [this] { reorder(-1); });
      add(QStringLiteral("Удалить слой"), "decoration.removeLayer", true, [this] { removeLayer(); });
      col->addWidget(buttons);
    }
  }
  _controlBody->show();
  refresh();
}

// Shows the editor and waits until it closes. Returns nothing when there is no client or the user
// left without finishing.
QCoro::Task<std::optional<DecorationEdit>> openDecorationEditor(QWidget* from, UserPublic user, ProfileStyle style,
                                                                bool effects, QString name) {
  Providers* providers = Providers::of(from);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  if (!client) co_return std::nullopt;
  // Shared with the editor, so done() can write to it and it can still be read here if the editor
  // has been destroyed by then.
  auto result = std::make_shared<std::optional<DecorationEdit>>();
  auto* editor = new DecorationEditor(*client, providers->media ? providers->media() : nullptr, std::move(user),
                                      std::move(style), effects, std::move(name), result);
  auto showing = showOverlay(from, editor);
  co_await showing;
  co_return std::optional<DecorationEdit>(*result);
}

}  // namespace pelk
