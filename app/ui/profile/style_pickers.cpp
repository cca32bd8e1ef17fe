/*
 * Builds the pickers for a profile's background, name colour, avatar frame and effect. Each one
 * fills a flow of buttons from a table, marks the entry equal to the value passed to its
 * constructor, and reports a click through the `changed` callback. The click handlers do not move
 * the selection themselves, so a new choice shows once the owner builds the picker again with the
 * new value. Colours travel as lists of 0xRRGGBB, where an empty list means no colour; frames and
 * effects travel as optional ids, where nothing means none. Own colours come from a colour dialog
 * awaited in a coroutine that the picker may not outlive.
 */
#include "profile/style_pickers.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "spawn.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/color_dialog.h"
#include "profile/decorations.h"
#include "profile/profile_parts.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/avatar_frames.h"
#include "widgets/icons.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

// The name is UTF-8 and becomes the tooltip. The colours are 0xRRGGBB in gradient order, and the
// whole list is what gets compared with the current value and reported on a click.
struct Preset {
  const char* name;
  std::vector<quint32> colors;
};

const std::vector<Preset>& backgrounds() {
  static const std::vector<Preset> list = {
      {"Ночь", {0x2B3A55, 0x0E1621}},   {"Закат", {0xF0A93B, 0xE35D9B}}, {"Океан", {0x1FA2FF, 0x0B5FA5}},
      {"Лес", {0x3E8E41, 0x12391B}},    {"Сирень", {0x8E7CF0, 0x3E2C8F}}, {"Роза", {0xF78CA2, 0xB23A6E}},
      {"Песок", {0xE9C46A, 0xB5763E}},  {"Мята", {0x3DDC97, 0x15877A}},  {"Вишня", {0xD7263D, 0x5C0A1C}},
      {"Графит", {0x55555A, 0x1C1C1E}}};
  return list;
}

// Single colours come first, then gradients of two or three. Presets with an empty name are
// labelled by their colour code in NamePicker.
const std::vector<Preset>& nameColours() {
  static const std::vector<Preset> list = {
      {"", {0xE17076}}, {"", {0xF5A15E}}, {"", {0xE6B94F}}, {"", {0x6DBF5C}}, {"", {0x26A69A}}, {"", {0x4DB7C8}},
      {"", {0x5CA3DE}}, {"", {0x7E57C2}}, {"", {0xA695E7}}, {"", {0xE575A6}}, {"", {0xEF5350}}, {"", {0xFF7043}},
      {"Закат", {0xFF8A00, 0xE52E71}}, {"Океан", {0x00C6FF, 0x0072FF}}, {"Аврора", {0x7F7FD5, 0x86A8E7, 0x5FD3C6}},
      {"Огонь", {0xF83600, 0xF9A825}}, {"Лес", {0x56AB2F, 0x2E9E8F}},  {"Неон", {0xFC466B, 0x3F5EFB}}};
  return list;
}

// rgb() returns 0xAARRGGBB with the alpha opaque; the mask drops it. 0xFF5CA3DE becomes 0x5CA3DE,
// the form the presets use, so a colour picked by hand can compare equal to one of them.
quint32 rgbOf(const QColor& c) { return quint32(c.rgb()) & 0xFFFFFFu; }

// What an own-colour swatch shows until own colours are set.
const std::vector<quint32> kRainbow = {0xF44336, 0xFFEB3B, 0x4CAF50, 0x00BCD4, 0x2196F3, 0x9C27B0};

// A shared clock for the tiles of a picker, repainting them while motion is allowed.
std::shared_ptr<DecorationClock> tileClock(QWidget* picker, qint64 periodMs) {
  // The tiles' preview closures hold the returned pointer, so the clock lives as long as they do.
  auto clock = std::make_shared<DecorationClock>(periodMs);
  QPointer<QWidget> self = picker;
  // Whether to animate is decided once, when the picker is built. A stopped clock makes the
  // previews use a fixed phase instead of its value.
  clock->setRunning(Appearance::motionOf(picker) && !Motion::reduced(), [self] {
    if (!self) return;
    // The tiles are looked up on each tick, so those added after the clock was started are
    // repainted too.
    for (QAbstractButton* tile : self->findChildren<QAbstractButton*>()) tile->update();
  });
  return clock;
}

// Compares whole lists, order included: the colours of a preset in reverse count as own colours.
bool matches(const std::vector<Preset>& presets, const std::vector<quint32>& colors) {
  for (const Preset& p : presets)
    if (p.colors == colors) return true;
  return false;
}

// A tile of a picker: a preview, a label, a border in the primary colour when selected.
class PickerTile : public QAbstractButton {
 public:
  PickerTile(double width, double previewHeight, QString label, bool selected, std::function<void(QPainter&, QRectF)> preview,
             QWidget* parent)
      : QAbstractButton(parent),
        _width(width),
        _previewHeight(previewHeight),
        _selected(selected),
        _preview(std::move(preview)) {
    setText(label);
    setCursor(Qt::PointingHandCursor);
    // The size hint depends on the theme's scale, so the layout has to ask for it again.
    onThemeChanged(this, [this] { updateGeometry(); });
  }
  bool selected() const { return _selected; }
  QSize sizeHint() const override {
    const auto& t = Theme::current();
    // The extra 36 hold 7 above the preview (1 inset, 6 padding), a gap of 4, the label's 22 and 3
    // below. A preview of 72 gives a tile 108 high.
    return {t.px(_width), t.px(_previewHeight + 36)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is 2 wide and centred on the outline; insetting by half of that keeps the border
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(t.pxf(1), t.pxf(1), -t.pxf(1), -t.pxf(1));
    // An unselected tile gets a transparent pen of the same width, so the filled area and the
    // preview do not shift with the selection.
    p.setPen(QPen(_selected ? t.scheme().primary : QColor(Qt::transparent), t.pxf(2)));
    p.setBrush(tone::withAlpha(t.scheme().surfaceContainer, underMouse() ? 0.6 : 0.45));
    p.drawRoundedRect(box, t.pxf(14), t.pxf(14));
    const QRectF preview(box.left() + t.pxf(6), box.top() + t.pxf(6), box.width() - t.pxf(12), t.pxf(_previewHeight));
    // The preview paints with the tile's own painter. Pen and font are set again below, but a clip
    // or transform that it leaves behind would affect the label, so it has to restore those
    // itself.
    _preview(p, preview);
    p.setPen(_selected ? t.scheme().primary : t.scheme().onSurface);
    p.setFont(t.font(12, _selected ? QFont::DemiBold : QFont::Normal));
    const QRectF label(box.left() + t.pxf(4), preview.bottom() + t.pxf(4), box.width() - t.pxf(8), t.pxf(22));
    p.drawText(label, Qt::AlignCenter, QFontMetrics(p.font()).elidedText(text(), Qt::ElideRight, int(label.width())));
  }

 private:
  double _width, _previewHeight;
  bool _selected;
  std::function<void(QPainter&, QRectF)> _preview;
};

ButtonFlow* flowIn(QWidget* owner, QVBoxLayout* col, double gap) {
  auto* flow = new ButtonFlow(gap, owner);
  col->addWidget(flow);
  return flow;
}

}  // namespace

StyleSwatch::StyleSwatch(std::vector<quint32> colors, bool selected, const QString& tooltip, QString letter, QWidget* parent)
    : QAbstractButton(parent), _colors(std::move(colors)), _selected(selected), _letter(std::move(letter)) {
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  setCursor(Qt::PointingHandCursor);
  onThemeChanged(this, [this] { updateGeometry(); });
}

QSize StyleSwatch::sizeHint() const {
  const int side = Theme::current().px(42);
  return {side, side};
}

void StyleSwatch::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double border = _selected ? t.pxf(2.5) : 1;
  // The stroke's outer edge ends half a pixel inside the widget for either width. At scale 1 a
  // selected swatch is inset by 1.75, with 1.25 of that taken by half the border; an unselected
  // one is inset by 1.
  const QRectF circle = QRectF(rect()).adjusted(border / 2 + 0.5, border / 2 + 0.5, -border / 2 - 0.5, -border / 2 - 0.5);
  QBrush fill;
  // `first` is the colour the tick's contrast is judged by; the branches below set it along with
  // the fill.
  QColor first = t.scheme().onSurface;
  if (!_letter.isEmpty()) {
    fill = t.scheme().surfaceContainer;
  } else if (_colors.size() == 1) {
    fill = profileColor(_colors[0]);
    first = profileColor(_colors[0]);
  } else if (_colors.empty()) {
    // No colour: the theme's container colour, read when painted so it follows the theme.
    fill = t.scheme().surfaceContainer;
    first = t.scheme().surfaceContainer;
  } else {
    QLinearGradient g(circle.topLeft(), circle.bottomRight());
    // The stops are spread evenly: three colours land at 0, 0.5 and 1. A single colour is handled
    // above, since it would divide by zero here.
    for (size_t i = 0; i < _colors.size(); ++i) g.setColorAt(double(i) / double(_colors.size() - 1), profileColor(_colors[i]));
    fill = g;
    first = profileColor(_colors[0]);
  }
  p.setBrush(fill);
  p.setPen(QPen(_selected ? t.scheme().onSurface : tone::withAlpha(t.scheme().onSurface, 0.18), border));
  p.drawEllipse(circle);
  // One mark at most is drawn: a letter wins over an icon, and an icon over the tick. A swatch
  // with a letter therefore shows its selection by the border alone.
  if (!_letter.isEmpty()) {
    p.setPen(t.scheme().onSurface);
    p.setFont(t.font(17, QFont::DemiBold));
    p.drawText(circle, Qt::AlignCenter, _letter);
  } else if (_icon && (_iconAlways || !_selected)) {
    const double s = t.pxf(18);
    paintIcon(p, *_icon, QRectF(circle.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), _iconColor);
  } else if (_selected) {
    // A light first colour gets a black tick and a darker one a white tick.
    const QColor mark = tone::luminance(first) > 0.55 ? QColor(Qt::black) : QColor(Qt::white);
    const double s = t.pxf(20);
    paintIcon(p, IconKind::tick, QRectF(circle.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), mark);
  }
}

// With `whenSelected` false the icon gives way to the tick once the swatch is selected; with true
// it stays, and the border alone shows the selection.
void StyleSwatch::setIcon(IconKind icon, const QColor& color, bool whenSelected) {
  _icon = icon;
  _iconColor = color;
  _iconAlways = whenSelected;
  update();
}

BackgroundPicker::BackgroundPicker(const std::vector<quint32>& colors, std::function<void(std::vector<quint32>)> changed,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("style.background"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  ButtonFlow* flow = flowIn(this, col, 10);
  // Captures by reference, which is fine because it is called only while the constructor runs. The
  // click handlers below outlive it and take copies.
  auto add = [&](std::vector<quint32> value, bool selected, const QString& tip, const QString& letter = {}) {
    auto* s = new StyleSwatch(value, selected, tip, letter);
    s->setObjectName(QStringLiteral("swatch:") + tip);
    flow->add(s);
    return s;
  };
  auto* none = add({}, colors.empty(), QStringLiteral("Без цвета"));
  none->setIcon(IconKind::block, Theme::current().scheme().onSurface, false);
  connect(none, &QAbstractButton::clicked, this, [changed] { changed({}); });
  for (const Preset& preset : backgrounds()) {
    auto* s = add(preset.colors, preset.colors == colors, QString::fromUtf8(preset.name));
    connect(s, &QAbstractButton::clicked, this, [changed, c = preset.colors] { changed(c); });
  }
  // Colours that match no preset count as own ones: this swatch then shows them and is selected.
  // Otherwise it shows the rainbow.
  const bool own = !colors.empty() && !matches(backgrounds(), colors);
  auto* custom = add(own ? colors : kRainbow, own, QStringLiteral("Свои цвета: сверху и снизу"));
  custom->setIcon(IconKind::palette, Qt::white, true);
  QPointer<QWidget> self = this;
  connect(custom, &QAbstractButton::clicked, this, [self, colors, changed] {
    // The coroutine takes its data as parameters, not captures: the closure is destroyed when the
    // click handler returns, while the parameters are copied into the coroutine's frame and
    // survive the dialogs.
    auto ask = [](QPointer<QWidget> self, std::vector<quint32> colors, std::function<void(std::vector<quint32>)> changed)
        -> QCoro::Task<void> {
      const QColor startTop = colors.empty() ? profileColor(0x5CA3DE) : profileColor(colors[0]);
      auto askingTop = pickColor(self, startTop);
      const auto top = co_await askingTop;
      // Leaving either dialog ends here or below before `changed` is called, so a top colour
      // without a bottom one is not reported. The same happens if the picker was destroyed while a
      // dialog was open.
      if (!top || !self) co_return;
      // With no second colour set, the bottom dialog starts from a darker shade of the top colour
      // just chosen.
      const QColor startBottom = colors.size() >= 2 ? profileColor(colors[1]) : tone::mix(*top, Qt::black, 0.4);
      auto askingBottom = pickColor(self, startBottom);
      const auto bottom = co_await askingBottom;
      if (!bottom || !self) co_return;
      changed({rgbOf(*top), rgbOf(*bottom)});
    };
    spawn(ask(self, colors, changed), QStringLiteral("Оформление"));
  });
}

NamePicker::NamePicker(const QString& name, const std::vector<quint32>& colors,
                       std::function<void(std::vector<quint32>)> changed, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("style.name"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(Theme::current().px(10));
  auto* preview = new QWidget(this);
  preview->setObjectName(QStringLiteral("style.namePreview"));
  col->addWidget(preview);
  onThemeChanged(preview, [preview] {
    const auto& t = Theme::current();
    // The height follows the font: one line of the name plus 12 logical pixels above and below.
    preview->setFixedHeight(QFontMetrics(t.font(19, QFont::DemiBold)).height() + 2 * t.px(12));
  });
  // Paints the preview from an event filter, so a plain QWidget is enough. It works on its own
  // copies of the name and colours.
  struct Painter : QObject {
    QString name;
    std::vector<quint32> colors;
    bool eventFilter(QObject* o, QEvent* e) override {
      // Returning false lets other events through to the widget; the true after painting keeps its
      // own paint handler from running.
      if (e->type() != QEvent::Paint) return false;
      auto* w = static_cast<QWidget*>(o);
      const auto& t = Theme::current();
      QPainter p(w);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(tone::withAlpha(t.scheme().surfaceContainer, 0.45));
      p.drawRoundedRect(QRectF(w->rect()), t.pxf(12), t.pxf(12));
      p.setFont(t.font(19, QFont::DemiBold));
      const double pad = t.pxf(12);
      paintStyledName(p, QRectF(w->rect()).adjusted(pad, 0, -pad, 0), name, colors, t.scheme().surfaceContainer,
                      t.scheme().onSurface, Qt::AlignLeft);
      return true;
    }
  };
  auto* painter = new Painter;
  // The preview owns the filter, so both go together.
  painter->setParent(preview);
  painter->name = name;
  painter->colors = colors;
  preview->installEventFilter(painter);

  ButtonFlow* flow = flowIn(this, col, 10);
  auto* plain = new StyleSwatch({}, colors.empty(), QStringLiteral("Как обычно"), QStringLiteral("А"));
  plain->setObjectName(QStringLiteral("swatch:Как обычно"));
  flow->add(plain);
  connect(plain, &QAbstractButton::clicked, this, [changed] { changed({}); });
  for (const Preset& preset : nameColours()) {
    // A preset without a name is labelled with its colour code, in the form #RRGGBB. The object
    // name below is built from the same text.
    const QString tip = *preset.name ? QString::fromUtf8(preset.name) : QColor(profileColor(preset.colors[0])).name().toUpper();
    auto* s = new StyleSwatch(preset.colors, preset.colors == colors, tip);
    s->setObjectName(QStringLiteral("swatch:") + tip);
    flow->add(s);
    connect(s, &QAbstractButton::clicked, this, [changed, c = preset.colors] { changed(c); });
  }
  const bool own = !colors.empty() && !matches(nameColours(), colors);
  auto* custom = new StyleSwatch(own ? colors : kRainbow, own, QStringLiteral("Свой цвет"));
  custom->setIcon(IconKind::palette, Qt::white, true);
  custom->setObjectName(QStringLiteral("swatch:Свой цвет"));
  flow->add(custom);
  QPointer<QWidget> self = this;
  // One dialog and one colour: confirming it replaces even an own gradient with a single colour.
  // The dialog starts from the first of the current colours, and leaving it changes nothing.
  connect(custom, &QAbstractButton::clicked, this, [self, colors, changed] {
    auto ask = [](QPointer<QWidget> self, QColor start, std::function<void(std::vector<quint32>)> changed) -> QCoro::Task<void> {
      auto asking = pickColor(self, start);
      const auto chosen = co_await asking;
      if (chosen && self) changed({rgbOf(*chosen)});
    };
    spawn(ask(self, colors.empty() ? profileColor(0x5CA3DE) : profileColor(colors[0]), changed), QStringLiteral("Оформление"));
  });
}

FramePicker::FramePicker(const UserPublic& user, const ProfileStyle& style,
                         std::function<void(std::optional<QString>)> changed, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("style.frames"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  ButtonFlow* flow = flowIn(this, col, 8);
  // A style with layers of its own selects none of these tiles, not even the one for no frame.
  const bool custom = !style.layers.empty();
  std::vector<std::pair<std::optional<QString>, QString>> entries = {{std::nullopt, QStringLiteral("Без рамки")}};
  for (const auto& f : avatarFrameTable()) entries.push_back({QString::fromLatin1(f.id), QString::fromUtf8(f.label)});
  const AvatarSpec spec(AvatarKind::user, user.id, user.displayName, user.avatar, false);
  const std::shared_ptr<DecorationClock> clock = tileClock(this, 6000);
  // A picture may become ready after the tiles were first drawn; repainting makes them ask for it
  // again.
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, [this] {
    for (QAbstractButton* tile : findChildren<QAbstractButton*>()) tile->update();
  });
  for (const auto& [id, label] : entries) {
    // Comparing optionals also covers the first entry: with no frame set, both sides are empty and
    // its tile is selected.
    const bool selected = !custom && style.frame == id;
    ProfileStyle worn;
    // The preview style takes over only the colours and this tile's frame, so the rest of the
    // user's style does not show on the tiles.
    worn.colors = style.colors;
    worn.frame = id;
    auto* tile = new PickerTile(88, 72, label, selected, [this, spec, worn, clock](QPainter& p, QRectF box) {
      const auto& t = Theme::current();
      // In a preview 72 high, an avatar of 44 with 4 below it leaves 24 above. The crown needs
      // 0.42 × 44, about 18.5, so it fits.
      const double side = t.pxf(44);
      // The crown reaches 0.42 of the avatar above it: the avatar sits low enough to show it.
      const QRectF a(box.center().x() - side / 2, box.bottom() - side - t.pxf(4), side, side);
      const bool rounded = Appearance::roundedAvatarsOf(this);
      QImage picture;
      if (spec.picture && !spec.picture->isEmpty()) {
        Providers* providers = Providers::of(this);
        MediaService* media = providers && providers->media ? providers->media() : nullptr;
        const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        // The picture is requested in device pixels: 44 at ratio 1.5 asks for 66, rounded up so
        // that it is not stretched.
        picture = AvatarPictures::instance().image(media, *spec.picture, int(std::ceil(side * dpr)));
      }
      // The person's avatar wearing this tile's frame alone, in the style's frame colour.
      AvatarDraw draw;
      draw.rounded = rounded;
      draw.ring = t.scheme().surface;
      draw.picture = picture;
      // With motion off every frame is drawn at the same fixed phase.
      draw.framePhase = clock->running() ? clock->value() : 0.2;
      AvatarPainter::paint(p, a, spec, worn, draw);
    }, this);
    tile->setObjectName(QStringLiteral("frame:") + id.value_or(QStringLiteral("none")));
    flow->add(tile);
    connect(tile, &QAbstractButton::clicked, this, [changed, id] { changed(id); });
  }
}

EffectPicker::EffectPicker(const std::optional<QString>& effect, bool custom,
                           std::function<void(std::optional<QString>)> changed, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("style.effects"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  ButtonFlow* flow = flowIn(this, col, 8);
  std::vector<std::pair<std::optional<QString>, QString>> entries = {{std::nullopt, QStringLiteral("Без эффекта")}};
  const std::shared_ptr<DecorationClock> clock = tileClock(this, 10000);
  for (const auto& e : profileEffectTable()) entries.push_back({QString::fromLatin1(e.id), QString::fromUtf8(e.label)});
  for (const auto& [id, label] : entries) {
    // `custom` has the role that layers have in FramePicker: while it is true no tile is selected,
    // the first one included.
    const bool selected = !custom && effect == id;
    auto* tile = new PickerTile(104, 64, label, selected, [id, clock](QPainter& p, QRectF box) {
      const auto& t = Theme::current();
      QPainterPath clip;
      clip.addRoundedRect(box, t.pxf(12), t.pxf(12));
      // The rounded clip keeps the gradient and the particles inside the preview. It is undone by
      // the last restore(), as the tile draws its label with the same painter afterwards.
      p.save();
      p.setClipPath(clip);
      QLinearGradient g(box.topLeft(), box.bottomLeft());
      g.setColorAt(0, profileColor(0x2B3A55));
      g.setColorAt(1, profileColor(0x0E1621));
      p.fillRect(box, g);
      if (const auto fx = profileEffectById(id)) {
        // The particles are laid out in logical pixels.
        const double scale = t.scale();
        // The painter is scaled up and the box divided by the same factor. At scale 1.5 a preview
        // 135 pixels wide is passed on as 90 and drawn across the full 135.
        p.save();
        p.translate(box.topLeft());
        p.scale(scale, scale);
        paintProfileEffect(p, QRectF(QPointF(0, 0), box.size() / scale), *fx, clock->running() ? clock->value() : 0.35, 0.45);
        p.restore();
      } else {
        // Reached when no effect is found for the id, as with the first entry, which has none.
        const double s = t.pxf(24);
        paintIcon(p, IconKind::block, QRectF(box.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), tone::withAlpha(Qt::white, 0.54));
      }
      p.restore();
    }, this);
    tile->setObjectName(QStringLiteral("effect:") + id.value_or(QStringLiteral("none")));
    flow->add(tile);
    // The first tile reports an empty optional, which stands for no effect.
    connect(tile, &QAbstractButton::clicked, this, [changed, id] { changed(id); });
  }
}

}  // namespace pelk
