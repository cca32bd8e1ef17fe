/*
 * Shows the settings entry page and holds the section table that it and the settings menu are
 * built from. The constructor creates one card for each entry of that table; afterwards
 * layoutCards() decides which cards show, where they stand and how high their area is. It runs
 * again after a change of search text, width, theme or profile. refresh() copies the signed-in
 * user into the profile card on show and when the client signals a change. Clicks that lead to
 * another page hand its description to the HomeController.
 */
#include "settings/settings_hub.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "home/menu_drawer.h"
#include "widgets/menus.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// One section card: icon tile, title, subtitle, chevron.
class SectionCard : public QWidget {
 public:
  SectionCard(SettingsSectionInfo info, QWidget* parent) : QWidget(parent), _info(std::move(info)) {
    setCursor(Qt::PointingHandCursor);
    // With WA_Hover Qt repaints the card when the pointer enters or leaves; paintEvent reads
    // underMouse() and would otherwise keep a stale colour.
    setAttribute(Qt::WA_Hover);
  }
  const SettingsSectionInfo& info() const { return _info; }
  // Must use the same fonts and gaps as paintEvent, or the text would be cut off or sit wrongly.
  // The fixed parts take 20 + 48 + 16 + 8 + 18 + 20 = 130 units, so at scale 1 a card 400 wide
  // leaves 270 for text.
  int heightFor(int width) const {
    const auto& t = Theme::current();
    const int textW = width - t.px(20 + 48 + 16 + 8 + 18 + 20);
    const QFontMetrics tf(t.font(16, QFont::DemiBold)), sf(t.font(12));
    const int sub = sf.boundingRect(QRect(0, 0, std::max(1, textW), 10000), Qt::TextWordWrap, _info.subtitle).height();
    // The tile's 48 is the least inner height, and 40 is the padding above and below together. At
    // scale 1, a title of 20 and a wrapped subtitle of 32 give 20 + 6 + 37 = 63, hence a card of
    // 103; a one-line subtitle of 16 gives 44, so the tile wins and the card is 88.
    return std::max(t.px(48), tf.height() + t.px(6) + qRound(sub * 1.15)) + t.px(40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(underMouse() ? tone::mix(t.scheme().surfaceLow, t.scheme().onSurface, 0.04) : t.scheme().surfaceLow);
    p.drawRoundedRect(QRectF(rect()), t.pxf(18), t.pxf(18));
    const int pad = t.px(20);
    const QRectF tile(pad, (height() - t.px(48)) / 2.0, t.px(48), t.px(48));
    p.setBrush(tone::withAlpha(t.scheme().primary, 0.09));
    p.drawRoundedRect(tile, t.pxf(14), t.pxf(14));
    const int icon = t.px(24);
    p.drawPixmap(QPointF(tile.center().x() - icon / 2.0, tile.center().y() - icon / 2.0),
                 drawIcon(sectionIcon(_info.section), t.scheme().primary, icon, devicePixelRatioF()));
    const int x = qRound(tile.right()) + t.px(16);
    // What is left between the text's start and the chevron; at scale 1 it equals the width
    // heightFor() measured with, so the subtitle wraps at the same words.
    const int room = width() - x - t.px(8 + 18) - pad;
    const QFont tf = t.font(16, QFont::DemiBold), sf = t.font(12);
    const QFontMetrics tm(tf), sm(sf);
    const int subH = sm.boundingRect(QRect(0, 0, std::max(1, room), 10000), Qt::TextWordWrap, _info.subtitle).height();
    const int block = tm.height() + t.px(6) + subH;
    const int y = (height() - block) / 2;
    p.setFont(tf);
    p.setPen(t.scheme().onSurface);
    p.drawText(QRect(x, y, room, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(_info.title, Qt::ElideRight, room));
    p.setFont(sf);
    p.setPen(t.colors().muted);
    p.drawText(QRect(x, y + tm.height() + t.px(6), room, subH), Qt::AlignLeft | Qt::TextWordWrap, _info.subtitle);
    const int chev = t.px(18);
    p.drawPixmap(width() - pad - chev, (height() - chev) / 2, drawIcon(IconKind::chevron, t.colors().muted, chev, devicePixelRatioF()));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Qt sends the release to the widget that took the press, even when the pointer has left it:
    // dragging off the card before letting go cancels the click.
    if (!rect().contains(e->position().toPoint())) return;
    if (HomeController* home = HomeController::of(this)) home->open(SettingsPage{_info.section});
  }

 private:
  SettingsSectionInfo _info;
};

// The folders row: icon, title, subtitle, chevron.
class FoldersRow : public QWidget {
 public:
  explicit FoldersRow(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("settings.folders"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    const int icon = t.px(24);
    p.drawPixmap(t.px(16), (height() - icon) / 2, drawIcon(IconKind::folder, t.scheme().onSurfaceVariant, icon, devicePixelRatioF()));
    const int x = t.px(16 + 24 + 20);
    const QFont tf = t.font(16), sf = t.font(13);
    const QFontMetrics tm(tf), sm(sf);
    const int y = (height() - tm.height() - sm.height()) / 2;
    p.setFont(tf);
    p.setPen(t.scheme().onSurface);
    p.drawText(QRect(x, y, width() - x, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Папки чатов"));
    p.setFont(sf);
    p.setPen(t.colors().muted);
    p.drawText(QRect(x, y + tm.height(), width() - x, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Вкладки, порядок и закреплённые переписки"));
    const int chev = t.px(18);
    p.drawPixmap(width() - t.px(16) - chev, (height() - chev) / 2, drawIcon(IconKind::chevron, t.colors().muted, chev, devicePixelRatioF()));
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    if (HomeController* home = HomeController::of(this)) home->open(FoldersPage{});
  }
};

}  // namespace

IconKind sectionIcon(SettingsSection s) {
  // There is no default case, so compilers that check switches over enums can point out a section
  // added without an icon. The return after the switch covers values outside the enum.
  switch (s) {
    case SettingsSection::profile: return IconKind::person;
    case SettingsSection::accounts: return IconKind::devices;
    case SettingsSection::notifications: return IconKind::bell;
    case SettingsSection::appearance: return IconKind::palette;
    case SettingsSection::media: return IconKind::media;
    case SettingsSection::security: return IconKind::shield;
    case SettingsSection::calls: return IconKind::phone;
    case SettingsSection::host: return IconKind::server;
    case SettingsSection::about: return IconKind::info;
  }
  return IconKind::info;
}

const std::vector<SettingsSectionInfo>& settingsSections() {
  // Built on the first call and kept until the program ends, so the returned reference may be
  // held. The order here is the order of the cards, and the titles go into object names such as
  // "settings.card.Профиль", so renaming one changes that name as well.
  static const std::vector<SettingsSectionInfo> all = {
      {SettingsSection::profile, QStringLiteral("Профиль"), QStringLiteral("Имя, о себе, фото и фон профиля")},
      {SettingsSection::accounts, QStringLiteral("Аккаунты"), QStringLiteral("Люди и серверы, между которыми можно переключаться")},
      {SettingsSection::notifications, QStringLiteral("Уведомления и звуки"), QStringLiteral("Что показывать, звук сообщения и звонка")},
      {SettingsSection::appearance, QStringLiteral("Оформление"), QStringLiteral("Темы, фоны, сообщения, значок")},
      {SettingsSection::media, QStringLiteral("Медиа"), QStringLiteral("Кружки и видео, фото, автозагрузка")},
      {SettingsSection::security, QStringLiteral("Безопасность"), QStringLiteral("Шифрование, устройства, код-пароль, почта")},
      {SettingsSection::calls, QStringLiteral("Звонки"), QStringLiteral("Микрофон, камера и звук")},
      {SettingsSection::host, QStringLiteral("Свой сервер"), QStringLiteral("Поднять Pelk на своём компьютере")},
      {SettingsSection::about, QStringLiteral("О приложении"), QStringLiteral("Версия, сервер, обновления")},
  };
  return all;
}

std::vector<SettingsSectionInfo> filterSections(const QString& query) {
  std::vector<SettingsSectionInfo> out;
  const QString q = query.toLower();
  for (const auto& s : settingsSections())
    if ((s.title + QLatin1Char(' ') + s.subtitle).toLower().contains(q)) out.push_back(s);
  return out;
}

// Expects unscaled units, which is why layoutCards() divides by the theme's scale: 679 gives one
// card, 680 two.
int cardsPerRow(double width) { return width >= 680 ? 2 : 1; }

PelkSettingsPage::PelkSettingsPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings.hub"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The page's content sits inside this one widget, so refresh() can hide it with a single call.
  _body = new QWidget(this);
  outer->addWidget(_body);
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _top = new QWidget(_body);
  auto* topRow = new QHBoxLayout(_top);
  auto* title = new QLabel(QStringLiteral("Настройки"), _top);
  title->setTextFormat(Qt::PlainText);
  auto* qr = new IconButton(IconKind::qr, QStringLiteral("Мой QR-код"), 40, 22, _top);
  qr->setObjectName(QStringLiteral("settings.qr"));
  topRow->addWidget(title, 1);
  topRow->addWidget(qr);
  column->addWidget(_top);
  _scroll = new QScrollArea(_body);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->viewport()->setAutoFillBackground(false);
  auto* holder = new QWidget;
  holder->setAutoFillBackground(false);
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  _content = new QWidget(holder);
  // A starting value: layoutCards() sets a fixed width, which replaces this maximum.
  _content->setMaximumWidth(1000);
  centre->addWidget(_content, 0, Qt::AlignTop | Qt::AlignHCenter);
  auto* list = new QVBoxLayout(_content);
  // The page pads the content itself (layoutCards): the layout adds none.
  list->setContentsMargins(0, 0, 0, 0);
  _profileCard = new FilledPanel([] { return tone::withAlpha(Theme::current().scheme().primaryContainer, 0.32); }, 24,
                                 _content);
  auto* cardRow = new QHBoxLayout(_profileCard);
  _avatar = new Avatar({}, 72, _profileCard);
  auto* who = new QVBoxLayout;
  _name = new QLabel(_profileCard);
  _name->setTextFormat(Qt::PlainText);
  _name->setObjectName(QStringLiteral("settings.name"));
  _name->setWordWrap(true);
  _user = new QLabel(_profileCard);
  _user->setTextFormat(Qt::PlainText);
  for (QLabel* l : {_name, _user}) l->setTextFormat(Qt::PlainText);
  auto* edit = new TextLink(QStringLiteral("Изменить профиль"), _profileCard);
  edit->setObjectName(QStringLiteral("settings.editProfile"));
  who->addWidget(_name);
  who->addWidget(_user);
  who->addWidget(edit, 0, Qt::AlignLeft);
  cardRow->addWidget(_avatar, 0, Qt::AlignTop);
  cardRow->addLayout(who, 1);
  list->addWidget(_profileCard);
  auto* searchField = new TextField(QStringLiteral("settings.search"), QStringLiteral("Найти настройку"), IconKind::search, _content);
  _search = searchField->edit();
  // The field lays out its own insides: the space around it belongs to a box of its own.
  auto* searchBox = new QVBoxLayout;
  searchBox->addWidget(searchField);
  list->addLayout(searchBox);
  // Has no layout of its own; layoutCards() places the cards and sets the height by hand.
  _cards = new QWidget(_content);
  list->addWidget(_cards);
  for (const auto& info : settingsSections()) {
    auto* card = new SectionCard(info, _cards);
    card->setObjectName(QStringLiteral("settings.card.") + info.title);
    // Stored as plain widgets, as SectionCard is known in this .cpp alone. The static_casts in
    // layoutCards() and cardTitles() rely on nothing else being put in this vector.
    _cardWidgets.push_back(card);
  }
  _folders = new FoldersRow(_content);
  list->addWidget(_folders);
  auto* footer = new QHBoxLayout;
  auto* lock = new QLabel(_content);
  lock->setTextFormat(Qt::PlainText);
  auto* version = new QLabel(versionLine(), _content);
  version->setTextFormat(Qt::PlainText);
  version->setObjectName(QStringLiteral("settings.version"));
  auto* logoutButton = new TextLink(QStringLiteral("Выйти"), _content);
  logoutButton->setObjectName(QStringLiteral("settings.logout"));
  footer->addWidget(lock);
  footer->addWidget(version, 1);
  footer->addWidget(logoutButton);
  list->addLayout(footer);
  list->addStretch(1);
  _scroll->setWidget(holder);
  column->addWidget(_scroll, 1);
  // The cards follow the viewport, which narrows when the scroll bar appears.
  _scroll->viewport()->installEventFilter(this);

  connect(_search, &QLineEdit::textChanged, this, [this] { layoutCards(); });
  connect(edit, &QPushButton::clicked, this, [this] {
    if (HomeController* home = HomeController::of(this)) home->open(SettingsPage{SettingsSection::profile});
  });
  connect(qr, &QPushButton::clicked, this, [this] {
    if (HomeController* home = HomeController::of(this)) home->open(ProfileQrPage{_client ? _client->ownId() : 0});
  });
  connect(logoutButton, &QPushButton::clicked, this, [this] { spawn(logout(), QStringLiteral("Выход")); });

  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    topRow->setContentsMargins(t.px(20), t.px(12), t.px(16), t.px(8));
    title->setFont(t.font(22, QFont::DemiBold));
    setLabelColor(title, t.scheme().onSurface);
    list->setSpacing(0);
    cardRow->setContentsMargins(t.px(24), t.px(24), t.px(24), t.px(24));
    cardRow->setSpacing(t.px(20));
    who->setSpacing(t.px(6));
    _name->setFont(t.font(24, QFont::Bold));
    setLabelColor(_name, t.scheme().onSurface);
    _user->setFont(t.font(14));
    setLabelColor(_user, t.scheme().onSurfaceVariant);
    searchBox->setContentsMargins(0, t.px(28), 0, t.px(24));
    _folders->setFixedHeight(t.px(64));
    _folders->setContentsMargins(0, t.px(16), 0, 0);
    footer->setContentsMargins(0, t.px(32), 0, 0);
    footer->setSpacing(t.px(8));
    lock->setPixmap(drawIcon(IconKind::lock, t.colors().muted, t.px(14), devicePixelRatioF()));
    version->setFont(t.font(12));
    setLabelColor(version, t.colors().muted);
    logoutButton->setColor(t.scheme().error);
    // Fonts and scale may have changed, so card heights and the padding must be worked out anew.
    layoutCards();
    update();
  });
}

void PelkSettingsPage::showEvent(QShowEvent*) {
  // The connection is made once, on the first show; the refresh below runs on each show, so the
  // card is filled even if no signal comes.
  if (!_bound) {
    _bound = true;
    Providers* providers = Providers::of(this);
    _client = providers ? providers->pelkClient() : nullptr;
    if (_client) connect(_client, &PelkClient::changed, this, &PelkSettingsPage::refresh);
  }
  refresh();
}

void PelkSettingsPage::refresh() {
  const std::optional<MeDto> me = _client ? _client->me() : std::nullopt;
  // Without a profile the page is an empty area.
  _body->setVisible(me.has_value());
  if (!me) return;
  _avatar->setSpec({AvatarKind::user, me->user.id, me->user.displayName, me->user.avatar, false});
  _name->setText(me->user.displayName);
  _user->setText(QStringLiteral("@") + me->user.username);
  layoutCards();
}

void PelkSettingsPage::resizeEvent(QResizeEvent*) { layoutCards(); }

bool PelkSettingsPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == _scroll->viewport() && e->type() == QEvent::Resize) layoutCards();
  return QWidget::eventFilter(watched, e);
}

void PelkSettingsPage::layoutCards() {
  const auto& t = Theme::current();
  // The width in unscaled units picks the padding: 750 pixels at scale 1.25 make 600, which takes
  // 36.
  const double logicalWidth = width() / t.scale();
  const int pad = t.px(logicalWidth >= 600 ? 36 : 20);
  _content->setContentsMargins(pad, pad, pad, pad);
  // At scale 1 with page and viewport 900 wide, the padding is 36 and 828 remain. That is enough
  // for two columns, and with a gap of 16 each card is (828 - 16) / 2 = 406 wide. At 500 the
  // padding is 20, and the one card per row takes the remaining 460.
  const int contentWidth = std::min(_scroll->viewport()->width(), t.px(1000));
  const int available = contentWidth - 2 * pad;
  _content->setFixedWidth(contentWidth);
  const auto shown = filterSections(_search->text());
  _columns = cardsPerRow(available / t.scale());
  const int gap = t.px(16);
  const int cardW = (available - gap * (_columns - 1)) / _columns;
  int y = 0, i = 0, rowH = 0;
  // i counts the shown cards alone, so hidden ones leave no hole.
  for (QWidget* w : _cardWidgets) {
    auto* card = static_cast<SectionCard*>(w);
    bool on = false;
    for (const auto& s : shown) on = on || s.section == card->info().section;
    card->setVisible(on);
    if (!on) continue;
    const int col = i % _columns;
    // A new row starts below the tallest card of the one before. With two columns and heights 88,
    // 103 and 88, the third card stands at 103 + 16 = 119 and the area becomes 119 + 88 = 207
    // high.
    if (col == 0 && i > 0) {
      y += rowH + gap;
      rowH = 0;
    }
    const int h = card->heightFor(cardW);
    rowH = std::max(rowH, h);
    card->setGeometry(col * (cardW + gap), y, cardW, h);
    ++i;
  }
  _cards->setFixedHeight(i > 0 ? y + rowH : 0);
  // The folders row takes no part in the search: one typed character, even a space, hides it.
  _folders->setVisible(_search->text().isEmpty());
}

// Reads the flag that layoutCards() set on the card itself. isVisible() would also depend on the
// page being on screen, and give no titles for a page not yet shown.
QStringList PelkSettingsPage::cardTitles() const {
  QStringList out;
  for (QWidget* w : _cardWidgets)
    if (!w->isHidden()) out << static_cast<SectionCard*>(w)->info().title;
  return out;
}

bool PelkSettingsPage::foldersRowShown() const { return !_folders->isHidden(); }

void PelkSettingsPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Painted here and not on _body, so the surface colour remains while the body is hidden.
  p.fillRect(rect(), Theme::current().scheme().surface);
}

QCoro::Task<void> PelkSettingsPage::logout() {
  // The client is held in a local, so nothing after the dialog needs the page, which may be gone
  // by then. A refusal or a vanished client ends it; an exception from the client's logout()
  // passes on to the awaiting side.
  QPointer<PelkClient> client = _client;
  ConfirmButtons buttons;
  buttons.yes = QStringLiteral("Выйти");
  buttons.no = QStringLiteral("Остаться");
  buttons.filledYes = true;
  auto asked = askConfirmation(this, QStringLiteral("Выйти из аккаунта?"),
                               QStringLiteral("Переписки останутся на ваших устройствах. Для нового входа понадобится пароль."),
                               std::move(buttons));
  const bool leave = co_await asked;
  if (!leave || !client) co_return;
  auto leaving = client->logout();
  co_await std::move(leaving);
}

}  // namespace pelk
