/*
 * Shows the appearance page of the settings and keeps its controls in step with the look model and
 * the client's theme mode. The constructor adds just the header; the first show event runs bind(),
 * which finds the models, builds the rows and then connects the change signals. User input goes
 * one way, from a control to a setter of the model, and the model's change signal comes back
 * through sync(), which writes the stored state into the controls. The theme cards, the icon
 * previews and the font tiles draw themselves, and their checked state is likewise set from the
 * model. A window resize also ends in sync(), because some rows depend on the window's width.
 */
#include "appearance/appearance_section.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/app_icon.h"
#include "appearance/chat_fonts.h"
#include "appearance/theme_preview.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace pelk {

namespace {

// Metrics of the section, in logical pixels.
constexpr double kWideFrom = 820;
// Serves twice: as the height of the scrolling row of cards, before its scroll bar is added, and
// as the height given to the large preview under it.
constexpr double kStripHeight = 150;
constexpr double kSectionCardWidth = 96;
constexpr double kCardPreview = 104;
constexpr double kCardRadius = 15;
// The frame is taller than the preview by this border above and below: 104 + 2 * 2.5 = 109.
constexpr double kCardBorder = 2.5;
// Equals the frame height of a theme card, 104 + 2 * 2.5, so the tile and the cards end on the
// same line and their names line up. Change it together with kCardPreview or kCardBorder.
constexpr double kNewTile = 109;
constexpr double kIconPreview = 40;
constexpr double kFontTile = 86;
constexpr double kHintSize = 12.5;

// Rounds instead of cutting off, since a factor such as 1.15 times 100 comes out slightly below
// 115 in binary and would otherwise read as 114%.
QString percent(double v) { return QString::number(std::lround(v * 100)) + QLatin1Char('%'); }

// A theme's card: its compact preview in a rounded frame (primary border and a check badge
// when chosen; a pencil for a user theme) and its name under it. A context press edits.
class ThemeCard : public QAbstractButton {
 public:
  // `chosen` is fixed for the card's life; when the choice changes, syncThemes() replaces the
  // cards instead of updating them.
  ThemeCard(const ThemeSpec& spec, bool chosen, bool editable, QWidget* parent)
      : QAbstractButton(parent), _chosen(chosen) {
    setText(spec.name);
    setObjectName(QStringLiteral("appearance.theme:") + spec.id);
    setCursor(Qt::PointingHandCursor);
    _preview = new ThemePreview(spec, kCardPreview, true, false, std::nullopt, this);
    // The preview covers most of the card and would take the mouse events itself; this lets them
    // reach the button below, so a press on the picture counts as a click on the card.
    _preview->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (editable) {
      // Created after the preview, so it is stacked above it. As a button of its own it takes its
      // own clicks, and a press on the pencil does not also choose the theme.
      _edit = new IconButton(IconKind::pencil, QStringLiteral("Изменить тему"), 26, 14, this);
      _edit->setObjectName(QStringLiteral("appearance.editTheme"));
      connect(_edit, &QPushButton::clicked, this, [this] {
        // Tested at click time, because the owner assigns onEdit after the constructor has
        // returned.
        if (onEdit) onEdit();
      });
    }
    // A new interface scale changes the pixel metrics, so the children are placed again even if no
    // resize event follows.
    onThemeChanged(this, [this] { place(); });
  }
  // Left empty for built-in themes, where a context press then does nothing.
  std::function<void()> onEdit;
  bool chosen() const { return _chosen; }

  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    // At scale 1 this is 96 wide and 104 + 5 + 6 = 115 high plus one text line: the frame, the gap
    // and the name, in the same proportions that paintEvent() uses.
    return {t.px(kSectionCardWidth), t.px(kCardPreview + 2 * kCardBorder + 6) + QFontMetrics(t.font(13)).height()};
  }

 protected:
  void contextMenuEvent(QContextMenuEvent*) override {
    if (onEdit) onEdit();
  }
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(0, 0, width(), t.px(kCardPreview + 2 * kCardBorder));
    p.setPen(QPen(_chosen ? t.scheme().primary : Qt::transparent, t.pxf(kCardBorder)));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the rectangle is inset by half the border; without that the
    // outer half of the stroke would be cut off at the widget's edge.
    const double half = t.pxf(kCardBorder) / 2;
    p.drawRoundedRect(frame.adjusted(half, half, -half, -half), t.pxf(kCardRadius), t.pxf(kCardRadius));
    if (_chosen) {
      const double d = t.pxf(20);
      const QRectF badge(frame.right() - d - t.pxf(6), t.pxf(6), d, d);
      p.setPen(Qt::NoPen);
      p.setBrush(t.scheme().primary);
      p.drawEllipse(badge);
      paintIcon(p, IconKind::tick, badge.adjusted(d * 0.2, d * 0.2, -d * 0.2, -d * 0.2), t.scheme().onPrimary);
    }
    // The chosen name is bolder and so wider; the eliding below measures with this same font, not
    // with the regular one from sizeHint().
    const QFont f = t.font(13, _chosen ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    p.setPen(t.scheme().onSurface);
    const QRect name(0, int(frame.bottom()) + t.px(6), width(), QFontMetrics(f).height());
    p.drawText(name, Qt::AlignHCenter | Qt::AlignVCenter, QFontMetrics(f).elidedText(text(), Qt::ElideRight, width()));
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  // Puts the preview inside the border, one pixel further in than the border's own width so that
  // the stroke stays visible, and the pencil over its top left corner. Runs on resize and on theme
  // change.
  void place() {
    const Theme& t = Theme::current();
    const int b = t.px(kCardBorder) + 1;
    _preview->setGeometry(b, b, width() - 2 * b, t.px(kCardPreview + 2 * kCardBorder) - 2 * b);
    // The preview rounds its own corners only when told: clip it to the frame.
    QPainterPath path;
    // The inner corner radius is the outer one less the border, 15 - 2.5 = 12.5, so that the
    // picture's corners follow the curve of the frame around it.
    path.addRoundedRect(QRectF(0, 0, _preview->width(), _preview->height()), t.pxf(kCardRadius - kCardBorder),
                        t.pxf(kCardRadius - kCardBorder));
    // The mask is made of whole pixels and has to be rebuilt whenever the preview's size changes,
    // which is why it is set here and not once in the constructor.
    _preview->setMask(QRegion(path.toFillPolygon().toPolygon()));
    if (_edit) _edit->move(t.px(8), t.px(8));
  }

  bool _chosen;
  ThemePreview* _preview;
  IconButton* _edit = nullptr;
};

// The "Своя тема" card: a tile with a large plus.
class NewThemeCard : public QAbstractButton {
 public:
  explicit NewThemeCard(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("appearance.newTheme"));
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    // 109 + 6 gives the same 115 as a theme card, so both kinds of card have equal height in the
    // strip.
    return {t.px(kSectionCardWidth), t.px(kNewTile + 6) + QFontMetrics(t.font(13)).height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(0, 0, width(), t.px(kNewTile));
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme().surfaceContainer);
    p.drawRoundedRect(tile, t.pxf(12), t.pxf(12));
    p.setPen(QPen(t.scheme().primary, t.pxf(3), Qt::SolidLine, Qt::RoundCap));
    const QPointF c = tile.center();
    // Half of each stroke: the plus is 28 across at scale 1, and the round caps add half the pen's
    // width, 1.5, at either end.
    const double arm = t.pxf(14);
    p.drawLine(QPointF(c.x() - arm, c.y()), QPointF(c.x() + arm, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - arm), QPointF(c.x(), c.y() + arm));
    p.setFont(t.font(13));
    p.setPen(t.scheme().primary);
    p.drawText(QRect(0, t.px(kNewTile + 6), width(), QFontMetrics(t.font(13)).height()), Qt::AlignCenter,
               QStringLiteral("Своя тема"));
  }
};

// An app icon style: the drawn icon in a ring that is primary when chosen.
class IconPreview : public QAbstractButton {
 public:
  IconPreview(AppIconStyle style, QWidget* parent) : QAbstractButton(parent), _style(style) {
    setObjectName(QStringLiteral("appearance.icon:") + Appearance::appIconName(style));
    setToolTip(label(style));
    // The button toggles itself on a click and knows nothing of its neighbours. That a single icon
    // is ringed comes from sync(), which compares each style with the stored one.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Rendered once per button and scaled while painting, so a change of the interface scale needs
    // no new image.
    _image.loadFromData(renderAppIcon(style), "PNG");
  }
  // A style added to the enum needs a case here; without one it falls through to the empty string
  // and its preview has no tooltip.
  static QString label(AppIconStyle s) {
    switch (s) {
      case AppIconStyle::night: return QStringLiteral("Ночь");
      case AppIconStyle::day: return QStringLiteral("День");
      case AppIconStyle::mint: return QStringLiteral("Мята");
      case AppIconStyle::sunset: return QStringLiteral("Закат");
      case AppIconStyle::graphite: return QStringLiteral("Графит");
      case AppIconStyle::violet: return QStringLiteral("Фиалка");
    }
    return {};
  }
  AppIconStyle style() const { return _style; }
  QSize sizeHint() const override {
    // 40 for the icon, 2.5 of ring on both sides and 4 of air between them: 49 at scale 1.
    const int d = Theme::current().px(kIconPreview + 2 * 2.5 + 4);
    return {d, d};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Inset by half of the 2.5 pen, so the whole ring fits inside the widget.
    const QRectF ring = QRectF(rect()).adjusted(t.pxf(1.25), t.pxf(1.25), -t.pxf(1.25), -t.pxf(1.25));
    p.setPen(QPen(isChecked() ? t.scheme().primary : Qt::transparent, t.pxf(2.5)));
    p.drawEllipse(ring);
    const double d = t.pxf(kIconPreview);
    p.drawImage(QRectF((width() - d) / 2, (height() - d) / 2, d, d), _image);
  }

 private:
  AppIconStyle _style;
  QImage _image;
};

}  // namespace

// The message fonts as tiles of "Аа" in each font; the chosen one framed.
class AppearanceFontStrip : public QWidget {
 public:
  explicit AppearanceFontStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("appearance.fonts"));
    // The tiles are made once and belong to no layout; arrange() gives them their places when the
    // strip is resized.
    for (ChatFont font : ChatFonts::available()) {
      auto* tile = new Tile(font, this);
      _tiles << tile;
      connect(tile, &QAbstractButton::clicked, this, [this, font] {
        if (onChoose) onChoose(font);
      });
    }
  }
  // Receives the font of the clicked tile. The strip stores no choice of its own; the owner saves
  // it and reports back through setChosen().
  std::function<void(ChatFont)> onChoose;
  void setChosen(ChatFont font) {
    // Sets every tile, which also undoes the toggle a click has made by itself. A font without a
    // tile leaves them all unchecked.
    for (Tile* t : _tiles) t->setChecked(t->font == font);
  }
  // Loads the first weight of every font that has files; the samples switch as they arrive.
  void loadSamples() {
    // The flag is never cleared, so the samples are requested once in the strip's life and a
    // repeated call does nothing.
    if (_loading) return;
    _loading = true;
    // The strip may be destroyed while a font is still loading, so the coroutine holds a guarded
    // pointer and tests it after the wait.
    QPointer<AppearanceFontStrip> self(this);
    for (ChatFont font : ChatFonts::available()) {
      const QStringList weights = ChatFonts::weights(font);
      // A font that lists no weights has nothing to load and is drawn as it is.
      if (weights.isEmpty()) continue;
      // The lambda captures nothing and takes its data as parameters on purpose: parameters are
      // copied into the coroutine's frame, while captures would live in the temporary lambda,
      // which is gone by the time the coroutine resumes.
      spawn([](QPointer<AppearanceFontStrip> self, ChatFont font, QString weight) -> QCoro::Task<void> {
        auto loading = ChatFonts::load(font, weight);
        co_await loading;
        if (self) self->update();
        if (self)
          for (QWidget* w : self->findChildren<QWidget*>()) w->update();
      }(self, font, weights.first()), QStringLiteral("Шрифты"));
    }
  }
  bool hasHeightForWidth() const override { return true; }
  // Measures with the same wrapping code that places the tiles, but moves nothing, so the height
  // promised to the layout matches the rows that resizeEvent() then makes.
  int heightForWidth(int w) const override { return arrange(w, false); }
  QSize sizeHint() const override { return {Theme::current().px(400), heightForWidth(Theme::current().px(400))}; }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

 private:
  class Tile : public QAbstractButton {
   public:
    Tile(ChatFont f, QWidget* parent) : QAbstractButton(parent), font(f) {
      setCheckable(true);
      // Exclusivity is left to setChosen(), so the checked tile follows the stored style and not
      // the last click.
      setAutoExclusive(false);
      setCursor(Qt::PointingHandCursor);
      setText(ChatFonts::label(f));
      setObjectName(QStringLiteral("appearance.font:") + ChatStyle::fontName(f));
    }
    ChatFont font;

   protected:
    void paintEvent(QPaintEvent*) override {
      const Theme& t = Theme::current();
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(isChecked() ? t.scheme().primary : Qt::transparent, t.pxf(2)));
      p.setBrush(tone::withAlpha(t.scheme().surfaceContainer, 0.5));
      p.drawRoundedRect(QRectF(rect()).adjusted(t.pxf(1), t.pxf(1), -t.pxf(1), -t.pxf(1)), t.pxf(12), t.pxf(12));
      // The system choice has no family in the chat style's list used here, so it is given one by
      // name; for the others a temporary style with just the font set supplies the family.
      QFont sample(font == ChatFont::system ? QStringLiteral("Segoe UI") : ChatStyle{.font = font}.fontFamily());
      sample.setPixelSize(t.px(24));
      const QFontMetrics sm(sample);
      QFont name = t.font(11.5, isChecked() ? QFont::DemiBold : QFont::Normal);
      const QFontMetrics nm(name);
      // The sample, a gap of 2 and the label are centred in the tile as one block.
      const int block = sm.height() + t.px(2) + nm.height();
      const int y = (height() - block) / 2;
      p.setPen(t.scheme().onSurface);
      p.setFont(sample);
      p.drawText(QRect(0, y, width(), sm.height()), Qt::AlignCenter, QStringLiteral("Аа"));
      // The label shrinks to fit one line.
      const int room = width() - t.px(8);
      // Scales the pixel size by the share that fits: size 12 with 78 of room for a label 104 wide
      // gives 12 * 78 / 104 = 9. The floor of 1 is there because Qt does not accept a pixel size
      // of zero. The line height still comes from the unshrunk font, so labels of different tiles
      // stay level.
      if (nm.horizontalAdvance(text()) > room) name.setPixelSize(std::max(1, name.pixelSize() * room / nm.horizontalAdvance(text())));
      p.setFont(name);
      p.setPen(t.colors().muted);
      p.drawText(QRect(0, y + sm.height() + t.px(2), width(), nm.height()), Qt::AlignCenter, text());
    }
  };

  // The wrapping rows, 8 apart both ways; returns the height.
  int arrange(int width, bool place) const {
    const Theme& t = Theme::current();
    // At scale 1 in a width of 400 the tiles start at 0, 94, 188 and 282; a fifth at 376 would end
    // at 462, so it wraps. Five tiles then need 72 + 8 + 72 = 152.
    const int w = t.px(kFontTile), h = t.px(72), gap = t.px(8);
    int x = 0, y = 0;
    for (Tile* tile : _tiles) {
      // The test for x > 0 keeps a tile at the start of its row even when the strip is narrower
      // than one tile; otherwise an empty row would be added before it.
      if (x > 0 && x + w > width) {
        x = 0;
        y += h + gap;
      }
      if (place) tile->setGeometry(x, y, w, h);
      x += w + gap;
    }
    return y + h;
  }

  QList<Tile*> _tiles;
  bool _loading = false;
};

// Whole values appear without a fraction, others with one digit and a decimal comma: 16 gives "16"
// and 15.5 gives "15,5". The small tolerance lets a value that is whole but for rounding error
// count as whole.
QString AppearanceSection::number(double v) {
  if (std::abs(v - std::round(v)) < 1e-9) return QString::number(qint64(std::llround(v)));
  return QString::number(v, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','));
}

AppearanceSection::AppearanceSection(QWidget* header, QWidget* parent)
    : QWidget(parent), _column(new QVBoxLayout(this)), _header(header) {
  setObjectName(QStringLiteral("settings.appearanceSection"));
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  if (header) _column->addWidget(header);
}

// Compares in logical pixels, so a larger interface scale makes the same window count as narrower:
// 1000 pixels at scale 1.25 are 800, below the limit of 820. It looks at the window, not at this
// section's own width.
bool AppearanceSection::wide() const { return window()->width() / Theme::current().scale() >= kWideFrom; }

void AppearanceSection::showEvent(QShowEvent*) { bind(); }

// Runs its body once, on the first show; later shows return at the flag. Without a look model
// nothing is built and the section keeps just its header.
void AppearanceSection::bind() {
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _look = providers ? providers->appearance() : nullptr;
  // The client is optional: without it the page still works, but the mode switch is neither filled
  // in nor stored.
  _client = providers ? providers->pelkClient() : nullptr;
  if (!_look) return;
  // Has to come before the connections, because sync() uses the controls that build() creates.
  build();
  connect(_look, &Appearance::changed, this, &AppearanceSection::sync);
  if (_client) connect(_client, &PelkClient::changed, this, &AppearanceSection::sync);
  // The window is watched because wide() depends on its width, which can change while this section
  // keeps its own size.
  window()->installEventFilter(this);
  onThemeChanged(this, [this] { sync(); });
}

bool AppearanceSection::eventFilter(QObject* watched, QEvent* e) {
  if (watched == window() && e->type() == QEvent::Resize) sync();
  // The event is only observed; passing it to the base class lets the window handle its resize as
  // usual.
  return QWidget::eventFilter(watched, e);
}

// Copies the current style, lets `change` edit the copy and stores it whole, so a control that
// owns one field leaves the others as they are. `change` has finished when this returns, which is
// why callers may capture their arguments by reference.
void AppearanceSection::setStyle(const std::function<void(ChatStyle&)>& change) {
  if (!_look) return;
  ChatStyle style = _look->chatStyle();
  change(style);
  _look->setChatStyle(style);
}

// Creates the rows from top to bottom; the order of the add() calls is the order on the page. The
// helper lambdas capture locals by reference and are used within this call alone, while the slots
// they connect outlive it and therefore copy what they need. Values are mostly left to sync().
void AppearanceSection::build() {
  QWidget* page = this;
  auto add = [this](QWidget* w, const QString& name) {
    w->setObjectName(name);
    _column->addWidget(w);
    return w;
  };
  auto switchRow = [&](const QString& name, const QString& title, const QString& subtitle,
                       std::function<void(bool)> set) {
    auto* row = new SettingsRow(std::nullopt, title, subtitle, page);
    // The initial state is a placeholder that sync() replaces.
    row->setSwitch(false);
    add(row, name);
    // clicked is emitted for the user's presses and not for setChecked(), so sync() can set the
    // switch without storing the value again.
    connect(row, &QAbstractButton::clicked, this, [set](bool on) { set(on); });
    return row;
  };
  // Segments under a title, with an optional hint.
  auto choice = [&](const QString& name, IconKind icon, const QString& title,
                    const QList<QPair<QVariant, QString>>& entries, const QString& hint) {
    auto* box = new QWidget(page);
    auto* col = new QVBoxLayout(box);
    auto* head = new SettingsRow(icon, title, QString(), box);
    head->setClickable(false);
    auto* seg = new SettingsSegments(entries, box);
    auto* segRow = new QHBoxLayout;
    segRow->addWidget(seg);
    col->addWidget(head);
    col->addLayout(segRow);
    if (!hint.isEmpty()) col->addWidget(new SettingsNote(hint, kHintSize, box));
    onThemeChanged(box, [col, segRow] {
      // The left margin adds up the row's side, icon and icon gap, which lines the segments up
      // with the title above them instead of with its icon.
      const Theme& t = Theme::current();
      col->setContentsMargins(0, 0, 0, t.px(6));
      col->setSpacing(0);
      segRow->setContentsMargins(t.px(settings_style::kRowSide + settings_style::kRowIcon + settings_style::kRowIconGap), 0,
                                 t.px(settings_style::kRowSide), t.px(4));
    });
    add(box, name);
    // The name goes to the box around the row, but the caller gets the segments, since those are
    // what it connects and sync() updates.
    return seg;
  };

  // Theme mode.
  auto* modeBox = new QWidget(page);
  auto* modeRow = new QHBoxLayout(modeBox);
  _mode = new SettingsSegments({{int(ThemeMode::system), QStringLiteral("Авто")},
                                {int(ThemeMode::light), QStringLiteral("День")},
                                {int(ThemeMode::dark), QStringLiteral("Ночь")}},
                               modeBox);
  _mode->setObjectName(QStringLiteral("appearance.mode"));
  // The index refers to the first entry above and has to follow it if the order changes.
  _mode->setTooltip(0, QStringLiteral("Как в системе"));
  modeRow->addWidget(_mode);
  add(modeBox, QStringLiteral("appearance.modeRow"));
  connect(_mode, &SettingsSegments::chosen, this, [this](const QVariant& v) {
    // The mode belongs to the client, not to the look model; the page is refreshed by the client's
    // own signal.
    if (_client) _client->setThemeMode(ThemeMode(v.toInt()));
  });
  add(new SettingsNote(QStringLiteral("Светлая тема — для дня, тёмная — для ночи. Нажмите, чтобы выбрать; свою тему — "
                                      "изменить."),
                       kHintSize, page),
      QStringLiteral("appearance.hint"));

  // Themes.
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  QPalette clear = scroll->palette();
  // Both roles are cleared so that the page's background shows behind the cards.
  clear.setColor(QPalette::Window, Qt::transparent);
  clear.setColor(QPalette::Base, Qt::transparent);
  scroll->setPalette(clear);
  // Made without a parent, because setWidget() below hands it to the scroll area, which then owns
  // it.
  _strip = new QWidget;
  _strip->setAutoFillBackground(false);
  _cards = new QHBoxLayout(_strip);
  scroll->setWidget(_strip);
  add(scroll, QStringLiteral("appearance.themes"));
  _preview = new ThemePreview(_look->effective(_look->current(this)), kStripHeight, false, false, std::nullopt, page);
  auto* previewBox = new QWidget(page);
  auto* previewRow = new QHBoxLayout(previewBox);
  previewRow->addWidget(_preview);
  _preview->setObjectName(QStringLiteral("appearance.preview"));
  add(previewBox, QStringLiteral("appearance.previewRow"));
  onThemeChanged(scroll, [scroll, modeRow, previewRow, this] {
    const Theme& t = Theme::current();
    const int side = t.px(settings_style::kRowSide);
    // The scroll bar's height is added to the strip's, so the bar takes no room from the cards
    // when it appears.
    scroll->setFixedHeight(t.px(kStripHeight) + scroll->horizontalScrollBar()->sizeHint().height());
    // These settings belong to the layout, which stays when syncThemes() replaces the cards in it.
    _cards->setContentsMargins(side, t.px(4), side, 0);
    _cards->setSpacing(t.px(12));
    modeRow->setContentsMargins(side, t.px(4), side, t.px(4));
    previewRow->setContentsMargins(side, t.px(4), side, t.px(8));
  });

  _accent = switchRow(QStringLiteral("appearance.systemAccent"), QStringLiteral("Цвет как в системе"), QString(),
                      [this](bool on) {
                        if (_look) _look->setUseSystemAccent(on);
                      });

  // 24 steps from 12 to 24 are halves, the same grid to which setTextSize() rounds.
  _textSize = new SettingsSliderRow(QStringLiteral("Размер текста сообщений"), 12, 24, 24, &AppearanceSection::number, page);
  add(_textSize, QStringLiteral("appearance.textSize"));
  // Applied while the thumb moves, so the preview follows the drag; sync() leaves the slider alone
  // until it is released.
  connect(_textSize, &SettingsSliderRow::moved, this, [this](double v) {
    if (_look) _look->setTextSize(v);
  });
  connect(_textSize, &SettingsSliderRow::resetAsked, this, [this] {
    if (_look) _look->setTextSize(15.5);
  });
  // 22 steps from 0 to 22 are whole pixels, as setBubbleRadius() stores them.
  _radius = new SettingsSliderRow(QStringLiteral("Скругление углов"), 0, 22, 22, &AppearanceSection::number, page);
  add(_radius, QStringLiteral("appearance.radius"));
  connect(_radius, &SettingsSliderRow::moved, this, [this](double v) {
    if (_look) _look->setBubbleRadius(v);
  });
  connect(_radius, &SettingsSliderRow::resetAsked, this, [this] {
    if (_look) _look->setBubbleRadius(16);
  });

  _density = choice(QStringLiteral("appearance.density"), IconKind::sliders, QStringLiteral("Плотность сообщений"),
                    {{int(MessageDensity::compact), QStringLiteral("Плотно")},
                     {int(MessageDensity::normal), QStringLiteral("Обычно")},
                     {int(MessageDensity::roomy), QStringLiteral("Просторно")}},
                    QString());
  // The segment's value is the enum as an integer, put in above and cast back here; setCurrent()
  // in sync() relies on the same numbers.
  connect(_density, &SettingsSegments::chosen, this,
          [this](const QVariant& v) { setStyle([&](ChatStyle& s) { s.density = MessageDensity(v.toInt()); }); });
  _layout = choice(QStringLiteral("appearance.layout"), IconKind::chat, QStringLiteral("Вид переписки"),
                   {{int(ChatLayout::bubbles), QStringLiteral("Пузыри")}, {int(ChatLayout::lines), QStringLiteral("Строки")}},
                   QStringLiteral("Строки: все сообщения у левого края, а каждую серию сообщений одного человека "
                                  "начинают его аватарка и имя."));
  connect(_layout, &SettingsSegments::chosen, this,
          [this](const QVariant& v) { setStyle([&](ChatStyle& s) { s.layout = ChatLayout(v.toInt()); }); });

  auto* fontBox = new QWidget(page);
  auto* fontCol = new QVBoxLayout(fontBox);
  auto* fontHead = new SettingsRow(IconKind::pencil, QStringLiteral("Шрифт сообщений"), QString(), fontBox);
  fontHead->setClickable(false);
  _fonts = new AppearanceFontStrip(fontBox);
  auto* fontRow = new QHBoxLayout;
  fontRow->addWidget(_fonts);
  fontCol->addWidget(fontHead);
  fontCol->addLayout(fontRow);
  onThemeChanged(fontBox, [fontCol, fontRow] {
    const Theme& t = Theme::current();
    fontCol->setContentsMargins(0, 0, 0, t.px(8));
    fontCol->setSpacing(0);
    fontRow->setContentsMargins(t.px(settings_style::kRowSide + settings_style::kRowIcon + settings_style::kRowIconGap), 0,
                                t.px(settings_style::kRowSide), 0);
  });
  add(fontBox, QStringLiteral("appearance.fontRow"));
  _fonts->onChoose = [this](ChatFont f) { setStyle([&](ChatStyle& s) { s.font = f; }); };
  // The font files are requested when the page is first shown; until one arrives its tile is drawn
  // with whatever font Qt substitutes.
  _fonts->loadSamples();

  _clock = choice(QStringLiteral("appearance.clock"), IconKind::clock, QStringLiteral("Время у сообщений"),
                  {{false, QStringLiteral("24 часа")}, {true, QStringLiteral("12 часов")}}, QString());
  connect(_clock, &SettingsSegments::chosen, this,
          [this](const QVariant& v) { setStyle([&](ChatStyle& s) { s.clock12 = v.toBool(); }); });
  _seconds = switchRow(QStringLiteral("appearance.seconds"), QStringLiteral("Время с секундами"), QString(),
                       [this](bool on) { setStyle([&](ChatStyle& s) { s.seconds = on; }); });
  // 12 steps from 32 to 80 are 4 pixels each: 32, 36, 40 and so on.
  _mention = new SettingsSliderRow(QStringLiteral("Аватарки в подсказках @"), 32, 80, 12,
                                   [](double v) { return QString::number(std::lround(v)) + QStringLiteral(" px"); }, page);
  add(_mention, QStringLiteral("appearance.mentionAvatars"));
  connect(_mention, &SettingsSliderRow::moved, this,
          [this](double v) { setStyle([&](ChatStyle& s) { s.mentionAvatarSize = v; }); });
  _groupAvatars = switchRow(QStringLiteral("appearance.groupAvatars"), QStringLiteral("Аватарки в группах"),
                            QStringLiteral("У чужих сообщений — фото отправителя"),
                            [this](bool on) { setStyle([&](ChatStyle& s) { s.groupAvatars = on; }); });
  _animations = switchRow(QStringLiteral("appearance.animations"), QStringLiteral("Анимации сообщений"),
                          QStringLiteral("Новые плавно появляются, удалённые рассыпаются в пыль"),
                          [this](bool on) { setStyle([&](ChatStyle& s) { s.animations = on; }); });
  auto rightLink = [&](const QString& name, const QString& text, std::function<void()> run) {
    auto* box = new QWidget(page);
    auto* row = new QHBoxLayout(box);
    row->addStretch(1);
    auto* link = new TextLink(text, box);
    link->setObjectName(name);
    row->addWidget(link);
    onThemeChanged(box, [row] { row->setContentsMargins(0, 0, Theme::current().px(settings_style::kRowSide), 0); });
    connect(link, &QPushButton::clicked, this, run);
    // Added directly and not through add(), since that would name the box, while here the name
    // belongs to the link inside it.
    _column->addWidget(box);
    // Returns the box, so that hiding it removes the whole row with its margins and not just the
    // text.
    return box;
  };
  _styleReset = rightLink(QStringLiteral("appearance.styleReset"), QStringLiteral("Сообщения — как было"), [this] {
    // A default style replaces every field at once, including the text size, corner radius and
    // font set by the rows above.
    if (_look) _look->setChatStyle(ChatStyle{});
  });
  _bottomTabs = switchRow(QStringLiteral("appearance.bottomTabs"), QStringLiteral("Вкладки внизу"),
                          QStringLiteral("Чаты, профиль и настройки — внизу экрана, под большим пальцем"),
                          [this](bool on) {
                            if (_look) _look->setBottomTabs(on);
                          });
  _reduceMotion = switchRow(QStringLiteral("appearance.reduceMotion"), QStringLiteral("Меньше движения"),
                            QStringLiteral("Без анимаций сообщений, переливов фона и смены страниц"), [this](bool on) {
                              if (_look) _look->setReduceMotion(on);
                            });
  _glass = switchRow(QStringLiteral("appearance.glass"), QStringLiteral("Стеклянные панели"),
                     QStringLiteral("Шапка и строка ввода прозрачные: под ними видно фон и сообщения"), [this](bool on) {
                       if (_look) _look->setGlassPanels(on);
                     });
  auto swipe = [&](const QString& name, const QString& title, bool left) {
    auto* row = new SettingsRow(std::nullopt, title, QString(), page);
    row->setClickable(false);
    auto* box = new QComboBox(row);
    box->setObjectName(name + QStringLiteral(".choice"));
    styleDropDown(box);
    for (auto [action, label] : {std::pair{SwipeAction::pin, QStringLiteral("Закрепить")},
                                 std::pair{SwipeAction::read, QStringLiteral("Прочитано")},
                                 std::pair{SwipeAction::mute, QStringLiteral("Без звука")},
                                 std::pair{SwipeAction::none, QStringLiteral("Ничего")}})
      box->addItem(label, Appearance::swipeActionName(action));
    row->trailing()->addWidget(box);
    row->relayout();
    // activated comes from the user's choice alone and not from setCurrentIndex(), so sync() does
    // not cause another save.
    connect(box, &QComboBox::activated, this, [this, box, left](int index) {
      const std::optional<SwipeAction> a = Appearance::swipeActionByName(box->itemData(index).toString());
      // Data that names no action is ignored and the stored action stays.
      if (!a || !_look) return;
      if (left) _look->setSwipeLeft(*a);
      else _look->setSwipeRight(*a);
    });
    add(row, name);
    return box;
  };
  _swipeLeft = swipe(QStringLiteral("appearance.swipeLeft"), QStringLiteral("Смахнуть чат влево"), true);
  _swipeRight = swipe(QStringLiteral("appearance.swipeRight"), QStringLiteral("Смахнуть чат вправо"), false);

  auto* iconBox = new QWidget(page);
  auto* iconCol = new QVBoxLayout(iconBox);
  auto* iconHead = new SettingsRow(IconKind::palette, QStringLiteral("Значок приложения"), QString(), iconBox);
  iconHead->setClickable(false);
  auto* iconRow = new QHBoxLayout;
  iconCol->addWidget(iconHead);
  iconCol->addLayout(iconRow);
  for (AppIconStyle s : {AppIconStyle::night, AppIconStyle::day, AppIconStyle::mint, AppIconStyle::sunset,
                         AppIconStyle::graphite, AppIconStyle::violet}) {
    auto* icon = new IconPreview(s, iconBox);
    iconRow->addWidget(icon);
    // Only IconPreview objects may go into this list, because sync() casts its entries to that
    // type without a check.
    _icons << icon;
    connect(icon, &QAbstractButton::clicked, this, [this, s] {
      if (_look) _look->setAppIcon(s);
    });
  }
  iconRow->addStretch(1);
  onThemeChanged(iconBox, [iconCol, iconRow] {
    const Theme& t = Theme::current();
    iconCol->setContentsMargins(0, 0, 0, t.px(8));
    iconRow->setContentsMargins(t.px(settings_style::kRowSide + settings_style::kRowIcon + settings_style::kRowIconGap), 0,
                                t.px(settings_style::kRowSide), 0);
    iconRow->setSpacing(t.px(10));
  });
  add(iconBox, QStringLiteral("appearance.icons"));

  _avatars = choice(QStringLiteral("appearance.avatars"), IconKind::person, QStringLiteral("Форма аватарок"),
                    {{false, QStringLiteral("Круглые")}, {true, QStringLiteral("Скруглённые")}}, QString());
  connect(_avatars, &SettingsSegments::chosen, this, [this](const QVariant& v) {
    if (_look) _look->setRoundedAvatars(v.toBool());
  });
  // 14 steps from 0.8 to 1.5 are 0.05 each, so the labels run 80%, 85%, 90% and so on.
  _scale = new SettingsSliderRow(QStringLiteral("Масштаб интерфейса"), Appearance::kMinScale, Appearance::kMaxScale, 14,
                                 &percent, page);
  add(_scale, QStringLiteral("appearance.scale"));
  // The scale applies when the slider is let go: laying the whole window out again under a
  // moving thumb would move the thumb itself.
  connect(_scale->slider(), &QAbstractSlider::sliderReleased, this, [this] {
    if (_look) _look->setUiScale(_scale->value());
  });
  // Covers changes made without a drag, such as arrow keys or a click on the groove, which end in
  // no release of the thumb. Moves of the thumb are skipped, since the release handler above
  // stores those.
  connect(_scale->slider(), &QAbstractSlider::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderMove) return;
    // Qt emits actionTriggered before the slider's value has been updated, so reading it at once
    // would store the previous step. The queued call runs after the update.
    QMetaObject::invokeMethod(this, [this] {
      // If the thumb has been pressed in the meantime, its release will store the value instead.
      if (_look && !_scale->slider()->isSliderDown()) _look->setUiScale(_scale->value());
    }, Qt::QueuedConnection);
  });
  connect(_scale, &SettingsSliderRow::resetAsked, this, [this] {
    if (_look) _look->setUiScale(1);
  });
  _scaleReset = rightLink(QStringLiteral("appearance.scaleReset"), QStringLiteral("Вернуть 100%"), [this] {
    if (_look) _look->setUiScale(1);
  });
  _listWidth = new SettingsRow(IconKind::sliders, QStringLiteral("Ширина списка чатов"),
                               QStringLiteral("Потяните за границу между списком и перепиской"), page);
  _listWidth->setClickable(false);
  auto* listReset = new TextLink(QStringLiteral("Сбросить"), _listWidth);
  listReset->setObjectName(QStringLiteral("appearance.listReset"));
  _listWidth->trailing()->addWidget(listReset);
  _listWidth->relayout();
  _listReset = listReset;
  connect(listReset, &QPushButton::clicked, this, [this] {
    // No value removes the stored width altogether, which also makes this link disappear in
    // sync().
    if (_look) _look->setListWidth(std::nullopt);
  });
  add(_listWidth, QStringLiteral("appearance.listWidth"));
}

// Rebuilds the strip of cards, but only if something it depends on has changed. sync() runs on
// every step of a drag and every window resize, and recreating all previews each time would be
// wasted work.
void AppearanceSection::syncThemes() {
  const QList<ThemeSpec> all = _look->all();
  QStringList keys;
  // One key per theme, in display order: its id, its name and 1 or 0 for chosen. A theme added,
  // removed, renamed, moved or newly chosen thus alters the list.
  for (const ThemeSpec& s : all) keys << s.id + QLatin1Char('|') + s.name + QLatin1Char('|') + (_look->isChosen(s) ? "1" : "0");
  // The interface theme's version and scale are part of the key too, since each card's fixed size
  // is computed from them when it is made.
  keys << QString::number(Theme::current().version()) + QLatin1Char('|') + QString::number(Theme::current().scale());
  if (keys == _cardKeys) return;
  _cardKeys = keys;
  // Empties the whole layout, including the tile for a new theme and the stretch at the end, so
  // both are added again below.
  clearSettingsLayout(_cards);
  for (const ThemeSpec& spec : all) {
    const bool user = !spec.builtIn;
    auto* card = new ThemeCard(spec, _look->isChosen(spec), user, _strip);
    card->setFixedSize(card->sizeHint());
    if (user) card->onEdit = [this, id = spec.id] { editTheme(id, std::nullopt); };
    // The theme is captured by value, because `all` ends with this call while the card lives on.
    connect(card, &QAbstractButton::clicked, this, [this, spec] { tapTheme(spec); });
    _cards->addWidget(card);
  }
  auto* add = new NewThemeCard(_strip);
  add->setFixedSize(add->sizeHint());
  connect(add, &QAbstractButton::clicked, this, [this] {
    // No id to edit, just the theme now in use as the base of the new one.
    if (_look) editTheme(std::nullopt, _look->current(this).id);
  });
  _cards->addWidget(add);
  // Takes up the spare width, so that a few cards stay at the left.
  _cards->addStretch(1);
}

void AppearanceSection::tapTheme(const ThemeSpec& spec) {
  if (!_look) return;
  // A tap on a user theme that is already chosen opens it for editing; a chosen built-in theme has
  // no editor and is simply chosen again.
  if (_look->isChosen(spec) && !spec.builtIn) {
    editTheme(spec.id, std::nullopt);
    return;
  }
  _look->choose(spec);
  // With a fixed mode, the mode follows the theme, so a dark theme picked in day mode is shown at
  // once. In system mode it is left alone: the same pick becomes the night theme and appears when
  // the system turns dark.
  if (_client && _client->themeMode() != ThemeMode::system)
    _client->setThemeMode(spec.dark ? ThemeMode::dark : ThemeMode::light);
}

void AppearanceSection::editTheme(std::optional<QString> editId, std::optional<QString> baseId) {
  // Callers pass one of the two ids: editId to change an existing theme, baseId to start a new one
  // from it. Without a home controller nothing opens.
  if (HomeController* home = HomeController::of(this)) home->open(ThemeEditorPage{std::move(editId), std::move(baseId)});
}

// Writes the stored state into every control. It may run at any time and repeatedly, so it must
// not store anything itself; the setters used here are the ones that do not count as user input.
void AppearanceSection::sync() {
  // The mode control exists once build() has begun, so a resize or signal before that is ignored.
  if (!_look || !_mode) return;
  const ChatStyle& style = _look->chatStyle();
  if (_client) _mode->setCurrent(int(_client->themeMode()));
  syncThemes();
  _preview->setTheme(_look->effective(_look->current(this)));
  const bool accentKnown = _look->systemAccent().has_value();
  _accent->setSubtitle(accentKnown ? QStringLiteral("Акцент — цветом системы, в любой теме")
                                   : QStringLiteral("Эта система своего цвета не сообщает"));
  // The preference may be on while the system reports no accent. The switch then shows off and is
  // disabled, but the stored choice is kept and returns once an accent is known.
  _accent->setChecked(_look->useSystemAccent() && accentKnown);
  _accent->setEnabled(accentKnown);
  // A drag stores a rounded value at each move and so comes back here; setting the slider then
  // would pull the thumb from under the pointer.
  if (!_textSize->slider()->isSliderDown()) _textSize->setValue(style.textSize);
  if (!_radius->slider()->isSliderDown()) _radius->setValue(style.radius);
  _density->setCurrent(int(style.density));
  _layout->setCurrent(int(style.layout));
  _fonts->setChosen(style.font);
  _clock->setCurrent(style.clock12);
  _seconds->setChecked(style.seconds);
  // A fixed afternoon time with single-digit minutes and seconds, 14:05:09, so the example below
  // differs between the 12-hour and 24-hour clocks and does not change between calls.
  const QDateTime sample(QDate(2026, 9, 29), QTime(14, 5, 9));
  _seconds->setSubtitle(style.time(sample.toMSecsSinceEpoch()));
  if (!_mention->slider()->isSliderDown()) _mention->setValue(style.mentionAvatarSize);
  _groupAvatars->setChecked(style.groupAvatars);
  _animations->setChecked(style.animations);
  // The link is offered only while the style differs from the default one in some field.
  _styleReset->setVisible(!(style == ChatStyle{}));
  const bool isWide = wide();
  // The option matters in a narrow window alone, so a wide one hides the row without touching its
  // value.
  _bottomTabs->setVisible(!isWide);
  _bottomTabs->setChecked(_look->bottomTabs());
  _reduceMotion->setChecked(_look->reduceMotion());
  _glass->setChecked(_look->glassPanels());
  // Looks the item up by the name stored with it in build(), so both places have to use
  // swipeActionName().
  _swipeLeft->setCurrentIndex(_swipeLeft->findData(Appearance::swipeActionName(_look->swipeLeft())));
  _swipeRight->setCurrentIndex(_swipeRight->findData(Appearance::swipeActionName(_look->swipeRight())));
  for (QAbstractButton* b : _icons) b->setChecked(static_cast<IconPreview*>(b)->style() == _look->appIcon());
  _avatars->setCurrent(_look->roundedAvatars());
  if (!_scale->slider()->isSliderDown()) _scale->setValue(_look->uiScale());
  // The scale is stored in hundredths, so a real change differs from 1 by at least 0.01; the limit
  // of 0.004 lies below that and absorbs rounding error.
  _scaleReset->setVisible(std::abs(_look->uiScale() - 1) > 0.004);
  const bool stored = _look->listWidth().has_value();
  // A narrow window still shows the row while a width is stored, so that the width can be reset
  // there.
  _listWidth->setVisible(isWide || stored);
  _listReset->setVisible(stored);
  // The reset link may just have appeared or gone, which changes the room left for the row's text.
  _listWidth->relayout();
}

}  // namespace pelk
