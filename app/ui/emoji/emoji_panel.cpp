/*
 * Shows a tabbed, searchable emoji grid and delivers the chosen emoji to a text target, a signal
 * or a waiting coroutine. EmojiPanel owns the state: a tab or a search edit leads to refill(),
 * which hands the grid new items, and a click in the grid comes back through choose(). That
 * updates the recent list, edits the target if there is one and emits picked. pickReactionEmoji
 * puts a panel without a target into a bottom sheet and waits for the sheet to finish.
 */
#include "emoji/emoji_panel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "widgets/bubble_icons.h"
#include "data/prefs.h"
#include "spawn.h"
#include "emoji/emoji_catalog.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr int kColumns = 9, kRecentMax = 36;
constexpr double kEmojiSize = 28, kBarHeight = 46, kSearchHeight = 44;


QIcon iconOf(BubbleIcon icon, const QColor& color) {
  const int side = Theme::current().px(22);
  // Allocates twice the side and sets the ratio to 2 before painting, so the icon is drawn in
  // logical coordinates and stays sharp on dense screens.
  QPixmap pm(side * 2, side * 2);
  pm.fill(Qt::transparent);
  pm.setDevicePixelRatio(2);
  QPainter p(&pm);
  paintBubbleIcon(p, icon, QRectF(0, 0, side, side), color);
  return QIcon(pm);
}

}  // namespace

// Returns the new text and the new caret, both in UTF-16 units. For "xe" followed by a combining
// accent and caret 3, the previous boundary is 1, so the letter goes with its accent and the
// result is "x" with caret 1. At caret 0 the text comes back unchanged.
std::pair<QString, qsizetype> withoutGraphemeBefore(const QString& text, qsizetype caret) {
  caret = std::clamp<qsizetype>(caret, 0, text.size());
  if (caret == 0) return {text, 0};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.setPosition(caret);
  qsizetype start = finder.toPreviousBoundary();
  if (start < 0) start = 0;
  QString out = text;
  out.remove(start, caret - start);
  return {out, start};
}

LineEditEmojiTarget::LineEditEmojiTarget(QLineEdit* edit) : _edit(edit) {}

void LineEditEmojiTarget::insertEmoji(const QString& emoji) {
  if (_edit) _edit->insert(emoji);
}

void LineEditEmojiTarget::deleteBack() {
  if (!_edit) return;
  // A selection is deleted as a whole, as a normal backspace does, and no further character is
  // taken.
  if (_edit->hasSelectedText()) {
    _edit->del();
    return;
  }
  const auto [text, caret] = withoutGraphemeBefore(_edit->text(), _edit->cursorPosition());
  _edit->setText(text);
  // setText() moves the cursor to the end, so the caret has to be restored after it.
  _edit->setCursorPosition(int(caret));
}

TextEditEmojiTarget::TextEditEmojiTarget(QTextEdit* edit) : _edit(edit) {}

void TextEditEmojiTarget::insertEmoji(const QString& emoji) {
  // textCursor() returns a copy, but inserting through it edits the shared document and replaces
  // the selection.
  if (_edit) _edit->textCursor().insertText(emoji);
}

void TextEditEmojiTarget::deleteBack() {
  if (!_edit) return;
  QTextCursor c = _edit->textCursor();
  if (c.hasSelection()) {
    c.removeSelectedText();
    return;
  }
  const QTextBlock block = c.block();
  // The grapheme search sees one block at a time, so the position is made relative to the block
  // here and absolute again below.
  const qsizetype inBlock = c.position() - block.position();
  if (inBlock == 0) {
    c.deletePreviousChar();  // joins the line with the one before
    return;
  }
  const auto [text, at] = withoutGraphemeBefore(block.text(), inBlock);
  // Keeping the anchor at the old position turns the move into a selection of exactly the grapheme
  // to remove.
  c.setPosition(block.position() + int(at), QTextCursor::KeepAnchor);
  c.removeSelectedText();
  _edit->setTextCursor(c);
}

// The category bar: the recent tab and one tab per category, the current one underlined.
class EmojiTabs : public QWidget {
 public:
  // Keys and icons are parallel lists: an index from the painting or the mouse code must mean the
  // same tab in both. "recent" has no catalogue category, and EmojiPanel::refill() handles it
  // separately.
  EmojiTabs(QWidget* parent, std::function<void(const QString&)> onPick) : QWidget(parent), _onPick(std::move(onPick)) {
    _keys << QStringLiteral("recent");
    _icons << QStringLiteral("🕘");
    for (const EmojiCategory& c : EmojiCatalog::system().categories()) {
      _keys << c.key;
      _icons << c.icon;
    }
    setCursor(Qt::PointingHandCursor);
  }
  void setCurrent(const QString& key) {
    _current = key;
    update();
  }
  // Shared by painting and hit testing, so a click lands on the tab that is seen. With nine keys
  // and a width of 360, tab 2 runs from 80 to 120.
  QRectF tab(int i) const { return QRectF(i * double(width()) / _keys.size(), 0, double(width()) / _keys.size(), height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.fillRect(rect(), t.scheme().surface);
    p.setFont(emojiFont(20));
    for (int i = 0; i < _keys.size(); ++i) {
      const bool on = _keys[i] == _current;
      p.setOpacity(on ? 1 : 0.45);
      p.drawText(tab(i), Qt::AlignCenter, _icons[i]);
      if (on) {
        p.setOpacity(1);
        const QRectF r = tab(i);
        p.fillRect(QRectF(r.left() + r.width() * 0.2, r.bottom() - t.pxf(2), r.width() * 0.6, t.pxf(2)), t.scheme().primary);
      }
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    for (int i = 0; i < _keys.size(); ++i)
      if (tab(i).contains(e->position())) _onPick(_keys[i]);
  }

 private:
  QStringList _keys, _icons;
  QString _current;
  std::function<void(const QString&)> _onPick;
};

// The grid of emoji: painted, 9 columns, a click picks, a right click offers skin tones.
class EmojiGrid : public QWidget {
 public:
  EmojiGrid(std::function<void(const QString&)> onPick) : _onPick(std::move(onPick)) { setCursor(Qt::PointingHandCursor); }
  // tones runs parallel to items, with an empty list for an emoji without variants. The minimum
  // height must follow the new count, because the surrounding scroll area takes its range from it.
  void setItems(QStringList items, QList<QStringList> tones, QString emptyText) {
    _items = std::move(items);
    _tones = std::move(tones);
    _empty = std::move(emptyText);
    setMinimumHeight(rowsHeight());
    updateGeometry();
    update();
  }
  const QStringList& items() const { return _items; }
  double cell() const { return double(width()) / kColumns; }
  // Cells are square and filled row by row: with a width of 360, index 10 is in column 1 of row 1,
  // at (40, 40).
  QRectF cellRect(int i) const { return QRectF((i % kColumns) * cell(), (i / kColumns) * cell(), cell(), cell()); }
  // The integer division rounds up to whole rows before the cell size is applied: 10 items give 18
  // / 9 = 2 rows, or 80 pixels with cells of 40.
  int rowsHeight() const { return int(std::ceil((_items.size() + kColumns - 1) / kColumns * std::max(1.0, cell()))); }

 protected:
  // The cell size depends on the width, so a resize changes the height the same items need.
  void resizeEvent(QResizeEvent*) override { setMinimumHeight(rowsHeight()); }
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.fillRect(rect(), t.scheme().surface);
    if (_items.isEmpty()) {
      p.setPen(QColor(0x9E, 0x9E, 0x9E));
      p.setFont(t.font(15));
      p.drawText(rect().adjusted(0, 0, 0, -t.px(20)), Qt::AlignCenter, _empty);
      return;
    }
    p.setFont(emojiFont(kEmojiSize * 0.85));
    for (int i = 0; i < _items.size(); ++i) p.drawText(cellRect(i), Qt::AlignCenter, _items[i]);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const int i = indexAt(e->position());
    if (i < 0) return;
    // The menu lists the base emoji first, then its tones, and a pick goes the same way as a left
    // click. A right click on an emoji without tones does nothing.
    if (e->button() == Qt::RightButton && i < _tones.size() && !_tones[i].isEmpty()) {
      QMenu menu(this);
      for (const QString& tone : QStringList{_items[i]} + _tones[i]) {
        QAction* a = menu.addAction(tone);
        a->setFont(emojiFont(22));
      }
      if (QAction* a = menu.exec(e->globalPosition().toPoint())) _onPick(a->text());
      return;
    }
    if (e->button() == Qt::LeftButton) _onPick(_items[i]);
  }

 private:
  int indexAt(QPointF pos) const {
    for (int i = 0; i < _items.size(); ++i)
      if (cellRect(i).contains(pos)) return i;
    // The free cells after the last emoji belong to no item, and mouseReleaseEvent ignores them.
    return -1;
  }
  QStringList _items;
  QList<QStringList> _tones;
  QString _empty;
  std::function<void(const QString&)> _onPick;
};

EmojiPanel::EmojiPanel(Config config, std::shared_ptr<Prefs> prefs, EmojiTarget* target, QWidget* parent)
    : QWidget(parent), _config(config), _prefs(std::move(prefs)), _target(target) {
  setObjectName(QStringLiteral("emojiPanel"));
  // The stored list is one string with an emoji per line. It is cut to the maximum here as well,
  // so a longer stored value can't overfill the page. Without prefs the list starts empty.
  if (_prefs) _recents = _prefs->emojiRecent().value_or(QString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(0, kRecentMax);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  _tabs = new EmojiTabs(this, [this](const QString& key) { showCategory(key); });
  _grid = new EmojiGrid([this](const QString& e) { choose(e); });
  auto* scroll = new QScrollArea(this);
  scroll->setWidget(_grid);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* bottom = new QWidget(this);
  auto* row = new QHBoxLayout(bottom);
  _search = new QLineEdit(bottom);
  _search->setObjectName(QStringLiteral("emojiPanel.search"));
  _search->setPlaceholderText(QStringLiteral("Найти смайлик"));
  _search->setClearButtonEnabled(true);
  row->addWidget(_search, 1);
  if (_config.backspace) {
    _backspace = new QToolButton(bottom);
    _backspace->setObjectName(QStringLiteral("emojiPanel.backspace"));
    _backspace->setAutoRaise(true);
    // A held button emits clicked again and again, so each repeat removes one more grapheme.
    _backspace->setAutoRepeat(true);
    connect(_backspace, &QToolButton::clicked, this, [this] {
      if (!_target) return;
      _target->deleteBack();
      emit changed();
    });
    row->addWidget(_backspace);
  }
  col->addWidget(_tabs);
  col->addWidget(scroll, 1);
  col->addWidget(bottom);
  connect(_search, &QLineEdit::textChanged, this, [this] { refill(); });
  onThemeChanged(this, [this, row, scroll] {
    const auto& t = Theme::current();
    _tabs->setFixedHeight(t.px(kBarHeight));
    row->setContentsMargins(t.px(8), t.px(4), t.px(8), t.px(4));
    _search->setFont(t.font(14));
    _search->setFixedHeight(t.px(kSearchHeight) - t.px(8));
    if (_backspace) {
      _backspace->setIcon(iconOf(BubbleIcon::backspace, t.scheme().primary));
      _backspace->setIconSize(QSize(t.px(22), t.px(22)));
    }
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.scheme().surface);
    pal.setColor(QPalette::Base, t.scheme().surfaceContainer);
    pal.setColor(QPalette::Text, t.scheme().onSurface);
    pal.setColor(QPalette::PlaceholderText, t.colors().muted);
    setPalette(pal);
    setAutoFillBackground(true);
    scroll->viewport()->setAutoFillBackground(false);
    setFixedHeight(t.px(_config.height));
  });
  // Must come last: it uses the tabs, the search field and the grid, all created above.
  showCategory(QStringLiteral("smileys"));
}

QSize EmojiPanel::sizeHint() const {
  const auto& t = Theme::current();
  return QSize(t.px(kColumns * 40), t.px(_config.height));
}

// The category is set before the search is cleared, because clearing fires textChanged and refills
// the grid at once, which must already show the new page. The call below covers the case where the
// search was empty and no signal came.
void EmojiPanel::showCategory(const QString& key) {
  _category = key;
  _tabs->setCurrent(key);
  if (!_search->text().isEmpty()) _search->clear();
  refill();
}

void EmojiPanel::setQuery(const QString& query) { _search->setText(query); }

void EmojiPanel::refill() {
  QStringList items;
  QList<QStringList> tones;
  const EmojiCatalog& catalog = EmojiCatalog::system();
  const QString q = _search->text().trimmed();
  // A query overrides the current tab and searches the whole catalogue. A query of spaces alone
  // counts as empty.
  if (!q.isEmpty()) {
    for (const EmojiEntry& e : catalog.search(q)) {
      items << e.text;
      tones << e.tones;
    }
  } else if (_category == QLatin1String("recent")) {
    for (const QString& r : _recents) {
      items << r;
      const EmojiEntry* e = catalog.find(r);
      // A recent emoji may be missing from the catalogue, for instance if the font check dropped
      // it. It is still shown, but without tones.
      tones << (e ? e->tones : QStringList());
    }
  } else {
    for (const EmojiCategory& c : catalog.categories()) {
      if (c.key != _category) continue;
      for (const EmojiEntry& e : c.items) {
        items << e.text;
        tones << e.tones;
      }
    }
  }
  _grid->setItems(items, tones, QStringLiteral("Здесь появятся недавние"));
}

QStringList EmojiPanel::shown() const { return _grid->items(); }

void EmojiPanel::choose(const QString& emoji) {
  // Removing before prepending keeps each emoji in the list once and moves a repeated one to the
  // front. The grid isn't refilled here, so an open recent page keeps its order until the next
  // refill.
  _recents.removeAll(emoji);
  _recents.prepend(emoji);
  // The list is full at 36: the oldest stays out instead of being replaced.
  while (_recents.size() > kRecentMax) _recents.removeLast();
  if (_prefs) spawn(_prefs->setEmojiRecent(_recents.join(QLatin1Char('\n'))), QStringLiteral("смайлики"));
  // With no target only picked is emitted; the bottom sheet relies on that.
  if (_target) {
    _target->insertEmoji(emoji);
    emit changed();
  }
  emit picked(emoji);
}

namespace {

// A modal bottom sheet with a drag handle over the emoji picker.
class EmojiSheet : public Overlay {
 public:
  EmojiSheet(std::shared_ptr<Prefs> prefs) {
    setObjectName(QStringLiteral("emojiSheet"));
    // The panel gets no target and no backspace button, since the sheet only reports a choice:
    // picked closes it with the emoji as its result.
    _panel = new EmojiPanel(EmojiPanel::Config{340, false}, std::move(prefs), nullptr, this);
    connect(_panel, &EmojiPanel::picked, this, [this](const QString& e) { close(e); });
  }
  void relayout() override {
    const auto& t = Theme::current();
    const int w = std::min(width(), t.px(640));
    // The extra 20 is the strip for the drag handle above the panel. If px leaves numbers
    // unchanged, an 800 by 600 overlay with a 340 high panel gives a sheet of 640 by 360 at (80,
    // 240), and the panel starts at y = 260.
    const int h = _panel->height() + t.px(20);
    _sheet = QRect((width() - w) / 2, height() - h, w, h);
    _panel->setGeometry(_sheet.adjusted(0, t.px(20), 0, 0));
    update();
  }
  EmojiPanel* panel() const { return _panel; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme().surface);
    // The shape reaches one corner radius below the overlay's edge, so its lower corners are
    // clipped and only the upper ones look round.
    p.drawRoundedRect(_sheet.adjusted(0, 0, 0, t.px(28)), t.pxf(28), t.pxf(28));
    QColor handle = t.scheme().onSurfaceVariant;
    handle.setAlphaF(0.4f);
    p.setBrush(handle);
    p.drawRoundedRect(QRectF(_sheet.center().x() - t.pxf(16), _sheet.top() + t.pxf(8), t.pxf(32), t.pxf(4)), 2, 2);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (!_sheet.contains(e->position().toPoint())) close();
  }

 private:
  EmojiPanel* _panel;
  QRect _sheet;
};

}  // namespace

QCoro::Task<std::optional<QString>> pickReactionEmoji(QWidget* from, std::shared_ptr<Prefs> prefs) {
  OverlayHost* host = OverlayHost::of(from);
  // Checked before the sheet is created, so there is no sheet left without an owner if the widget
  // has no host.
  if (!host) co_return std::nullopt;
  auto* sheet = new EmojiSheet(std::move(prefs));
  host->push(sheet);
  auto finished = qCoro(sheet, &Overlay::finished);
  const QVariant result = co_await std::move(finished);
  // An invalid result means the sheet ended without a choice, which callers see as nullopt and not
  // as an empty string.
  if (!result.isValid()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace pelk
