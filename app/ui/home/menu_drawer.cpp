/*
 * Builds the side drawer as one column of widgets in the constructor and keeps it current from
 * there. refresh() copies the client's own profile and the theme's darkness into the avatar,
 * labels and night switch; it runs at the end of construction and on each change signal of the
 * client or the theme. Sizes, fonts and colours are set apart from that, in the theme callback. A
 * click on an entry goes through closeThen(), which needs the drawer handed in by setDrawer() to
 * have something to close.
 */
#include "home/menu_drawer.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "providers/home_controller.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/interface_surface.h"
#include "widgets/logo.h"
#include "widgets/menus.h"
#include "widgets/saved_messages.h"

#ifndef PELK_VERSION
// Must be a string literal with its quotes, since versionLine() passes it to QStringLiteral. With
// this fallback the line reads "Pelk 0".
#define PELK_VERSION "0"
#endif

namespace pelk {

namespace {

// A row with a leading icon and a title.
class DrawerEntry : public QPushButton {
 public:
  DrawerEntry(IconKind icon, const QString& title, QWidget* parent) : QPushButton(title, parent), _icon(icon) {
    setCursor(Qt::PointingHandCursor);
    onThemeChanged(this, [this] {
      setFixedHeight(Theme::current().px(48));
      setFont(Theme::current().font(15));
      update();
    });
  }

 protected:
  // Replaces the button's own painting completely, so hover is the one state with a look of its
  // own. Text and font still live in the QPushButton and are read back from it.
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    if (underMouse()) p.fillRect(rect(), tone::withAlpha(t.scheme().onSurface, 0.06));
    const int icon = t.px(22);
    p.drawPixmap(t.px(20), (height() - icon) / 2, drawIcon(_icon, t.scheme().onSurfaceVariant, icon, devicePixelRatioF()));
    p.setPen(t.scheme().onSurface);
    p.setFont(font());
    // The inset of 62 is the left margin 20, the icon 22 and a gap of 20. The night row uses the
    // same three numbers as margin, pixmap size and spacing, so a change here has to be made there
    // too.
    p.drawText(rect().adjusted(t.px(20 + 22 + 20), 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  IconKind _icon;
};

}  // namespace

QString versionLine() { return QStringLiteral("Pelk ") + QStringLiteral(PELK_VERSION); }

MenuDrawer::MenuDrawer(PelkClient* client, ChatsModel* chats, HomeController* home, QWidget* barHost, QWidget* parent)
    : QWidget(parent), _client(client), _chats(chats), _home(home), _barHost(barHost) {
  setObjectName(QStringLiteral("home.drawer"));
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _header = new QWidget(this);
  _header->setObjectName(QStringLiteral("drawer.header"));
  auto* head = new QVBoxLayout(_header);
  _avatar = new Avatar({}, 64, _header);
  _name = new QLabel(_header);
  _name->setTextFormat(Qt::PlainText);
  _name->setObjectName(QStringLiteral("drawer.name"));
  _user = new QLabel(_header);
  _user->setTextFormat(Qt::PlainText);
  _user->setObjectName(QStringLiteral("drawer.user"));
  for (QLabel* l : {_name, _user}) l->setTextFormat(Qt::PlainText);
  head->addWidget(_avatar, 0, Qt::AlignLeft);
  head->addWidget(_name);
  head->addWidget(_user);
  column->addWidget(_header);
  auto* gap = new QWidget(this);
  column->addWidget(gap);

  struct Item {
    IconKind icon;
    QString title, key;
    std::function<void()> open;
  };
  // The lambdas read the members at click time. _home is a QPointer, so if the controller is gone
  // by then, the three page entries just close the drawer.
  const std::vector<Item> items = {
      {IconKind::bookmark, QStringLiteral("Избранное"), QStringLiteral("drawer.saved"),
       [this] { spawn(openSavedMessagesWith(_chats, _home, _barHost), QStringLiteral("Избранное")); }},
      {IconKind::groupAdd, QStringLiteral("Создать группу"), QStringLiteral("drawer.group"),
       [this] { if (_home) _home->open(NewGroupPage{}, true); }},
      {IconKind::folder, QStringLiteral("Папки чатов"), QStringLiteral("drawer.folders"),
       [this] { if (_home) _home->open(FoldersPage{}, true); }},
      {IconKind::sliders, QStringLiteral("Настройки"), QStringLiteral("drawer.settings"),
       [this] { if (_home) _home->open(SettingsPage{}, true); }},
  };
  for (const Item& item : items) {
    auto* entry = new DrawerEntry(item.icon, item.title, this);
    entry->setObjectName(item.key);
    // Copied out because the click handler outlives items, which ends with the constructor.
    auto open = item.open;
    connect(entry, &QPushButton::clicked, this, [this, open] { closeThen(open); });
    column->addWidget(entry);
  }
  // As tall as an entry, with the icon and text where the entries have theirs.
  auto* nightBox = new QWidget(this);
  auto* nightRow = new QHBoxLayout(nightBox);
  auto* moon = new QLabel(nightBox);
  moon->setTextFormat(Qt::PlainText);
  auto* nightLabel = new QLabel(QStringLiteral("Ночной режим"), nightBox);
  nightLabel->setTextFormat(Qt::PlainText);
  _night = new QCheckBox(nightBox);
  _night->setObjectName(QStringLiteral("drawer.night"));
  nightRow->addWidget(moon);
  nightRow->addWidget(nightLabel, 1);
  nightRow->addWidget(_night);
  column->addWidget(nightBox);
  auto* line = new QWidget(this);
  column->addWidget(line);
  auto* footer = new QHBoxLayout;
  auto* logo = new PelkLogo(26, this);
  auto* version = new QLabel(versionLine(), this);
  version->setTextFormat(Qt::PlainText);
  version->setObjectName(QStringLiteral("drawer.version"));
  footer->addWidget(logo);
  footer->addWidget(version, 1);
  column->addLayout(footer);
  // Takes up the spare height, which keeps the rows at their own height and the footer right below
  // the line.
  column->addStretch(1);

  // Listens to clicked, not toggled: refresh() calls setChecked(), which emits toggled, and a
  // theme change would then be written back to the client as an explicit choice.
  connect(_night, &QCheckBox::clicked, this, [this](bool on) {
    // Explicitly dark or light, never back to following the system.
    if (_client) _client->setThemeMode(on ? ThemeMode::dark : ThemeMode::light);
  });
  if (_client) connect(_client, &PelkClient::changed, this, &MenuDrawer::refresh);
  connect(&Theme::current(), &Theme::changed, this, &MenuDrawer::refresh);

  // The captured layouts and widgets all belong to this drawer's tree, so the plain pointers stay
  // valid as long as the drawer does.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    head->setContentsMargins(t.px(20), t.px(20), t.px(20), t.px(16));
    head->setSpacing(0);
    _name->setContentsMargins(0, t.px(14), 0, t.px(2));
    _name->setFont(t.font(17, QFont::Medium));
    _user->setFont(t.font(14));
    // Fixed white in both themes, because paintEvent() puts a strong blue or a dark blue behind
    // the header. The user name has alpha 178 of 255, about 70 %.
    setLabelColor(_name, Qt::white);
    setLabelColor(_user, QColor(255, 255, 255, 178));
    gap->setFixedHeight(t.px(6));
    nightBox->setFixedHeight(t.px(48));
    nightRow->setContentsMargins(t.px(20), 0, t.px(16), 0);
    nightRow->setSpacing(t.px(20));
    moon->setPixmap(drawIcon(IconKind::moon, t.scheme().onSurfaceVariant, t.px(22), devicePixelRatioF()));
    nightLabel->setFont(t.font(15));
    setLabelColor(nightLabel, t.scheme().onSurface);
    line->setFixedHeight(std::max(1, t.px(1)));
    line->setStyleSheet(QStringLiteral("background:%1").arg(InterfaceColors::line().name(QColor::HexArgb)));
    footer->setContentsMargins(t.px(20), t.px(14), t.px(20), t.px(14));
    footer->setSpacing(t.px(10));
    version->setFont(t.font(13));
    setLabelColor(version, t.colors().muted);
    update();
  });
  refresh();
}

// Works with no client and with no profile yet: the avatar is hidden, the name is empty and the
// user label holds just the "@".
void MenuDrawer::refresh() {
  const std::optional<MeDto> me = _client ? _client->me() : std::nullopt;
  _avatar->setVisible(me.has_value());
  if (me) _avatar->setSpec({AvatarKind::user, me->user.id, me->user.displayName, me->user.avatar, false});
  _name->setText(me ? me->user.displayName : QString());
  _user->setText(QStringLiteral("@") + (me ? me->user.username : QString()));
  // Taken from the theme in effect rather than from a stored mode, so the switch is also right
  // when the theme changed by some way other than this switch.
  _night->setChecked(Theme::current().target().dark());
  update();
}

QString MenuDrawer::nameText() const { return _name->text(); }
QString MenuDrawer::userText() const { return _user->text(); }
// isHidden() looks at the avatar's own flag. isVisible() would also be false whenever the drawer
// itself is not on screen.
bool MenuDrawer::avatarShown() const { return !_avatar->isHidden(); }
bool MenuDrawer::nightOn() const { return _night->isChecked(); }

// Runs the action in the same call, right after close(), and also when no drawer was set. The
// action must not be empty, as calling an empty std::function throws.
void MenuDrawer::closeThen(std::function<void()> then) {
  if (_drawer) _drawer->close();
  then();
}

void MenuDrawer::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.fillRect(rect(), t.scheme().surface);
  // The drawer paints the header's band itself, across its full width. QRect::bottom() is the last
  // row inside, hence the + 1: a header 130 high at the top has bottom 129 and gets a band of 130.
  p.fillRect(QRect(0, 0, width(), _header->geometry().bottom() + 1),
             t.dark() ? QColor(0x24, 0x2F, 0x3D) : QColor(0x33, 0x90, 0xEC));
}

// Escape is consumed even without a drawer; other keys go to the base class, which passes them on
// to the parent.
void MenuDrawer::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    if (_drawer) _drawer->close();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Without the focus, keyPressEvent() would not receive Escape after opening.
void MenuDrawer::showEvent(QShowEvent*) { setFocus(Qt::PopupFocusReason); }

}  // namespace pelk
