/*
 * Builds the chat list pane: header, search field, connection line, banners, folder tabs and a
 * stacked body that shows one page at a time. bind looks up the models once, and their changed
 * signals go to queueRefresh, which folds a burst into one refresh on a later event loop turn.
 * refresh updates header and banners, then fills either the chat list or the search results,
 * depending on whether _query is empty. Chat rows are cached by id in _rows and reused while their
 * data is equal. Work that waits checks that its widgets still exist before it goes on.
 */
#include "home/chat_list_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/covered.h"
#include "providers/providers.h"
#include "providers/runtime_scope.h"
#include "appearance/appearance.h"
#include "errors.h"
#include "home/chat_rows.h"
#include "profile/profile_qr.h"
#include "media/media_service.h"
#include "home/chat_search.h"
#include "home/home_parts.h"
#include "log.h"
#include "lock/app_lock.h"
#include "notify/notifier.h"
#include "spawn.h"
#include "state/chat_folders_model.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/element_list.h"
#include "widgets/interface_surface.h"
#include "widgets/menus.h"
#include "widgets/saved_messages.h"
#include "widgets/spinner.h"
#include "widgets/update_banner.h"

namespace pelk {

namespace {

// These keys share _folder with the ids of the user's folders, and an empty optional there stands
// for all chats. They must not equal a folder id, or a built-in tab and a folder would be taken
// for each other.
const QString kUnread = QStringLiteral(":unread");
const QString kGroups = QStringLiteral(":groups");

// QLabel guesses the format by default, so a folder name or server text that looks like markup
// would be rendered as such. Plain text shows it as written.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The rounded search field: a filled panel with the search glyph.
class SearchBox : public FilledPanel {
 public:
  explicit SearchBox(QWidget* parent)
      : FilledPanel([] { return Theme::current().scheme().surfaceContainer; }, 22, parent) {}

 protected:
  void paintEvent(QPaintEvent* e) override {
    FilledPanel::paintEvent(e);
    const auto& t = Theme::current();
    QPainter p(this);
    const int icon = t.px(20);
    // The icon spans 14 to 34 units from the left. The row's left margin of 44, set in the pane's
    // theme handler, keeps the text clear of it.
    p.drawPixmap(t.px(14), (height() - icon) / 2, drawIcon(IconKind::search, t.colors().muted, icon, devicePixelRatioF()));
  }
};

}  // namespace

// Returns nothing below one minute and otherwise whole minutes. 59999 ms gives no banner, 89999
// gives 1 minute and 90000 gives (90000 + 30000) / 60000 = 2. A negative offset says the clock is
// behind, with the same count.
std::optional<QString> clockBannerText(qint64 offsetMs) {
  const qint64 magnitude = offsetMs < 0 ? -offsetMs : offsetMs;
  if (magnitude < 60000) return std::nullopt;
  // Halves round away from zero.
  const qint64 n = (magnitude + 30000) / 60000;
  return QStringLiteral("Часы на этом устройстве ") +
         (offsetMs < 0 ? QStringLiteral("отстают") : QStringLiteral("спешат")) + QStringLiteral(" на ") +
         Fmt::plural(n, QStringLiteral("минуту"), QStringLiteral("минуты"), QStringLiteral("минут")) +
         QStringLiteral(" — звонки не будут соединяться. Включите «Устанавливать время автоматически».");
}

std::vector<FolderTab> folderTabs(const std::vector<ChatFolder>& folders, const std::vector<ChatDto>& chats,
                                  qint64 nowMs) {
  // The three built-in tabs come first and keep a count of 0, which the tab bar draws without a
  // badge.
  std::vector<FolderTab> tabs = {{std::nullopt, QStringLiteral("Все"), 0},
                                 {kUnread, QStringLiteral("Непрочитанные"), 0},
                                 {kGroups, QStringLiteral("Группы"), 0}};
  for (const ChatFolder& f : folders) {
    int count = 0;
    // Adds 0 or 1 per chat, so the badge counts chats and not messages. A folder with three unread
    // chats, one of them muted, shows 2 however many messages wait in them.
    for (const ChatDto& c : chats) count += f.has(c) && c.unread > 0 && !isMuted(c, nowMs);
    tabs.push_back({f.id, f.name, count});
  }
  return tabs;
}

FolderTabs::FolderTabs(QWidget* parent)
    : QWidget(parent), _tune(new IconButton(IconKind::tune, QStringLiteral("Папки чатов"), 36, 20, this)) {
  setObjectName(QStringLiteral("home.folderTabs"));
  _tune->setObjectName(QStringLiteral("home.foldersButton"));
  connect(_tune, &QPushButton::clicked, this, [this] {
    if (HomeController* home = HomeController::of(this)) home->open(FoldersPage{}, true);
  });
  onThemeChanged(this, [this] {
    setFixedHeight(Theme::current().px(40));
    _tune->setIconColor(Theme::current().colors().muted);
    update();
  });
}

void FolderTabs::setTabs(std::vector<FolderTab> tabs, std::optional<QString> highlighted) {
  // Refreshes call this often with the same content, and the comparison saves the repaint. The
  // scroll offset is left as it was.
  if (tabs == _tabs && highlighted == _highlighted) return;
  _tabs = std::move(tabs);
  _highlighted = std::move(highlighted);
  update();
}

// Walks the tabs from the left, because a tab's place depends on the widths before it. With no
// scroll and a label 24 wide, tab 0 starts at 12 and is 24 + 28 = 52 wide, so tab 1 starts at 12 +
// 52 + 6 = 70. A badge adds its own width plus 6. An index out of range gives an empty rectangle.
QRect FolderTabs::tabRect(int index) const {
  const auto& t = Theme::current();
  const QFont f = t.font(14.5, QFont::DemiBold);
  const QFont bf = t.font(12, QFont::DemiBold);
  const QFontMetrics fm(f), bm(bf);
  int x = t.px(12) - _scroll;
  for (int i = 0; i < int(_tabs.size()); ++i) {
    const FolderTab& tab = _tabs[size_t(i)];
    int w = fm.horizontalAdvance(tab.label) + t.px(28);
    if (tab.count > 0) w += std::max(t.px(18), bm.horizontalAdvance(QString::number(tab.count)) + t.px(10)) + t.px(6);
    const QRect r(x, (height() - t.px(32)) / 2, w, t.px(32));
    if (i == index) return r;
    x += w + t.px(6);
  }
  return {};
}

int FolderTabs::tabsWidth() const {
  if (_tabs.empty()) return 0;
  // tabRect has already subtracted the scroll offset, so it is added back. The result is the
  // content width, which stays the same while scrolling.
  return tabRect(int(_tabs.size()) - 1).right() + _scroll + Theme::current().px(8);
}

void FolderTabs::resizeEvent(QResizeEvent*) {
  const auto& t = Theme::current();
  _tune->move(width() - _tune->width() - t.px(6), (height() - _tune->height()) / 2);
}

void FolderTabs::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The clip ends at the settings button, so tabs scrolled to the right do not paint beneath it.
  p.setClipRect(QRect(0, 0, _tune->x(), height()));
  const QFont f = t.font(14.5, QFont::DemiBold);
  const QFont bf = t.font(12, QFont::DemiBold);
  const QFontMetrics fm(f), bm(bf);
  for (int i = 0; i < int(_tabs.size()); ++i) {
    const FolderTab& tab = _tabs[size_t(i)];
    const QRect r = tabRect(i);
    const bool on = tab.key == _highlighted;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? t.scheme().primary : t.scheme().surfaceLow);
    p.drawRoundedRect(QRectF(r), t.pxf(18), t.pxf(18));
    p.setFont(f);
    p.setPen(on ? t.scheme().onPrimary : t.colors().muted);
    const int textW = fm.horizontalAdvance(tab.label);
    p.drawText(QRect(r.left() + t.px(14), r.top(), textW, r.height()), Qt::AlignVCenter | Qt::AlignLeft, tab.label);
    if (tab.count > 0) {
      const QString n = QString::number(tab.count);
      const int bw = std::max(t.px(18), bm.horizontalAdvance(n) + t.px(10));
      // Badge width and offsets repeat the arithmetic of tabRect: 14 before the label, 6 between
      // label and badge, 14 after. A change in one place needs the same change in the other, or
      // the badge leaves its tab.
      const QRectF badge(r.left() + t.px(14) + textW + t.px(6), r.center().y() - t.pxf(9), bw, t.pxf(18));
      p.setPen(Qt::NoPen);
      p.setBrush(on ? t.scheme().onPrimary : t.colors().muted);
      p.drawRoundedRect(badge, t.pxf(9), t.pxf(9));
      p.setFont(bf);
      p.setPen(on ? t.scheme().primary : QColor(Qt::white));
      p.drawText(badge, Qt::AlignCenter, n);
    }
  }
}

void FolderTabs::mouseReleaseEvent(QMouseEvent* e) {
  for (int i = 0; i < int(_tabs.size()); ++i) {
    if (tabRect(i).contains(e->position().toPoint())) {
      emit selected(_tabs[size_t(i)].key);
      return;
    }
  }
}

void FolderTabs::wheelEvent(QWheelEvent* e) {
  // Devices that report pixels are followed directly. Otherwise the angle is divided by 4, so a
  // usual wheel notch of 120 moves the tabs by 30 pixels.
  const QPoint d = e->pixelDelta().isNull() ? e->angleDelta() / 4 : e->pixelDelta();
  // The stronger axis wins, which lets a plain vertical wheel scroll this horizontal row.
  const int delta = std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
  // The offset stops where the last tab is in view: tabs 500 wide with the button at 300 scroll by
  // at most 200. The inner max keeps the upper bound from going below 0 when the tabs fit.
  _scroll = std::clamp(_scroll - delta, 0, std::max(0, tabsWidth() - _tune->x()));
  update();
}

// Creates the widget tree and connects it, before a model is known. bind fills in the model
// pointers later, so the handlers test them first, and the parts that depend on model state start
// hidden.
ChatListPane::ChatListPane(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home.pane"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout;
  _title = plainLabel(QStringLiteral("Сообщения"), this);
  _menu = new IconButton(IconKind::menu, QStringLiteral("Меню"), 40, 22, this);
  _menu->setObjectName(QStringLiteral("home.menu"));
  _newChat = new IconButton(IconKind::pencil, QStringLiteral("Новая переписка или группа"), 40, 20, this);
  _newChat->setObjectName(QStringLiteral("home.newChat"));
  _newChat->setTonal(true);
  header->addWidget(_title, 1);
  header->addWidget(_menu);
  header->addWidget(_newChat);
  column->addLayout(header);

  // Search row.
  auto* searchRow = new QHBoxLayout;
  _searchBox = new SearchBox(this);
  auto* boxRow = new QHBoxLayout(_searchBox);
  _search = new QLineEdit(_searchBox);
  _search->setObjectName(QStringLiteral("home.search"));
  _search->setFrame(false);
  _search->setAttribute(Qt::WA_MacShowFocusRect, false);
  _clear = new IconButton(IconKind::close, QStringLiteral("Очистить"), 32, 20, _searchBox);
  _clear->setObjectName(QStringLiteral("home.searchClear"));
  _clear->hide();
  boxRow->addWidget(_search, 1);
  boxRow->addWidget(_clear);
  _lockButton = new IconButton(IconKind::lockOpen, QStringLiteral("Заблокировать Pelk"), 40, 22, this);
  _lockButton->setObjectName(QStringLiteral("home.lock"));
  _lockButton->hide();
  searchRow->addWidget(_searchBox, 1);
  searchRow->addWidget(_lockButton);
  column->addLayout(searchRow);

  // Connection line.
  _connection = new QWidget(this);
  _connection->setObjectName(QStringLiteral("home.connection"));
  auto* conn = new QHBoxLayout(_connection);
  _connectionIcon = new QLabel(_connection);
  _connectionIcon->setTextFormat(Qt::PlainText);
  _connectionSpinner = new Spinner(12, 1.6, _connection);
  _connectionText = plainLabel(QString(), _connection);
  _connectionText->setObjectName(QStringLiteral("home.connectionText"));
  conn->addStretch(1);
  conn->addWidget(_connectionIcon);
  conn->addWidget(_connectionSpinner);
  conn->addWidget(_connectionText);
  conn->addStretch(1);
  _connection->hide();
  column->addWidget(_connection);

  // Banners.
  _clockBanner = new FilledPanel([] { return tone::withAlpha(Theme::current().scheme().error, 0.1); }, 0, this);
  _clockBanner->setObjectName(QStringLiteral("home.clockBanner"));
  auto* clockRow = new QHBoxLayout(_clockBanner);
  auto* clockIcon = new QLabel(_clockBanner);
  clockIcon->setTextFormat(Qt::PlainText);
  _clockText = plainLabel(QString(), _clockBanner);
  _clockText->setObjectName(QStringLiteral("home.clockText"));
  _clockText->setWordWrap(true);
  clockRow->addWidget(clockIcon, 0, Qt::AlignTop);
  clockRow->addWidget(_clockText, 1);
  _clockBanner->hide();
  column->addWidget(_clockBanner);
  _update = new UpdateBanner(false, this);
  column->addWidget(_update);

  _notice = new ServerNotice(this);
  column->addWidget(_notice);
  column->addWidget(new DownloadAppBanner(this));

  _notifyBanner = new FilledPanel([] { return tone::withAlpha(Theme::current().scheme().primary, 0.08); }, 0, this);
  _notifyBanner->setObjectName(QStringLiteral("home.notifyBanner"));
  auto* notifyRow = new QHBoxLayout(_notifyBanner);
  auto* bell = new QLabel(_notifyBanner);
  bell->setTextFormat(Qt::PlainText);
  auto* notifyText = plainLabel(QStringLiteral("Уведомления выключены — сообщения и звонки можно пропустить"), _notifyBanner);
  notifyText->setWordWrap(true);
  auto* enable = new TextLink(QStringLiteral("Включить"), _notifyBanner);
  enable->setObjectName(QStringLiteral("home.notifyEnable"));
  auto* later = new IconButton(IconKind::close, QStringLiteral("Не сейчас"), 30, 18, _notifyBanner);
  later->setObjectName(QStringLiteral("home.notifyLater"));
  notifyRow->addWidget(bell);
  notifyRow->addWidget(notifyText, 1);
  notifyRow->addWidget(enable);
  notifyRow->addWidget(later);
  _notifyBanner->hide();
  column->addWidget(_notifyBanner);

  _tabs = new FolderTabs(this);
  column->addWidget(_tabs);

  // Body.
  _body = new QStackedWidget(this);
  _list = new ElementList(_body);
  _list->setObjectName(QStringLiteral("home.list"));
  _results = new ElementList(_body);
  _results->setObjectName(QStringLiteral("home.results"));
  _loading = new QWidget(_body);
  {
    auto* l = new QVBoxLayout(_loading);
    l->addWidget(new Spinner(28, 2, _loading), 0, Qt::AlignCenter);
  }
  _emptyChats = new QWidget(_body);
  _emptyChats->setObjectName(QStringLiteral("home.emptyChats"));
  auto* emptyColumn = new QVBoxLayout(_emptyChats);
  auto* emptyIcon = new QLabel(_emptyChats);
  emptyIcon->setTextFormat(Qt::PlainText);
  auto* emptyTitle = plainLabel(QStringLiteral("Переписок пока нет"), _emptyChats);
  auto* emptyText = plainLabel(QStringLiteral("Найдите человека по @имени в поиске сверху и напишите ему. Всё шифруется "
                                              "на ваших устройствах — сервер не может прочитать переписку."),
                               _emptyChats);
  emptyText->setWordWrap(true);
  auto* openSaved = new FilledButton(QStringLiteral("Открыть Избранное"), _emptyChats);
  openSaved->setObjectName(QStringLiteral("home.emptyOpenSaved"));
  for (QLabel* l : {emptyTitle, emptyText}) l->setAlignment(Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
  emptyColumn->addWidget(emptyTitle);
  emptyColumn->addWidget(emptyText);
  emptyColumn->addWidget(openSaved, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(2);
  _emptyTab = plainLabel(QStringLiteral("В этой вкладке пока нет чатов"), _body);
  _emptyTab->setObjectName(QStringLiteral("home.emptyTab"));
  _emptyTab->setAlignment(Qt::AlignCenter);
  _emptyFolder = new QWidget(_body);
  _emptyFolder->setObjectName(QStringLiteral("home.emptyFolder"));
  auto* folderColumn = new QVBoxLayout(_emptyFolder);
  auto* folderIcon = new QLabel(_emptyFolder);
  folderIcon->setTextFormat(Qt::PlainText);
  _emptyFolderTitle = plainLabel(QString(), _emptyFolder);
  _emptyFolderTitle->setAlignment(Qt::AlignHCenter);
  auto* editFolder = new TextLink(QStringLiteral("Изменить папку"), _emptyFolder);
  editFolder->setObjectName(QStringLiteral("home.editFolder"));
  folderColumn->addStretch(1);
  folderColumn->addWidget(folderIcon, 0, Qt::AlignHCenter);
  folderColumn->addWidget(_emptyFolderTitle);
  folderColumn->addWidget(editFolder, 0, Qt::AlignHCenter);
  folderColumn->addStretch(2);
  // The casts give the list one element type; with mixed pointer types the compiler could not
  // deduce it for the loop.
  for (QWidget* w : {static_cast<QWidget*>(_list), static_cast<QWidget*>(_results), _loading, _emptyChats,
                     static_cast<QWidget*>(_emptyTab), _emptyFolder})
    _body->addWidget(w);
  column->addWidget(_body, 1);

  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    const double dpr = devicePixelRatioF();
    header->setContentsMargins(t.px(20), t.px(14), t.px(12), t.px(8));
    header->setSpacing(t.px(4));
    _title->setFont(t.font(25, QFont::Bold));
    setLabelColor(_title, t.scheme().onSurface);
    searchRow->setContentsMargins(t.px(12), 0, t.px(12), t.px(8));
    searchRow->setSpacing(t.px(4));
    _searchBox->setFixedHeight(t.px(46));
    boxRow->setContentsMargins(t.px(44), 0, t.px(6), 0);
    _search->setFont(t.font(15.5));
    // The field's own base is transparent so that the rounded panel behind it shows through.
    QPalette pal = _search->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, t.scheme().onSurface);
    pal.setColor(QPalette::PlaceholderText, t.colors().muted);
    _search->setPalette(pal);
    conn->setContentsMargins(t.px(12), t.px(2), t.px(12), t.px(6));
    conn->setSpacing(t.px(6));
    _connectionText->setFont(t.font(13));
    setLabelColor(_connectionText, t.colors().muted);
    _connectionIcon->setPixmap(drawIcon(IconKind::sync, t.colors().muted, t.px(14), dpr));
    _connectionSpinner->setColor(t.colors().muted);
    clockRow->setContentsMargins(t.px(16), t.px(10), t.px(16), t.px(10));
    clockRow->setSpacing(t.px(10));
    clockIcon->setPixmap(drawIcon(IconKind::clock, t.scheme().error, t.px(20), dpr));
    _clockText->setFont(t.font(13.5));
    setLabelColor(_clockText, t.colors().muted);
    notifyRow->setContentsMargins(t.px(16), t.px(6), t.px(8), t.px(6));
    notifyRow->setSpacing(t.px(10));
    bell->setPixmap(drawIcon(IconKind::bellOff, t.scheme().primary, t.px(20), dpr));
    notifyText->setFont(t.font(13.5));
    setLabelColor(notifyText, t.colors().muted);
    later->setIconColor(t.colors().muted);
    emptyColumn->setContentsMargins(t.px(28), t.px(16), t.px(28), t.px(16));
    emptyColumn->setSpacing(t.px(12));
    emptyIcon->setPixmap(drawIcon(IconKind::chat, t.colors().muted, t.px(56), dpr));
    emptyTitle->setFont(t.font(18, QFont::Medium));
    setLabelColor(emptyTitle, t.scheme().onSurface);
    emptyText->setFont(t.font(14));
    setLabelColor(emptyText, t.colors().muted);
    _emptyTab->setFont(t.font(14));
    setLabelColor(_emptyTab, t.colors().muted);
    folderColumn->setSpacing(t.px(12));
    folderIcon->setPixmap(drawIcon(IconKind::folderOpen, t.colors().muted, t.px(52), dpr));
    _emptyFolderTitle->setFont(t.font(17, QFont::Medium));
    setLabelColor(_emptyFolderTitle, t.scheme().onSurface);
    // Emptying the cache makes the next refresh build the rows anew even where their data is
    // equal, so no row made under the old theme is reused.
    _rows.clear();
    queueRefresh();
    update();
  });

  connect(_menu, &QPushButton::clicked, this, [this] { DrawerHome::openMenuOf(this); });
  connect(_newChat, &QPushButton::clicked, this, [this] { newChatMenu(); });
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) { onQuery(text); });
  connect(_clear, &QPushButton::clicked, this, [this] { clearSearch(); });
  connect(_lockButton, &QPushButton::clicked, this, [this] {
    if (_lock) _lock->lockNow();
  });
  connect(enable, &QPushButton::clicked, this, [this] {
    if (_notifier) spawn(_notifier->enable(), QStringLiteral("Уведомления"));
  });
  connect(later, &QPushButton::clicked, this, [this] {
    // The dismissal lives in this object and nothing here stores it, so it lasts as long as the
    // pane does.
    _notifyDismissed = true;
    queueRefresh();
  });
  connect(openSaved, &QPushButton::clicked, this, [this] {
    spawn(openSavedMessagesWith(_chats, _home, this), QStringLiteral("Избранное"));
  });
  connect(editFolder, &QPushButton::clicked, this, [this] {
    // The link sits on the empty folder page, which refreshList shows only after _folder has
    // matched one of the user's folders, so the key is a folder id here.
    if (_home && _folder) _home->open(FolderEditPage{_folder, std::nullopt}, true);
  });
  connect(_tabs, &FolderTabs::selected, this, [this](std::optional<QString> key) { selectFolder(std::move(key)); });
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, [this] {
    _list->dropPictures();
    _results->update();
  });
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this] {
    _list->dropPictures();
    _results->update();
  });
  connect(&AvatarMovies::instance(), &AvatarMovies::frameReady, _list, [this] { _list->update(); });
  // Scrolling and freed slots move the animated avatars' slots, at most once per turn.
  auto queueMotion = [this] {
    if (_motionQueued) return;
    _motionQueued = true;
    QTimer::singleShot(0, this, [this] { syncMotion(); });
  };
  connect(_list, &ElementList::scrolled, this, queueMotion);
  connect(&AvatarMotion::instance(), &AvatarMotion::freed, this, queueMotion);
  connect(&Covered::instance(), &Covered::changed, this, queueMotion);

  // Rows: a tap opens the chat, a right click its menu, a swipe its quick action.
  connect(_list, &ElementList::clicked, this, [this](int index, QPoint, Qt::MouseButton button) {
    // The row is resolved to its chat at the moment of the tap, so a tap on a row whose chat has
    // since left the model does nothing.
    const auto chat = chatOfRow(index);
    if (!chat || button != Qt::LeftButton) return;
    if (_home) _home->open(ChatPage{chat->id}, true);
  });
  connect(_list, &ElementList::contextRequested, this, [this](int index, QPoint global) {
    if (const auto chat = chatOfRow(index)) spawn(chatMenu(this, *chat, global), QStringLiteral("Меню чата"));
  });
  // Gives the sides a row can be swiped to. Until the appearance settings are bound, left means
  // pin and right means read. paintUnder and the swiped handler compute the same choice from the
  // same inputs; if one of them differed, the background would promise another action than the one
  // that runs.
  _list->swipeSides = [this](int index) -> ElementList::SwipeSides {
    const auto chat = chatOfRow(index);
    if (!chat) return {};
    const qint64 own = _client ? _client->ownId() : 0;
    const SwipeAction left = _look ? _look->swipeLeft() : SwipeAction::pin;
    const SwipeAction right = _look ? _look->swipeRight() : SwipeAction::read;
    return swipeChoice(left, right, isSavedMessages(chat, own), chat->unread).sides();
  };
  _list->paintUnder = [this](QPainter& p, const QRect& r, int index, double dx) {
    const auto chat = chatOfRow(index);
    if (!chat) return;
    const qint64 own = _client ? _client->ownId() : 0;
    const SwipeChoice c = swipeChoice(_look ? _look->swipeLeft() : SwipeAction::pin,
                                      _look ? _look->swipeRight() : SwipeAction::read, isSavedMessages(chat, own),
                                      chat->unread);
    const bool pinned = _folders && _folders->isPinned(chat->id);
    // A positive dx is a swipe to the right, so the right-hand choice is painted, in line with the
    // rightward flag of the swiped handler.
    paintSwipeBackground(p, r, dx > 0 ? c.right : c.left, pinned, isMuted(*chat), dx > 0, devicePixelRatioF());
  };
  connect(_list, &ElementList::swiped, this, [this](int index, bool rightward) {
    const auto chat = chatOfRow(index);
    if (!chat) {
      // No action will run for this row, so it is put back here; otherwise that happens at the end
      // of the action.
      _list->slideBack();
      return;
    }
    const qint64 own = _client ? _client->ownId() : 0;
    const SwipeChoice c = swipeChoice(_look ? _look->swipeLeft() : SwipeAction::pin,
                                      _look ? _look->swipeRight() : SwipeAction::read, isSavedMessages(chat, own),
                                      chat->unread);
    QPointer<ElementList> list = _list;
    // The coroutine takes the chat by value and the list as a QPointer, because the action may
    // take a while and the pane can close in the meantime. The row slides back once the action is
    // done.
    auto act = [](QPointer<ElementList> list, QWidget* from, ChatDto chat, SwipeAction action) -> QCoro::Task<void> {
      auto acting = chatAction(from, chat, action);
      co_await std::move(acting);
      if (list) list->slideBack();
    };
    spawn(act(list, this, *chat, rightward ? c.right : c.left), QStringLiteral("Действие с чатом"));
  });
  connect(_results, &ElementList::clicked, this, [this](int index, QPoint, Qt::MouseButton button) {
    if (button == Qt::LeftButton) openResult(index);
  });
}

// runSearch holds its own handle on the _alive flag and reads it after waiting, so it can tell
// that the pane is gone without touching a member. The motion owners are dropped because the
// shared AvatarMotion instance outlives this pane.
ChatListPane::~ChatListPane() {
  *_alive = false;
  for (const QString& owner : std::as_const(_motionOwners)) AvatarMotion::instance().drop(owner);
}

void ChatListPane::syncMotion() {
  // Cleared at the start, so a request that arrives during the sync queues another one.
  _motionQueued = false;
  // "autoplayCircles" is read at each sync; absent counts as on.
  const bool enabled = !_client || _client->prefs().autoplayCircles();
  std::vector<AvatarMotion::ListFace> faces;
  // Faces are gathered only while the list is really on screen. If the pane is hidden or covered,
  // or another body page is shown, an empty set still goes to syncList, together with the owners
  // this pane holds.
  if (isVisible() && !Covered::of(this) && _body->currentWidget() == _list) {
    for (int i = 0; i < _list->count(); ++i) {
      const auto* row = dynamic_cast<const ChatRowElement*>(_list->at(i).get());
      if (!row || !row->data().animated) continue;
      faces.push_back({row->motionOwner(), *row->data().animated,
                       ChatRowElement::avatarBox(_list->rectOf(i), row->data().saved || row->data().group)});
    }
  }
  AvatarMotion::instance().syncList(this, QRectF(_list->rect()), faces, enabled, _motionOwners);
  _list->update();
}

void ChatListPane::showEvent(QShowEvent*) {
  // A list shown afresh asks again for pictures that failed before.
  AvatarPictures::instance().retryFailed();
  _list->dropPictures();
  bind();
  refreshNow();
}

// Looks up the models and connects to them once. _bound is set only after the providers are found,
// so an early call without them does no harm and the next show or refreshNow tries again. A second
// full pass would double the connections.
void ChatListPane::bind() {
  if (_bound) return;
  Providers* providers = Providers::of(this);
  if (!providers) return;
  _bound = true;
  _client = providers->pelkClient();
  _chats = providers->chats();
  _folders = providers->folders();
  _users = providers->users();
  _notifier = providers->notifier;
  _lock = providers->lock;
  _look = providers->appearance();
  _home = HomeController::of(this);
  _media = providers->media ? providers->media() : nullptr;
  // Each model may be absent and is tested on its own. Several may change in one turn, so they go
  // to queueRefresh and not straight to refresh.
  if (_client) connect(_client, &PelkClient::changed, this, &ChatListPane::queueRefresh);
  if (_chats) connect(_chats, &ChatsModel::changed, this, &ChatListPane::queueRefresh);
  if (_folders) connect(_folders, &ChatFoldersModel::changed, this, &ChatListPane::queueRefresh);
  if (_users) connect(_users, &UsersModel::changed, this, &ChatListPane::queueRefresh);
  if (_notifier) connect(_notifier, &Notifier::changed, this, &ChatListPane::queueRefresh);
  if (providers->updates) {
    _update->setModel(providers->updates);
    connect(providers->updates, &UpdateModel::changed, this, &ChatListPane::queueRefresh);
  }
  if (_lock) connect(_lock, &AppLock::changed, this, &ChatListPane::queueRefresh);
  // The rounded avatar setting is passed to the row's constructor and not to chatRowData.
  // Comparing data would therefore keep rows of the old shape, and the cache has to be emptied.
  if (_look) connect(_look, &Appearance::changed, this, [this] {
    _rows.clear();
    queueRefresh();
  });
  if (_home) connect(_home, &HomeController::changed, this, &ChatListPane::queueRefresh);
  if (RuntimeScope* scope = RuntimeScope::of(this)) connect(scope, &RuntimeScope::changed, this, &ChatListPane::queueRefresh);
}

// Ten calls in one turn lead to one refresh. If a direct refresh runs before the timer fires, it
// clears _queued and the timer then does nothing. The timer is bound to this object, so it does
// not fire after the pane is destroyed.
void ChatListPane::queueRefresh() {
  if (_queued) return;
  _queued = true;
  QTimer::singleShot(0, this, [this] {
    if (_queued) refresh();
  });
}

void ChatListPane::refreshNow() {
  // Binding comes first so that a call before the first show already sees the models, if they can
  // be found.
  bind();
  refresh();
}

void ChatListPane::refresh() {
  _queued = false;
  refreshHeader();
  refreshBanners();
  // _query holds the trimmed text, so a field with nothing but spaces still shows the chat list.
  if (_query.isEmpty()) {
    refreshList();
  } else {
    refreshResults();
  }
}

void ChatListPane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::panel());
}

void ChatListPane::refreshHeader() {
  _search->setPlaceholderText(RuntimeScope::text(this, QStringLiteral("searchHint")));
  _clear->setVisible(!_query.isEmpty());
  _lockButton->setVisible(_lock && _lock->enabled());
  // Connection line.
  std::optional<QString> text;
  bool https = false;
  if (_client) {
    const auto& error = _client->loadError();
    // The line appears when there is a load error or the realtime link is not online. An error
    // takes precedence over the other texts. Without one, chats synced over HTTPS get their own
    // text and the sync icon; the remaining cases show the spinner, worded as reconnecting once
    // e2e is ready and as connecting before that.
    if (error || _client->connection() != RealtimeState::online) {
      if (!error && _client->httpSynced()) {
        https = true;
        text = QStringLiteral("Чаты обновляются по HTTPS");
      } else if (error) {
        text = *error;
      } else if (_client->e2e().ready()) {
        text = QStringLiteral("Переподключаем обновления чатов…");
      } else {
        text = QStringLiteral("Соединение…");
      }
    }
  }
  _connection->setVisible(text.has_value());
  if (text) {
    _connectionText->setText(*text);
    _connectionIcon->setVisible(https);
    _connectionSpinner->setVisible(!https);
  }
}

void ChatListPane::refreshBanners() {
  // A search in progress hides the banners and tabs to leave the room to the results. Clearing it
  // runs refresh, which brings back those whose own condition still holds.
  const bool idle = _query.isEmpty();
  const auto clock = _client ? clockBannerText(_client->clockOffsetMs()) : std::nullopt;
  _clockBanner->setVisible(idle && clock.has_value());
  if (clock) _clockText->setText(*clock);
  _update->setVisible(idle && _update->wanted());
  _notice->setVisible(idle);
  _notifyBanner->setVisible(idle && !_notifyDismissed && _notifier &&
                            _notifier->permission() == NotifyPermission::notAsked);
  _tabs->setVisible(idle);
  // Hidden tabs are not recomputed; the refresh after the search ends catches up.
  if (!idle) return;
  // Named empty vectors give the references below something to refer to while a model is absent.
  const std::vector<ChatFolder> none;
  const std::vector<ChatDto> noChats;
  const auto& folders = _folders ? _folders->folders() : none;
  const auto& chats = _chats ? _chats->chats() : noChats;
  std::optional<QString> highlighted;
  // A key is highlighted if it is built in or still names a folder. After the chosen folder is
  // deleted, highlighted stays empty, which equals the key of the first tab. refreshList then
  // finds no folder and filters nothing, so the list agrees with the highlighted tab.
  if (_folder && (*_folder == kUnread || *_folder == kGroups || (_folders && _folders->folder(*_folder))))
    highlighted = _folder;
  _tabs->setTabs(folderTabs(folders, chats, Clock::current().nowMs()), highlighted);
}

void ChatListPane::selectFolder(std::optional<QString> key) {
  // The list goes back to the top because the old offset belonged to another set of rows. The
  // refresh is direct and not queued, so the new tab shows within the same event.
  _folder = std::move(key);
  _list->scrollTo(0);
  refresh();
}

// Returns the cached element if the list currently holds its key, and null otherwise. The pointer
// is owned by the cache and the list, so it should not be kept across a refresh.
const ChatRowElement* ChatListPane::row(qint64 chatId) const {
  const auto it = _rows.constFind(chatId);
  if (it == _rows.constEnd()) return nullptr;
  const int i = _list->indexOf((*it)->key());
  return i >= 0 ? it->get() : nullptr;
}

// Maps a list row to the current chat in the model, not to the data the row was painted from. The
// result is empty for an index out of range, for an element that is not a chat row and for a chat
// the model does not find.
std::optional<ChatDto> ChatListPane::chatOfRow(int index) const {
  if (!_chats || index < 0 || index >= _list->count()) return std::nullopt;
  const auto* row = dynamic_cast<const ChatRowElement*>(_list->at(index).get());
  return row ? _chats->byId(row->data().chatId) : std::nullopt;
}

void ChatListPane::refreshList() {
  // Until the chats are loaded an empty list means nothing, so the spinner page is shown and not
  // the one that says there are no chats.
  if (!_chats || !_chats->loaded()) {
    _body->setCurrentWidget(_loading);
    return;
  }
  const auto& all = _chats->chats();
  // No chats at all has its own page with a way to start. A filter that leaves nothing is handled
  // at the end of this method with other texts.
  if (all.empty()) {
    _rows.clear();
    _list->setElements({});
    _body->setCurrentWidget(_emptyChats);
    return;
  }
  const std::optional<ChatFolder> folder = _folder && _folders ? _folders->folder(*_folder) : std::nullopt;
  // Holds pointers to avoid copying chats. They are used within this call only, since a change in
  // the model could invalidate them.
  std::vector<const ChatDto*> ordered;
  if (_folders) {
    ordered = _folders->ordered(all);
  } else {
    ordered.reserve(all.size());
    for (const ChatDto& chat : all) ordered.push_back(&chat);
  }
  const qint64 own = _client ? _client->ownId() : 0;
  const auto open = _home ? _home->openChatId() : std::nullopt;
  const qint64 now = Clock::current().nowMs();
  const bool rounded = _look && _look->roundedAvatars();
  std::vector<ListElementPtr> elements;
  elements.reserve(ordered.size());
  QHash<qint64, std::shared_ptr<const ChatRowElement>> rows;
  rows.reserve(qsizetype(ordered.size()));
  for (const ChatDto* entry : ordered) {
    const ChatDto& chat = *entry;
    // The filters exclude each other in practice: _folder is a single key, so a chat is tested
    // against a user folder, the unread tab or the group tab. With an empty key nothing is
    // skipped.
    if (folder && !folder->has(chat)) continue;
    if (_folder == kUnread && chat.unread <= 0) continue;
    if (_folder == kGroups && !chat.isGroup()) continue;
    const bool pinned = _folders && _folders->isPinned(chat.id);
    ChatRowData data = chatRowData(chat, *_chats, _users, own, pinned, open == chat.id, now);
    // An unchanged row keeps its element, so the list lays out only what changed.
    auto old = _rows.value(chat.id);
    std::shared_ptr<const ChatRowElement> element =
        old && old->data() == data ? old : std::make_shared<const ChatRowElement>(std::move(data), _media, rounded, _client);
    rows.insert(chat.id, element);
    elements.push_back(element);
  }
  // The new map replaces the old one whole, so rows that were filtered out or deleted leave the
  // cache. Coming back to a tab builds those rows again.
  _rows = std::move(rows);
  _list->setElements(std::move(elements));
  // New elements can shift the row rectangles, so the animated avatars are synced on a later turn,
  // sharing the flag with the scroll handler.
  if (!_motionQueued) {
    _motionQueued = true;
    QTimer::singleShot(0, this, [this] { syncMotion(); });
  }
  // The page follows from what was left after filtering. An empty folder limited to unread chats
  // says that everything is read; another empty folder says that it has no chats yet.
  if (_list->count() > 0) {
    _body->setCurrentWidget(_list);
  } else if (folder) {
    _emptyFolderTitle->setText(folder->unreadOnly ? QStringLiteral("Всё прочитано") : QStringLiteral("В папке пока нет чатов"));
    _body->setCurrentWidget(_emptyFolder);
  } else {
    _body->setCurrentWidget(_emptyTab);
  }
}

// Works with two forms of the text. The trimmed one decides whether results are shown, the
// normalized one is what the server is asked for. If q has one character, the results page appears
// with local matches but no request is made.
void ChatListPane::onQuery(const QString& text) {
  _query = text.trimmed();
  // Stops a search still waiting for an older text, including when the new text is too short to
  // start one.
  _debounce.stop();
  const QString q = Rules::normalizeUsername(text);
  if (q.size() < 2) {
    _found.clear();
    _searching = false;
    _error.reset();
    refresh();
    return;
  }
  // Set before the delay, so the people section shows as busy from the first keystroke and does
  // not claim that nobody was found.
  _searching = true;
  refresh();
  _debounce.start(300, [this, q] { spawn(runSearch(q), QStringLiteral("Поиск людей")); });
}

// Asks the server for people and shows the answer. q is taken by value so that it stays valid
// while the coroutine waits.
QCoro::Task<void> ChatListPane::runSearch(QString q) {
  // The flag is copied into the frame because this may be destroyed during the wait. After the
  // wait no member may be touched before the flag has been read.
  auto alive = _alive;
  QPointer<UsersModel> users = _users;
  std::exception_ptr failure;
  try {
    if (!users) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto searching = users->search(q);
    std::vector<UserPublic> found = co_await std::move(searching);
    if (!*alive) co_return;
    // An answer for an older text is dropped.
    if (Rules::normalizeUsername(_search->text()) == q) {
      _found = std::move(found);
      _error.reset();
    }
  } catch (const ApiError& e) {
    if (!*alive) co_return;
    // An ApiError becomes a line in the results. Other exceptions are kept in failure and rethrown
    // at the end.
    _error = e.message();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // Reached after success and failure alike, so the busy note does not stay behind. Only then is a
  // stored exception passed on to the caller.
  _searching = false;
  refresh();
  if (failure) std::rethrow_exception(failure);
}

void ChatListPane::clearSearch() {
  // With signals blocked, clearing the field does not reach onQuery through textChanged. The
  // explicit call at the end runs it exactly once, even if the field was already empty.
  _search->blockSignals(true);
  _search->clear();
  _search->blockSignals(false);
  _search->clearFocus();
  onQuery(QString());
}

void ChatListPane::refreshResults() {
  const qint64 own = _client ? _client->ownId() : 0;
  const bool rounded = _look && _look->roundedAvatars();
  // Matching is done in lower case on both sides. An empty m is contained in any string, so a
  // query that normalizes to nothing lists the chats without narrowing them.
  const QString m = Rules::normalizeUsername(_search->text()).toLower();
  std::vector<ListElementPtr> elements;
  std::vector<ListElementPtr> chats;
  if (_chats) {
    for (const ChatDto& chat : _chats->chats()) {
      ResultElement::Data d;
      d.kind = ResultElement::Kind::chat;
      d.id = chat.id;
      if (chat.isGroup()) {
        const QString title = chat.title.value_or(QString());
        // The real title is tested before the fallback name is put in. A group without a title is
        // therefore found only with an empty m, not by typing the fallback.
        if (!title.toLower().contains(m)) continue;
        d.title = title.isEmpty() ? QStringLiteral("Группа") : title;
        d.avatar = {AvatarKind::group, chat.id, d.title, chat.face.avatar, false};
        d.subtitle = Fmt::members(qint64(chat.memberIds.size()));
      } else if (isSavedMessages(chat, own)) {
        // The saved chat is matched by its displayed name, so typing "избр" finds it.
        if (!QStringLiteral("избранное").contains(m)) continue;
        d.saved = true;
        d.title = QStringLiteral("Избранное");
        d.subtitle = QStringLiteral("Заметки, ссылки и файлы");
      } else {
        // A direct chat without a known peer has neither a name nor a picture to show, so it is
        // left out.
        if (!chat.peer) continue;
        UserPublic peer = *chat.peer;
        if (_users) peer = _users->visible(peer);
        // Either the username or the display name may match. Both are read after visible has been
        // applied, so the search goes by the same names the row shows.
        if (!peer.username.toLower().contains(m) && !peer.displayName.toLower().contains(m)) continue;
        d.title = peer.displayName;
        d.subtitle = QStringLiteral("@") + peer.username;
        d.avatar = {AvatarKind::user, peer.id, peer.displayName, peer.avatar, peer.online};
        d.size = 46;
      }
      d.picture = d.saved ? std::nullopt : AvatarPainter::pictureOf(d.avatar, _users);
      if (!d.saved) d.style = AvatarPainter::faceOf(d.avatar, _users, _client).style;
      chats.push_back(std::make_shared<ResultElement>(std::move(d), _media, rounded, _client));
    }
  }
  // This heading depends on having matches, while the one for people is always added, since a
  // result or a note follows it.
  if (!chats.empty()) {
    elements.push_back(std::make_shared<SectionTitleElement>(QStringLiteral("Переписки")));
    for (auto& e : chats) elements.push_back(std::move(e));
  }
  elements.push_back(std::make_shared<SectionTitleElement>(QStringLiteral("Люди в Pelk")));
  // The order matters: a running search hides an older error, and an error hides older people. The
  // hint about two letters comes last, when m is too short for a request.
  if (_searching) {
    elements.push_back(std::make_shared<NoteElement>(QString()));
  } else if (_error) {
    elements.push_back(std::make_shared<NoteElement>(*_error));
  } else if (m.size() >= 2) {
    int shown = 0;
    for (const UserPublic& u : _found) {
      // The user's own account is skipped. shown counts the rows really added, so an answer
      // holding just that account still ends in the note that nobody was found.
      if (u.id == own) continue;
      ResultElement::Data d;
      d.kind = ResultElement::Kind::person;
      d.id = u.id;
      d.title = u.displayName;
      d.subtitle = QStringLiteral("@") + u.username;
      d.avatar = {AvatarKind::user, u.id, u.displayName, u.avatar, u.online};
      d.picture = AvatarPainter::pictureOf(d.avatar, _users);
      d.style = AvatarPainter::faceOf(d.avatar, u, _client).style;
      d.size = 46;
      elements.push_back(std::make_shared<ResultElement>(std::move(d), _media, rounded, _client));
      ++shown;
    }
    if (shown == 0) elements.push_back(std::make_shared<NoteElement>(QStringLiteral("Никого не нашлось")));
  } else {
    elements.push_back(std::make_shared<NoteElement>(QStringLiteral("Введите хотя бы две буквы @имени")));
  }
  _results->setElements(std::move(elements));
  _body->setCurrentWidget(_results);
}

void ChatListPane::openResult(int index) {
  if (index < 0 || index >= _results->count()) return;
  // Headings and notes share the list with the results; the cast fails for them, and a tap there
  // leaves the search open.
  const auto* found = dynamic_cast<const ResultElement*>(_results->at(index).get());
  if (!found) return;
  // The data and the controller pointer are copied first, because clearSearch refreshes the pane
  // and what follows should not depend on the tapped element.
  const ResultElement::Data d = found->data();
  QPointer<HomeController> home = _home;
  clearSearch();
  if (!home) return;
  if (d.kind == ResultElement::Kind::chat) {
    // For a person, an existing direct chat is opened if the model has one; otherwise the profile
    // is.
    home->open(ChatPage{d.id}, true);
  } else if (const auto chat = _chats ? _chats->directWith(d.id) : std::nullopt) {
    home->open(ChatPage{chat->id}, true);
  } else {
    home->open(ProfilePage{d.id}, true);
  }
}

void ChatListPane::newChatMenu() {
  // The third value of each entry is the string compared below when a choice comes back, so the
  // two places must stay in step.
  std::vector<MenuEntry> entries = {
      {IconKind::bookmark, QStringLiteral("Избранное"), QStringLiteral("saved"), QStringLiteral("Заметки, ссылки и файлы для себя")},
      {IconKind::personSearch, QStringLiteral("Найти человека по @имени"), QStringLiteral("find")},
      {IconKind::groupAdd, QStringLiteral("Создать группу"), QStringLiteral("group")},
      {IconKind::qr, QStringLiteral("Мой QR-код"), QStringLiteral("myqr")},
      {IconKind::qr, QStringLiteral("Сканировать QR-код"), QStringLiteral("scan"), QStringLiteral("Профиль или приглашение в группу")},
  };
  // Pane and entries are parameters and not captures, because the coroutine outlives this local
  // lambda while the sheet is open.
  auto run = [](QPointer<ChatListPane> self, std::vector<MenuEntry> entries) -> QCoro::Task<void> {
    QPointer<ChatsModel> chats = self->_chats;
    QPointer<HomeController> home = self->_home;
    auto shown = showOverlay(self, new BottomSheet(std::move(entries)));
    const std::optional<QVariant> choice = co_await std::move(shown);
    // Nothing happens if the sheet was closed without a choice or the pane was destroyed while it
    // was open. self has to be tested here, before the branches use it.
    if (!choice || !self) co_return;
    const QString v = choice->toString();
    if (v == QLatin1String("saved")) {
      auto opening = openSavedMessagesWith(chats, home, self);
      co_await std::move(opening);
    } else if (v == QLatin1String("find")) {
      self->_search->setFocus(Qt::OtherFocusReason);
    } else if (v == QLatin1String("group")) {
      if (home) home->open(NewGroupPage{}, true);
    } else if (v == QLatin1String("myqr")) {
      auto shown = showProfileQr(self, self->_client ? self->_client->ownId() : 0);
      co_await shown;
    } else if (v == QLatin1String("scan")) {
      auto scanning = scanProfileQr(self);
      co_await std::move(scanning);
    }
  };
  spawn(run(this, std::move(entries)), QStringLiteral("Новая переписка"));
}

}  // namespace pelk
