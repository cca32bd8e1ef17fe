/*
 * Lets the user create or change a theme and see the result at once. ThemeEditorView keeps one
 * draft: the colour, mode, opacity and wallpaper controls report to edit(), which replaces the
 * draft if it differs and calls refresh(), and refresh() pushes the draft back into the preview
 * and the controls. The name alone stays in its field until named() reads it. bind() has to come
 * first, on the first show, because it finds the Appearance, fills the draft and builds the
 * controls. Files stored during the visit are collected and later released by save() or, if the
 * page is left unsaved, by the destructor.
 */
#include "appearance/theme_editor.h"

#include <QConicalGradient>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "appearance/color_dialog.h"
#include "appearance/theme_preview.h"
#include "appearance/theme_sharing.h"
#include "appearance/wallpaper_controls.h"
#include "widgets/folder_parts.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

constexpr double kEditorMaxWidth = 640;
constexpr double kCircle = 40;
constexpr double kCircleGap = 10;
// Lowest message opacity the page can set. The sliders work in whole percent, so they start at 28.
constexpr double kMinAlpha = 0.28;

// Relative luminance, 0 for black and 1 for white: the sRGB curve is undone per channel, then the
// channels are weighted. Pure green gives 0.7152, pure red 0.2126.
double luminance(const QColor& c) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// Compares the 8-bit values, because QColor's own == also looks at the colour model and at finer
// 16-bit components. An empty optional matches nothing.
bool sameColor(const std::optional<QColor>& a, const QColor& b) { return a && a->rgba() == b.rgba(); }

// One circle of a swatch row.
class SwatchCircle : public QAbstractButton {
 public:
  // automatic shows a letter and ignores its fill; preset shows its colour; custom shows a rainbow
  // until it is given a colour, then that colour with a palette icon.
  enum class Kind { automatic, preset, custom };
  SwatchCircle(Kind kind, QWidget* parent) : QAbstractButton(parent), _kind(kind) { setCursor(Qt::PointingHandCursor); }
  void set(std::optional<QColor> fill, bool marked) {
    _fill = std::move(fill);
    _marked = marked;
    update();
  }
  bool marked() const { return _marked; }
  QSize sizeHint() const override { return {Theme::current().px(kCircle), Theme::current().px(kCircle)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor onSurface = t.scheme().onSurface;
    const double border = _marked ? t.pxf(2.5) : t.pxf(1);
    // The pen is centred on the outline, so half of it would fall outside the widget and be cut
    // off. A 2.5 px ring therefore moves the box in by 1.25 px.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    // True when the circle already carries a sign in its middle. The tick below would be drawn
    // over it, so only presets get one and the others show their choice by the thicker ring.
    bool ownMark = false;
    if (_kind == Kind::automatic) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.scheme().surfaceContainer);
      p.drawEllipse(box);
      p.setPen(_marked ? onSurface : t.colors().muted);
      p.setFont(t.font(17, QFont::Bold));
      p.drawText(box, Qt::AlignCenter, QStringLiteral("А"));
      ownMark = true;
    } else if (_kind == Kind::custom && !_fill) {
      QConicalGradient sweep(box.center(), 0);
      // Red stands at both ends so that the sweep closes without a seam. With seven entries the
      // steps are sixths: yellow at 1/6, green at 2/6.
      const QList<QColor> ring = {Qt::red, Qt::yellow, Qt::green, Qt::cyan, Qt::blue, QColor(128, 0, 128), Qt::red};
      for (int i = 0; i < ring.size(); ++i) sweep.setColorAt(double(i) / (ring.size() - 1), ring[i]);
      p.setPen(Qt::NoPen);
      p.setBrush(sweep);
      p.drawEllipse(box);
      ownMark = true;
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(_fill.value_or(Qt::transparent));
      p.drawEllipse(box);
      if (_kind == Kind::custom) {
        const double s = t.pxf(18);
        paintIcon(p, IconKind::palette, QRectF(box.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), Qt::white);
        ownMark = true;
      }
    }
    QColor edge = onSurface;
    if (!_marked) edge.setAlphaF(0.12);
    p.setPen(QPen(edge, border));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box);
    if (_marked && !ownMark) {
      const double s = t.pxf(20);
      // Keeps the tick readable on its fill: black on pure green (0.7152), white on pure red
      // (0.2126).
      const QColor tick = _fill && luminance(*_fill) > 0.5 ? Qt::black : Qt::white;
      paintIcon(p, IconKind::tick, QRectF(box.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), tick);
    }
  }

 private:
  Kind _kind;
  std::optional<QColor> _fill;
  bool _marked = false;
};

// A 36 px circle of one colour.
class ColorDot : public QAbstractButton {
 public:
  explicit ColorDot(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
  // own means the theme sets this colour itself, which gives a thick solid ring. A derived colour
  // gets a thin faint one.
  void set(QColor fill, bool own) {
    _fill = fill;
    _own = own;
    update();
  }
  QSize sizeHint() const override { return {Theme::current().px(36), Theme::current().px(36)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double border = _own ? t.pxf(2.5) : t.pxf(1);
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    QColor edge = t.scheme().onSurface;
    if (!_own) edge.setAlphaF(0.2);
    p.setPen(QPen(edge, border));
    p.setBrush(_fill);
    p.drawEllipse(box);
  }

 private:
  QColor _fill;
  bool _own = false;
};

// The label has no parent yet; the layout it is added to gives it one.
QLabel* sectionTitle(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  onThemeChanged(label, [label] {
    const Theme& t = Theme::current();
    label->setFont(t.font(14.5, 600));
    setLabelColor(label, t.scheme().primary);
    label->setContentsMargins(0, t.px(22), 0, t.px(10));
  });
  return label;
}

}  // namespace

QList<QColor> accentPresets() {
  return argbColors({0xFF3390EC, 0xFF2F7CF6, 0xFF5EB5F7, 0xFF1B9E77, 0xFF4FAE4E, 0xFF9A88F5, 0xFF8774E1, 0xFFE35D9B,
               0xFFE2574C, 0xFFF0A93B, 0xFF00A8A8, 0xFF7A8A99});
}

// Both modes offer seven colours, so switching the mode only refills the existing circles: with
// the automatic and custom ones there are nine either way. A different count in one mode would
// make ThemeSwatches delete and remake them.
QList<QColor> ownBubblePresets(bool dark) {
  if (dark) return argbColors({0xFF2B5278, 0xFF3E3470, 0xFF1F5C4A, 0xFF4A3A20, 0xFF5A2A3A, 0xFF3A3A3C, 0xFF1E4B5C});
  return argbColors({0xFFE3FEE0, 0xFFD9ECFF, 0xFFDDF7EB, 0xFFFDE7D6, 0xFFEDE3FF, 0xFFFFF5C4, 0xFFE9EBEE});
}

QList<QColor> incomingBubblePresets(bool dark) {
  if (dark) return argbColors({0xFF1E2A36, 0xFF2C2C2E, 0xFF26203A, 0xFF1B2F2A, 0xFF33261C, 0xFF2A1F2A});
  return argbColors({0xFFF1F3F6, 0xFFFFF8E1, 0xFFEAF4FF, 0xFFFDECF2, 0xFFECF8EC, 0xFFF3EDFF});
}

// Returns the user's own theme for editing, or a new theme copied from a base. A missing or
// built-in editId falls through to the copy, whose base is baseId if it is found and the day theme
// otherwise. isNew may be null.
ThemeSpec themeEditorDraft(const Appearance& look, const std::optional<QString>& editId,
                           const std::optional<QString>& baseId, bool* isNew) {
  if (editId) {
    if (std::optional<ThemeSpec> own = look.byId(*editId); own && !own->builtIn) {
      if (isNew) *isNew = false;
      return *own;
    }
  }
  std::optional<ThemeSpec> base = baseId ? look.byId(*baseId) : std::nullopt;
  if (!base) base = look.day();
  // The fields are copied one by one under a fresh id, so the base keeps its identity. A field
  // added to ThemeSpec has to be added here too, or copies will start with its default.
  ThemeSpec draft;
  draft.id = Appearance::newId();
  draft.name = base->name + (base->builtIn ? QStringLiteral(" — моя") : QStringLiteral(" (копия)"));
  draft.dark = base->dark;
  draft.accent = base->accent;
  draft.bubble = base->bubble;
  draft.bubbleIn = base->bubbleIn;
  draft.wallpaper = base->wallpaper;
  draft.look = base->look;
  draft.builtIn = false;
  if (isNew) *isNew = true;
  return draft;
}

// Moves a draft to the other mode. The accent and the look stay, a wallpaper with a file stays,
// and a gradient is swapped for its counterpart.
ThemeSpec themeInMode(const ThemeSpec& draft, bool dark) {
  if (draft.dark == dark) return draft;
  ThemeSpec out = draft;
  if (!draft.wallpaper.hasFile()) {
    const QList<QList<QColor>> from = wallpaperPresets(draft.dark);
    const QList<QList<QColor>> to = wallpaperPresets(dark);
    // Presets of the two modes are paired by position: the third of one becomes the third of the
    // other. Colours that match no preset keep index 0 and so turn into the first one. This needs
    // the target list to be at least as long as the source list.
    qsizetype index = 0;
    for (qsizetype i = 0; i < from.size(); ++i) {
      if (from[i] == draft.wallpaper.colors) {
        index = i;
        break;
      }
    }
    // Builds a fresh gradient, so of the old wallpaper's settings only the animation is passed on.
    out.wallpaper = Wallpaper::gradient(to[index], draft.wallpaper.animated);
  }
  out.dark = dark;
  // Bubble colours were picked against the other mode's background, so both return to automatic.
  out.bubble.reset();
  out.bubbleIn.reset();
  return out;
}

// changed receives the clicked colour, or nullopt for the automatic circle, which exists only when
// autoLabel is given. A click does not move the mark: the owner has to answer with setCurrent().
ThemeSwatches::ThemeSwatches(QString key, QList<QColor> presets, std::optional<QString> autoLabel,
                             std::function<void(std::optional<QColor>)> changed, QWidget* parent)
    : QWidget(parent), _key(std::move(key)), _presets(std::move(presets)), _autoLabel(std::move(autoLabel)),
      _changed(std::move(changed)) {
  setObjectName(QStringLiteral("theme.swatches:") + _key);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  rebuild();
  onThemeChanged(this, [this] {
    updateGeometry();
    place();
  });
}

void ThemeSwatches::setPresets(QList<QColor> presets) {
  if (presets == _presets) return;
  _presets = std::move(presets);
  rebuild();
}

void ThemeSwatches::setCurrent(std::optional<QColor> color) {
  _current = std::move(color);
  rebuild();
}

// The circles stand in a fixed order: automatic if there is one, the presets, then custom. The
// second half walks the list by that order and casts by it, so both halves must change together.
void ThemeSwatches::rebuild() {
  // Circles are remade only when their number changes; their fills follow the state.
  const qsizetype count = _presets.size() + 1 + (_autoLabel ? 1 : 0);
  if (_circles.size() != count) {
    qDeleteAll(_circles);
    _circles.clear();
    if (_autoLabel) {
      auto* c = new SwatchCircle(SwatchCircle::Kind::automatic, this);
      c->setObjectName(QStringLiteral("theme.swatch:") + _key + QStringLiteral(":auto"));
      c->setToolTip(*_autoLabel);
      connect(c, &QAbstractButton::clicked, this, [this] {
        if (_changed) _changed(std::nullopt);
      });
      _circles << c;
    }
    for (qsizetype i = 0; i < _presets.size(); ++i) {
      auto* c = new SwatchCircle(SwatchCircle::Kind::preset, this);
      c->setObjectName(QStringLiteral("theme.swatch:") + _key + QStringLiteral(":") + QString::number(i));
      connect(c, &QAbstractButton::clicked, this, [this, i] {
        // Looks the colour up at click time instead of capturing it, because a circle outlives a
        // change to another preset list of the same length.
        if (_changed && i < _presets.size()) _changed(_presets[i]);
      });
      _circles << c;
    }
    auto* c = new SwatchCircle(SwatchCircle::Kind::custom, this);
    c->setObjectName(QStringLiteral("theme.swatch:") + _key + QStringLiteral(":custom"));
    c->setToolTip(QStringLiteral("Свой цвет"));
    connect(c, &QAbstractButton::clicked, this, [this] {
      const QColor start = _current.value_or(_presets.isEmpty() ? QColor(Qt::white) : _presets.first());
      QPointer<ThemeSwatches> self = this;
      // The lambda captures nothing on purpose. A coroutine's parameters are copied into its
      // frame, while captures would vanish with the lambda object as soon as the click handler
      // returns. The QPointer turns null if the swatches are destroyed while the dialog is open.
      auto run = [](QPointer<ThemeSwatches> self, QColor start) -> QCoro::Task<void> {
        auto picking = pickColor(self, start);
        const std::optional<QColor> picked = co_await picking;
        if (self && picked && self->_changed) self->_changed(*picked);
      };
      spawn(run(self, start), QStringLiteral("Свой цвет"));
    });
    _circles << c;
    // Qt leaves a child hidden when it is added to a parent that is already visible, so remade
    // circles have to be shown explicitly.
    for (QAbstractButton* b : _circles) b->show();
    updateGeometry();
  }
  int at = 0;
  if (_autoLabel) static_cast<SwatchCircle*>(_circles[at++])->set(std::nullopt, !_current);
  bool preset = false;
  for (const QColor& color : std::as_const(_presets)) {
    const bool marked = sameColor(_current, color);
    preset = preset || marked;
    static_cast<SwatchCircle*>(_circles[at++])->set(color, marked);
  }
  // The custom circle takes a colour only when no preset has it. With 0xFF3390EC as the accent the
  // first preset is marked and the custom circle keeps its rainbow.
  const bool own = _current && !preset;
  static_cast<SwatchCircle*>(_circles[at])->set(own ? _current : std::nullopt, own);
  place();
}

// Uses the same row arithmetic as place(), and the two have to agree. The last circle in a row
// needs no gap after it, hence width + gap. At scale 1 a width of 330 gives 340 / 50 = 6 per row,
// so nine circles take two rows and 2 * 40 + 10 = 90 px.
int ThemeSwatches::heightForWidth(int width) const {
  const Theme& t = Theme::current();
  const int side = t.px(kCircle), gap = t.px(kCircleGap);
  const int perRow = std::max(1, (width + gap) / (side + gap));
  const int rows = int((_circles.size() + perRow - 1) / perRow);
  return rows * side + std::max(0, rows - 1) * gap;
}

QSize ThemeSwatches::sizeHint() const {
  const Theme& t = Theme::current();
  // The 32 are the column's side margins, 16 on each side, which leaves 608. At scale 1 that fits
  // twelve circles, so the accent row with its thirteen wraps once.
  const int w = t.px(kEditorMaxWidth - 32);
  return {w, heightForWidth(w)};
}

void ThemeSwatches::resizeEvent(QResizeEvent*) { place(); }

void ThemeSwatches::place() {
  const Theme& t = Theme::current();
  const int side = t.px(kCircle), gap = t.px(kCircleGap);
  const int perRow = std::max(1, (width() + gap) / (side + gap));
  for (int i = 0; i < _circles.size(); ++i) {
    // Column is the remainder and row the quotient: with six per row, the circle at index 7 lands
    // in column 1 of row 1, at (50, 50) at scale 1.
    _circles[i]->setGeometry((i % perRow) * (side + gap), (i / perRow) * (side + gap), side, side);
  }
}

// Makes only the frame: the title bar and an empty scrolling column. The contents wait for bind().
ThemeEditorView::ThemeEditorView(std::optional<QString> editId, std::optional<QString> baseId, HomeController* home,
                                 QWidget* parent)
    : QWidget(parent), _editId(std::move(editId)), _baseId(std::move(baseId)), _home(home) {
  setObjectName(QStringLiteral("theme.editor"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  // The bar's callback may outlive the controller, so it holds a pointer that turns null with it.
  QPointer<HomeController> stack = home;
  _bar = new FolderPageBar(QStringLiteral("Новая тема"), [stack] {
    if (stack) stack->pop();
  }, this);
  page->addWidget(_bar);
  FolderColumn column = makeFolderColumn(this, kEditorMaxWidth, 12, 32);
  page->addWidget(column.scroll, 1);
  _column = column.column;
  onThemeChanged(this, [this] {
    const Theme& t = Theme::current();
    _column->setContentsMargins(t.px(16), 0, t.px(16), 0);
    refresh();
  });
}

// Clearing the shared flag tells a save() or remove() that is still suspended not to touch this
// object when it resumes.
ThemeEditorView::~ThemeEditorView() {
  *_alive = false;
  if (_done || !_look) return;
  // Left without saving: the pictures stored on this visit go unless something uses them.
  for (const QString& name : std::as_const(_visitFiles)) spawn(_look->releaseFile(name), QStringLiteral("Тема"));
}

void ThemeEditorView::showEvent(QShowEvent*) { bind(); }

void ThemeEditorView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

// The draft as it would be saved or shared now. Typing does not go through edit(), so the field is
// the only up-to-date source of the name; before build() there is no field and the draft's name
// serves. A blank name becomes the default one.
ThemeSpec ThemeEditorView::named() const {
  ThemeSpec out = _draft;
  const QString name = _name ? _name->text().trimmed() : _draft.name.trimmed();
  out.name = name.isEmpty() ? QStringLiteral("Моя тема") : name;
  return out;
}

// Show events repeat, so the work is done once. The flag is set before the lookup, which means
// that a page that finds no Appearance stays empty and does not try again. The draft has to exist
// before build(), which reads it and _isNew.
void ThemeEditorView::bind() {
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _look = providers ? providers->appearance() : nullptr;
  if (!_look) return;
  _draft = themeEditorDraft(*_look, _editId, _baseId, &_isNew);
  build();
  refresh();
}

// The single way for a control to change the draft. The change is made on a copy, and an equal
// result stops here, so a control that reports back the value it was just given does not start
// another refresh.
void ThemeEditorView::edit(const std::function<void(ThemeSpec&)>& change) {
  ThemeSpec next = _draft;
  change(next);
  if (next == _draft) return;
  _draft = std::move(next);
  refresh();
}

void ThemeEditorView::build() {
  _bar->setTitle(_isNew ? QStringLiteral("Новая тема") : QStringLiteral("Тема"));
  auto* share = new IconButton(IconKind::chat, QStringLiteral("Поделиться темой"), 40, 22, _bar);
  share->setObjectName(QStringLiteral("theme.share"));
  _bar->trailing()->addWidget(share);
  auto* save = new TextLink(QStringLiteral("Сохранить"), _bar);
  save->setObjectName(QStringLiteral("theme.save"));
  _bar->trailing()->addWidget(save);
  // Shares the draft as it stands, including edits not saved yet.
  connect(share, &QAbstractButton::clicked, this, [this] { spawn(shareTheme(this, named()), QStringLiteral("Тема")); });
  connect(save, &QAbstractButton::clicked, this, [this] {
    if (!_busy) spawn(this->save(), QStringLiteral("Тема"));
  });

  QVBoxLayout* col = _column;
  _preview = new ThemePreview(_draft, 250, false, true);
  _preview->setObjectName(QStringLiteral("theme.preview"));
  col->addWidget(_preview);
  col->addWidget(settingsGap(12));
  _name = new TextField(QStringLiteral("theme.name"), QStringLiteral("Название"), IconKind::pencil);
  _name->edit()->setMaxLength(40);
  _name->edit()->setText(_draft.name);
  col->addWidget(_name);

  col->addWidget(sectionTitle(QStringLiteral("Основа")));
  _mode = new SettingsSegments({{QVariant(false), QStringLiteral("Дневная")}, {QVariant(true), QStringLiteral("Ночная")}});
  _mode->setObjectName(QStringLiteral("theme.mode"));
  connect(_mode, &SettingsSegments::chosen, this, [this](const QVariant& dark) {
    const ThemeSpec next = themeInMode(_draft, dark.toBool());
    edit([&](ThemeSpec& d) { d = next; });
  });
  col->addWidget(_mode);

  col->addWidget(sectionTitle(QStringLiteral("Цвет акцента")));
  _accent = new ThemeSwatches(QStringLiteral("accent"), accentPresets(), std::nullopt, [this](std::optional<QColor> c) {
    // There is no automatic circle in this row, since a theme must have an accent, so an empty
    // choice is ignored.
    if (c) edit([&](ThemeSpec& d) { d.accent = *c; });
  });
  col->addWidget(_accent);
  col->addWidget(sectionTitle(QStringLiteral("Свои сообщения")));
  // An empty choice is stored as it is: no colour of its own means that the bubble is derived.
  _own = new ThemeSwatches(QStringLiteral("own"), ownBubblePresets(_draft.dark), QStringLiteral("Подобрать по акценту"),
                           [this](std::optional<QColor> c) { edit([&](ThemeSpec& d) { d.bubble = c; }); });
  col->addWidget(_own);
  col->addWidget(sectionTitle(QStringLiteral("Чужие сообщения")));
  _incoming = new ThemeSwatches(QStringLiteral("incoming"), incomingBubblePresets(_draft.dark), QStringLiteral("Как обычно"),
                                [this](std::optional<QColor> c) { edit([&](ThemeSpec& d) { d.bubbleIn = c; }); });
  col->addWidget(_incoming);

  col->addWidget(sectionTitle(QStringLiteral("Прозрачность сообщений")));
  auto* hint = new SettingsNote(QStringLiteral("Меньше — пузырь стеклянный, сквозь него виден фон."), 12.5);
  col->addWidget(hint);
  // Builds one opacity row for the ThemeLook field named by a member pointer, so the same code
  // serves both kinds of message.
  const auto alphaRow = [this, col](const QString& key, const QString& label, double ThemeLook::*member) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("theme.alpha:") + key);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label, row);
    title->setTextFormat(Qt::PlainText);
    auto* slider = new QSlider(Qt::Horizontal, row);
    slider->setObjectName(QStringLiteral("theme.alphaSlider:") + key);
    slider->setRange(int(std::round(kMinAlpha * 100)), 100);
    auto* value = new QLabel(row);
    value->setTextFormat(Qt::PlainText);
    value->setObjectName(QStringLiteral("theme.alphaValue:") + key);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(title);
    line->addWidget(slider, 1);
    line->addWidget(value);
    onThemeChanged(row, [title, value] {
      const Theme& t = Theme::current();
      title->setFixedWidth(t.px(64));
      title->setFont(t.font(14));
      setLabelColor(title, t.colors().muted);
      value->setFixedWidth(t.px(40));
      value->setFont(t.font(14));
      setLabelColor(value, t.scheme().onSurface);
    });
    connect(slider, &QSlider::valueChanged, this, [this, member](int v) {
      edit([&](ThemeSpec& d) { d.look.*member = std::max(kMinAlpha, v / 100.0); });
    });
    // refresh() runs these closures to bring the rows in line with the draft. They keep plain
    // pointers to the row's widgets, so a row must not be removed while the page lives.
    _syncs << [this, slider, value, member] {
      const double a = _draft.look.*member;
      // Without the blocker, setValue() would report back through valueChanged and write the
      // rounded value into the draft: a stored 0.904 would become 0.90 just by opening the page.
      const QSignalBlocker quiet(slider);
      // Rounded, not cut: 0.29 * 100 is 28.999… in floating point and would show as 28.
      slider->setValue(int(std::round(a * 100)));
      value->setText(QString::number(int(std::round(a * 100))) + QStringLiteral("%"));
    };
    col->addWidget(row);
  };
  alphaRow(QStringLiteral("out"), QStringLiteral("Свои"), &ThemeLook::outAlpha);
  alphaRow(QStringLiteral("in"), QStringLiteral("Чужие"), &ThemeLook::inAlpha);

  using Role = std::optional<QColor> ThemeLook::*;
  using Fallback = QColor PelkColors::*;
  // One row for a colour that the theme may set or leave to be derived. role names the optional
  // override in ThemeLook, fallback the matching field among the derived colours.
  const auto colorRow = [this, col](const QString& key, const QString& label, Role role, Fallback fallback) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("theme.color:") + key);
    auto* line = new QHBoxLayout(row);
    auto* title = new QLabel(label, row);
    title->setTextFormat(Qt::PlainText);
    auto* reset = new TextLink(QStringLiteral("Как обычно"), row);
    reset->setObjectName(QStringLiteral("theme.colorReset:") + key);
    auto* dot = new ColorDot(row);
    dot->setObjectName(QStringLiteral("theme.colorDot:") + key);
    line->addWidget(title, 1);
    line->addWidget(reset);
    line->addWidget(dot);
    onThemeChanged(row, [row, line, title, dot] {
      const Theme& t = Theme::current();
      line->setContentsMargins(0, t.px(6), 0, t.px(6));
      title->setFont(t.font(15));
      setLabelColor(title, t.scheme().onSurface);
      dot->setFixedSize(t.px(36), t.px(36));
      row->updateGeometry();
    });
    connect(reset, &QAbstractButton::clicked, this, [this, role] { edit([&](ThemeSpec& d) { d.look.*role = std::nullopt; }); });
    // Derives the fallback from the current draft on each call, so a row without its own colour
    // follows later changes to the accent or the mode.
    const auto shown = [this, role, fallback] {
      return (_draft.look.*role).value_or(themeDataOf(_draft).colors.*fallback);
    };
    connect(dot, &QAbstractButton::clicked, this, [this, role, shown] {
      QPointer<ThemeEditorView> self = this;
      auto run = [](QPointer<ThemeEditorView> self, QColor start, Role role) -> QCoro::Task<void> {
        auto picking = pickColor(self, start);
        const std::optional<QColor> picked = co_await picking;
        // Applied to the draft as it is when the dialog closes, and to this one role, so nothing
        // else in the draft is rolled back to what it was when the dialog opened.
        if (self && picked) self->edit([&](ThemeSpec& d) { d.look.*role = *picked; });
      };
      spawn(run(self, shown(), role), QStringLiteral("Свой цвет"));
    });
    _syncs << [this, reset, dot, role, shown] {
      const bool own = (_draft.look.*role).has_value();
      reset->setVisible(own);
      dot->set(shown(), own);
    };
    col->addWidget(row);
  };
  col->addWidget(sectionTitle(QStringLiteral("Цвет времени")));
  colorRow(QStringLiteral("timeOut"), QStringLiteral("У своих"), &ThemeLook::timeOut, &PelkColors::timeOut);
  colorRow(QStringLiteral("timeIn"), QStringLiteral("У чужих"), &ThemeLook::timeIn, &PelkColors::timeIn);
  col->addWidget(sectionTitle(QStringLiteral("Панели, ссылки, галочки")));
  colorRow(QStringLiteral("panel"), QStringLiteral("Шапки и список"), &ThemeLook::panel, &PelkColors::panel);
  colorRow(QStringLiteral("link"), QStringLiteral("Ссылки"), &ThemeLook::link, &PelkColors::link);
  colorRow(QStringLiteral("checks"), QStringLiteral("Галочки"), &ThemeLook::checks, &PelkColors::checks);
  col->addWidget(sectionTitle(QStringLiteral("Текст и значки")));
  colorRow(QStringLiteral("textOut"), QStringLiteral("Текст своих"), &ThemeLook::textOut, &PelkColors::textOut);
  colorRow(QStringLiteral("textIn"), QStringLiteral("Текст чужих"), &ThemeLook::textIn, &PelkColors::textIn);
  colorRow(QStringLiteral("online"), QStringLiteral("В сети"), &ThemeLook::online, &PelkColors::online);
  colorRow(QStringLiteral("unread"), QStringLiteral("Непрочитанные"), &ThemeLook::unread, &PelkColors::unread);
  colorRow(QStringLiteral("muted"), QStringLiteral("Приглушённый текст"), &ThemeLook::muted, &PelkColors::muted);
  colorRow(QStringLiteral("divider"), QStringLiteral("Линии"), &ThemeLook::divider, &PelkColors::divider);

  col->addWidget(sectionTitle(QStringLiteral("Фон")));
  // Left empty here: refresh() fills this box, and refills it when the mode changes.
  auto* wallpaperHost = new QWidget;
  _wallpaperBox = new QVBoxLayout(wallpaperHost);
  _wallpaperBox->setContentsMargins(0, 0, 0, 0);
  col->addWidget(wallpaperHost);

  // A new draft has not been saved, so there is nothing to delete.
  if (!_isNew) {
    col->addWidget(settingsGap(24));
    auto* remove = new FolderDangerButton(QStringLiteral("Удалить тему"), IconKind::trash);
    remove->setObjectName(QStringLiteral("theme.delete"));
    connect(remove, &QAbstractButton::clicked, this, [this] {
      if (!_busy) spawn(this->remove(), QStringLiteral("Тема"));
    });
    col->addWidget(remove, 0, Qt::AlignLeft);
  }
  col->addStretch(1);
}

// Writes the draft into the preview and the controls; the name field is left alone so that typed
// text survives. A theme change can call this before build() has run, hence the check.
void ThemeEditorView::refresh() {
  if (!_preview) return;
  _preview->setTheme(_draft);
  _mode->setCurrent(QVariant(_draft.dark));
  _accent->setCurrent(_draft.accent);
  _own->setPresets(ownBubblePresets(_draft.dark));
  _own->setCurrent(_draft.bubble);
  _incoming->setPresets(incomingBubblePresets(_draft.dark));
  _incoming->setCurrent(_draft.bubbleIn);
  for (const auto& sync : std::as_const(_syncs)) sync();
  // The controls take the presets and dimming of one mode: a new mode makes new controls.
  if (!_wallpaper || _wallpaperDark != _draft.dark) {
    clearSettingsLayout(_wallpaperBox);
    WallpaperControls::Input in;
    in.wallpaper = _draft.wallpaper;
    in.presets = wallpaperPresets(_draft.dark);
    in.dark = _draft.dark;
    QPointer<ThemeEditorView> self = this;
    // The controls receive callbacks with a guarded pointer, so a late call after the page is gone
    // does nothing.
    in.changed = [self](const Wallpaper& w) {
      if (self) self->edit([&](ThemeSpec& d) { d.wallpaper = w; });
    };
    in.stored = [self](const QString& name) {
      // Remembers files stored on this visit, including ones the user later replaces. They are
      // sorted out when the page is saved or left.
      if (self) self->_visitFiles.insert(name);
    };
    _wallpaper = new WallpaperControls(std::move(in));
    _wallpaper->setObjectName(QStringLiteral("theme.wallpaper"));
    if (Providers* providers = Providers::of(this)) _wallpaper->setStore(providers->wallpapers());
    _wallpaperDark = _draft.dark;
    _wallpaperBox->addWidget(_wallpaper);
  } else if (_wallpaper->wallpaper() != _draft.wallpaper) {
    // Skipped while the controls already hold the draft's wallpaper, so a refresh after, say, a
    // new accent leaves them undisturbed.
    _wallpaper->setWallpaper(_draft.wallpaper);
  }
}

// Saves the theme, selects it, then cleans up and closes the page. The page may be destroyed while
// the save is pending, so what is needed afterwards is copied into locals first, and members are
// touched later only once *alive has been checked.
QCoro::Task<void> ThemeEditorView::save() {
  if (!_look || _busy) co_return;
  _busy = true;
  auto alive = _alive;
  QPointer<Appearance> look = _look;
  const ThemeSpec theme = named();
  const QSet<QString> visit = _visitFiles;
  // From here the files of this visit are this save's to release, not the page's.
  _done = true;
  auto saving = look->saveTheme(theme);
  co_await saving;
  if (!look) co_return;
  // Choosing comes after the save has finished and does not depend on the page still being open.
  look->choose(theme);
  Providers* providers = *alive ? Providers::of(this) : nullptr;
  // The app's mode is moved to that of the saved theme, except when it follows the system: that
  // setting is left as it is.
  if (PelkClient* client = providers ? providers->pelkClient() : nullptr; client && client->themeMode() != ThemeMode::system)
    client->setThemeMode(theme.dark ? ThemeMode::dark : ThemeMode::light);
  for (const QString& name : visit) {
    // Keeps the picture the theme uses and releases the rest. If the user tried picture A and then
    // settled on B, only A is released.
    if (theme.wallpaper.file == name) continue;
    spawn(look->releaseFile(name), QStringLiteral("Тема"));
  }
  // From here on only the page itself is concerned, so a page that is already gone ends the work
  // here.
  if (!*alive) co_return;
  _busy = false;
  if (_home) _home->pop();
}

// Deletes the theme after a confirmation. The id is copied before the first wait, and the name in
// the question is the draft's, not what is being typed in the field.
QCoro::Task<void> ThemeEditorView::remove() {
  if (!_look || _busy) co_return;
  auto alive = _alive;
  const QString id = _draft.id;
  ConfirmButtons buttons;
  buttons.yes = QStringLiteral("Удалить");
  buttons.no = QStringLiteral("Оставить");
  buttons.destructive = true;
  auto asking = askConfirmation(this, QStringLiteral("Удалить тему «") + _draft.name + QStringLiteral("»?"),
                                QStringLiteral("Если она сейчас выбрана, вернётся готовая тема."), buttons);
  const bool yes = co_await asking;
  // The order matters: *alive is tested first because _look is a member and must not be read once
  // the page is destroyed.
  if (!*alive || !yes || !_look) co_return;
  // Set only after a yes, so declining leaves the page open and usable, with its visit files still
  // tracked.
  _busy = true;
  _done = true;
  QPointer<Appearance> look = _look;
  auto deleting = look->deleteTheme(id);
  co_await deleting;
  if (!*alive) co_return;
  _busy = false;
  if (_home) _home->pop();
}

}  // namespace pelk
