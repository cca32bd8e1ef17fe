/*
 * Lays out the settings menu: the profile card, tinted blocks of rows, and the log-out link.
 * menuBlocks() sets the grouping, while the sections' titles, subtitles and icons come from the
 * table of the settings hub. Heights travel upwards, from rows through blocks to BlocksArea, which
 * reports them to the layout; positions travel downwards, from placeBlocks() to the blocks and on
 * to their rows. Both directions share layoutFor() and the same sums, and must stay in step.
 * setUser() stores the profile, which is applied again after resizes and theme changes.
 */
#include "settings/settings_menu.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "profile/avatar_gallery.h"
#include "profile/own_pictures.h"
#include "settings/about_section.h"
#include "settings/settings_hub.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

constexpr double kRowPadV = 12, kRowSide = 16, kTile = 40, kTileGap = 14, kChevron = 18;
constexpr double kStrip = 40, kBlockRadius = 20;

// The blocks' rows: a section, or the chat folders.
struct SectionEntry {
  std::optional<SettingsSection> section;  // none: the chat folders
};
struct MenuBlock {
  QString title;
  QRgb tint;
  std::vector<SectionEntry> entries;
};

const std::vector<MenuBlock>& menuBlocks() {
  // The order matters beyond display: layoutFor() addresses the blocks by the indexes 0 to 3, so
  // adding, removing or moving one means changing that method too.
  static const std::vector<MenuBlock> all = {
      {QStringLiteral("Аккаунт"), 0xFF9A8CE7, {{SettingsSection::profile}, {SettingsSection::accounts}, {SettingsSection::security}}},
      {QStringLiteral("Внешний вид"), 0xFF72A6DD, {{SettingsSection::appearance}, {std::nullopt}}},
      {QStringLiteral("Общение"), 0xFF68B9A8, {{SettingsSection::notifications}, {SettingsSection::calls}, {SettingsSection::media}}},
      {QStringLiteral("Приложение"), 0xFFD4A16F, {{SettingsSection::host}, {SettingsSection::about}}},
  };
  return all;
}

// The blocks in their own widget, placed by width.
class BlocksArea : public QWidget {
 public:
  BlocksArea(SettingsMenu& menu, QWidget* parent) : QWidget(parent), _menu(menu) {}
  // Makes the parent layout ask for a height at the given width; the number of columns, and so the
  // height, depends on it.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return _menu.blocksHeight(width); }
  QSize sizeHint() const override { return QSize(width(), heightForWidth(std::max(1, width()))); }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  SettingsMenu& _menu;
};

}  // namespace

// Rows ---------------------------------------------------------------------------------

SettingsMenuRow::SettingsMenuRow(IconKind icon, const QString& title, const QString& subtitle, QColor tint, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _subtitle(subtitle), _tint(tint) {
  setText(title);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // The texts are painted by hand, so the subtitle would otherwise be unknown to screen readers.
  setAccessibleName(title);
  setAccessibleDescription(subtitle);
}

int SettingsMenuRow::textRoom(int width) const {
  const auto& t = Theme::current();
  // The fixed parts add up to 16 + 40 + 14 + 8 + 18 + 16 = 112 units, so a row 400 wide leaves 288
  // at scale 1. The floor of 1 keeps the wrapping rectangle from being empty or negative. Height
  // and painting both call this, so they wrap alike.
  return std::max(1, width - t.px(kRowSide + kTile + kTileGap + 8 + kChevron + kRowSide));
}

int SettingsMenuRow::heightForWidth(int width) const {
  const auto& t = Theme::current();
  const QFontMetrics tm(t.font(16, QFont::Medium)), sm(t.font(13));
  const int sub = sm.boundingRect(QRect(0, 0, textRoom(width), 10000), Qt::TextWordWrap, _subtitle).height();
  // At scale 1 a title of 20 and a subtitle of 16 make 38, so the tile's 40 decides and the row is
  // 64 high; a subtitle wrapped to 32 makes 54 and a row of 78.
  return std::max(t.px(kTile), tm.height() + t.px(2) + sub) + 2 * t.px(kRowPadV);
}

void SettingsMenuRow::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) p.fillRect(rect(), tone::withAlpha(t.scheme().onSurface, 0.04));
  const int side = t.px(kRowSide);
  const QRectF tile(side, (height() - t.px(kTile)) / 2.0, t.px(kTile), t.px(kTile));
  p.setPen(Qt::NoPen);
  p.setBrush(tone::withAlpha(_tint, 0.16));
  p.drawRoundedRect(tile, t.pxf(12), t.pxf(12));
  const double icon = t.pxf(22);
  paintIcon(p, _icon, QRectF(tile.center() - QPointF(icon / 2, icon / 2), QSizeF(icon, icon)), _tint);
  const int x = qRound(tile.right()) + t.px(kTileGap);
  const int room = textRoom(width());
  const QFont tf = t.font(16, QFont::Medium), sf = t.font(13);
  const QFontMetrics tm(tf), sm(sf);
  const int subH = sm.boundingRect(QRect(0, 0, room, 10000), Qt::TextWordWrap, _subtitle).height();
  const int y = (height() - tm.height() - t.px(2) - subH) / 2;
  p.setFont(tf);
  p.setPen(t.scheme().onSurface);
  p.drawText(QRect(x, y, room, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(text(), Qt::ElideRight, room));
  p.setFont(sf);
  p.setPen(t.colors().muted);
  p.drawText(QRect(x, y + tm.height() + t.px(2), room, subH), Qt::AlignLeft | Qt::TextWordWrap, _subtitle);
  const double chev = t.pxf(kChevron);
  paintIcon(p, IconKind::chevron, QRectF(width() - side - chev, (height() - chev) / 2, chev, chev), t.colors().muted);
}

// Blocks -------------------------------------------------------------------------------

SettingsBlock::SettingsBlock(const QString& title, QColor tint, QWidget* parent)
    : QWidget(parent), _title(title), _tint(tint) {
  setObjectName(QStringLiteral("settings.block.") + title);
}

SettingsMenuRow* SettingsBlock::addRow(IconKind icon, const QString& title, const QString& subtitle) {
  auto* row = new SettingsMenuRow(icon, title, subtitle, _tint, this);
  row->setObjectName(QStringLiteral("settings.row.") + title);
  _rows.push_back(row);
  place();
  return row;
}

int SettingsBlock::stripHeight() const { return Theme::current().px(kStrip); }

int SettingsBlock::heightForWidth(int width) const {
  int h = stripHeight();
  // One extra pixel per row leaves room for the divider, and after the last row for the border. A
  // strip of 40 with rows of 64 and 78 gives 40 + 65 + 79 = 184.
  for (SettingsMenuRow* r : _rows) h += r->heightForWidth(width) + 1;
  return h;
}

void SettingsBlock::resizeEvent(QResizeEvent*) { place(); }

void SettingsBlock::place() {
  // Must add up as in heightForWidth(): with the same numbers the rows start at 40 and 105.
  int y = stripHeight();
  for (SettingsMenuRow* r : _rows) {
    const int h = r->heightForWidth(width());
    r->setGeometry(0, y, width(), h);
    y += h + 1;
  }
}

void SettingsBlock::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, a pen of width 1 covers whole pixels and stays within the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath card;
  card.addRoundedRect(box, t.pxf(kBlockRadius), t.pxf(kBlockRadius));
  p.fillPath(card, InterfaceColors::panel());
  p.save();
  // The clip rounds the strip's upper corners. It is lifted before the border is drawn, since the
  // path runs through the middle of that line and would cut off its outer half.
  p.setClipPath(card);
  p.fillRect(QRectF(0, 0, width(), stripHeight()), tone::withAlpha(_tint, InterfaceColors::dark() ? 0.16 : 0.12));
  p.restore();
  p.strokePath(card, QPen(InterfaceColors::line(), 1));
  p.setFont(t.font(13, QFont::DemiBold));
  p.setPen(tone::mix(_tint, t.scheme().onSurface, 0.35));
  p.drawText(QRect(t.px(kRowSide), 0, width() - 2 * t.px(kRowSide), stripHeight()), Qt::AlignLeft | Qt::AlignVCenter,
             _title);
  // Dividers between the rows, from the text's start.
  p.setPen(QPen(InterfaceColors::line(), 1));
  const double from = t.pxf(kRowSide + kTile + kTileGap);
  // Starts at the second row, as the strip already sets off the first. The line lies in the middle
  // of the spare pixel above the row: for a row at 105 that is 104.5.
  for (size_t i = 1; i < _rows.size(); ++i) {
    const double y = _rows[i]->y() - 0.5;
    p.drawLine(QPointF(from, y), QPointF(width(), y));
  }
}

// Menu ---------------------------------------------------------------------------------

SettingsMenu::SettingsMenu(QPointer<PelkClient> client, QWidget* parent) : QWidget(parent), _client(std::move(client)) {
  setObjectName(QStringLiteral("settings.menu"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* card = new InterfaceCard(QMargins(20, 20, 20, 20), Theme::current().scheme().primary, this);
  card->setObjectName(QStringLiteral("settings.profileCard"));
  _card = card;
  auto* cardRow = new QHBoxLayout;
  _avatar = new Avatar({}, 64, card);
  _avatar->setObjectName(QStringLiteral("settings.avatar"));
  _avatar->setCursor(Qt::PointingHandCursor);
  _avatar->installEventFilter(this);
  auto* who = new QVBoxLayout;
  _name = new QLabel(card);
  _name->setObjectName(QStringLiteral("settings.name"));
  _user = new QLabel(card);
  _user->setObjectName(QStringLiteral("settings.username"));
  for (QLabel* l : {_name, _user}) {
    l->setTextFormat(Qt::PlainText);
    // Allows the labels to become narrower than their text, so a long name cannot hold the menu
    // wide; setUser() shortens it to fit.
    l->setMinimumWidth(1);
  }
  auto* edit = new TextLink(QStringLiteral("Редактировать профиль"), card);
  edit->setObjectName(QStringLiteral("settings.editProfile"));
  edit->setGlyph(IconKind::pencil);
  who->addWidget(_name);
  who->addWidget(_user);
  who->addWidget(edit, 0, Qt::AlignLeft);
  cardRow->addWidget(_avatar, 0, Qt::AlignTop);
  cardRow->addLayout(who, 1);
  card->content()->addLayout(cardRow);
  column->addWidget(card);

  _blocksArea = new BlocksArea(*this, this);
  _blocksArea->setObjectName(QStringLiteral("settings.blocks"));
  for (const MenuBlock& b : menuBlocks()) {
    auto* block = new SettingsBlock(b.title, QColor::fromRgba(b.tint), _blocksArea);
    for (const SectionEntry& e : b.entries) {
      SettingsMenuRow* row = nullptr;
      if (e.section) {
        for (const SettingsSectionInfo& info : settingsSections()) {
          if (info.section == *e.section) row = block->addRow(sectionIcon(info.section), info.title, info.subtitle);
        }
      } else {
        row = block->addRow(IconKind::folder, QStringLiteral("Папки чатов"), QStringLiteral("Вкладки, порядок и закреплённые чаты"));
      }
      if (!row) continue;
      const std::optional<SettingsSection> section = e.section;
      // Each handler holds its own copy of the section, none for the folders, and looks for the
      // HomeController at the click, not while the menu is being built.
      connect(row, &QAbstractButton::clicked, this, [this, section] {
        HomeController* home = HomeController::of(this);
        if (!home) return;
        if (section) home->open(SettingsPage{*section});
        else home->open(FoldersPage{});
      });
    }
    _blocks.push_back(block);
  }
  // The area goes into the column after the blocks are filled, since its height in two columns
  // needs the four of them.
  column->addWidget(_blocksArea);

  auto* logoutButton = new TextLink(QStringLiteral("Выйти из аккаунта"), this);
  logoutButton->setObjectName(QStringLiteral("settings.logout"));
  logoutButton->setGlyph(IconKind::logout);
  _logout = logoutButton;
  column->addWidget(logoutButton, 0, Qt::AlignLeft);
  column->addStretch(1);

  connect(edit, &QPushButton::clicked, this, [this] {
    if (HomeController* home = HomeController::of(this)) home->open(SettingsPage{SettingsSection::profile});
  });
  connect(logoutButton, &QPushButton::clicked, this, [this] { spawn(logout(), QStringLiteral("Выход")); });
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    column->setSpacing(t.px(kGap));
    cardRow->setSpacing(t.px(18));
    who->setSpacing(t.px(2));
    _name->setFont(t.font(23, QFont::Bold));
    setLabelColor(_name, t.scheme().onSurface);
    _user->setFont(t.font(14));
    setLabelColor(_user, t.scheme().onSurfaceVariant);
    logoutButton->setColor(t.scheme().error);
    if (_me) setUser(*_me);
    // The wanted height follows the fonts and the scale, so the layout is told to ask again. If
    // the area keeps its size no resize event comes, hence the direct placeBlocks().
    _blocksArea->updateGeometry();
    placeBlocks();
  });
}

void SettingsMenu::setUser(const UserPublic& me) {
  _me = me;
  _avatar->setSpec({AvatarKind::user, me.id, me.displayName, me.avatar, false});
  // The name is shortened to the label's present width, but not below 40 pixels, so a label
  // squeezed narrower still asks for a few letters. The full name stays available as the tooltip.
  const int room = std::max(40, _name->width());
  _name->setText(QFontMetrics(_name->font()).elidedText(me.displayName, Qt::ElideRight, room));
  _name->setToolTip(me.displayName);
  _user->setText(QStringLiteral("@") + me.username);
}

bool SettingsMenu::eventFilter(QObject* watched, QEvent* e) {
  // A tap on the avatar opens the own pictures, with the change among their actions.
  if (watched == _avatar && e->type() == QEvent::MouseButtonRelease && _me &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    // The callback may run after the menu is gone; the guarded pointer keeps it from using a
    // destroyed one.
    QPointer<SettingsMenu> self = this;
    openAvatarGallery(this, *_me, [self] {
      if (self) spawn(changeAvatar(self), QStringLiteral("Аватар"));
    });
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

std::vector<std::vector<SettingsBlock*>> SettingsMenu::layoutFor(int width) const {
  const auto& t = Theme::current();
  // Аккаунт, Внешний вид, Общение, Приложение; in two columns the first and third on the left.
  if (width / t.scale() < kTwoColumnsFrom) return {_blocks};
  return {{_blocks[0], _blocks[2]}, {_blocks[1], _blocks[3]}};
}

int SettingsMenu::blocksHeight(int width) const {
  const auto& t = Theme::current();
  const auto cols = layoutFor(width);
  const int gap = t.px(kGap);
  // Whole-number division may leave a pixel unused at the right. For a width of 816 and a gap of
  // 16, two columns get 400 each.
  const int colW = (width - gap * int(cols.size() - 1)) / int(cols.size());
  int tallest = 0;
  for (const auto& col : cols) {
    int h = 0;
    // h is still 0 for a column's first block, so gaps are counted between blocks and not above
    // the first: 184 and 120 with a gap of 16 make 320.
    for (SettingsBlock* b : col) h += b->heightForWidth(colW) + (h > 0 ? gap : 0);
    tallest = std::max(tallest, h);
  }
  return tallest;
}

void SettingsMenu::resizeEvent(QResizeEvent*) {
  if (_me) setUser(*_me);
}

void SettingsMenu::placeBlocks() {
  const auto& t = Theme::current();
  const int width = _blocksArea->width();
  const auto cols = layoutFor(width);
  const int gap = t.px(kGap);
  const int colW = (width - gap * int(cols.size() - 1)) / int(cols.size());
  for (size_t c = 0; c < cols.size(); ++c) {
    int y = 0;
    for (SettingsBlock* b : cols[c]) {
      const int h = b->heightForWidth(colW);
      // A changed size sends a resize event to the block, which then places its own rows.
      b->setGeometry(int(c) * (colW + gap), y, colW, h);
      y += h + gap;
    }
  }
}

std::vector<QStringList> SettingsMenu::columns() const {
  std::vector<QStringList> out;
  for (const auto& col : layoutFor(_blocksArea->width())) {
    QStringList titles;
    for (SettingsBlock* b : col) titles << b->title();
    out.push_back(titles);
  }
  return out;
}

QCoro::Task<void> SettingsMenu::logout() {
  auto leaving = askAndLogOut(this, _client);
  co_await std::move(leaving);
}

// Placing hangs on the area's own resize and not on the menu's, because the column count is taken
// from the area's width, which the menu's layout sets.
void BlocksArea::resizeEvent(QResizeEvent*) { _menu.placeBlocks(); }

}  // namespace pelk
