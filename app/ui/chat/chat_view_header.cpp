/*
 * Draws the parts that surround the feed of a chat page (header, key change banner, notice bar,
 * empty thread card and drop hint) and runs the actions started from the header. The header keeps
 * no chat data of its own: refresh reads the page's facts, sets texts and button visibility, and
 * then calls place, which computes the rectangles that painting and hit testing use. Clicks go
 * back to the page, mostly as spawned coroutines. Since the page can disappear while one of them
 * waits, they check a guarded pointer or the shared alive flag before touching it again. Failures
 * end up as a short bar on the page.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "calls/call_manager.h"
#include "chat/chat_menu.h"
#include "chat/chat_search.h"
#include "chat/chat_view_parts.h"
#include "chat/conversation_actions.h"
#include "clock.h"
#include "json.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/avatar.h"
#include "widgets/glass_backdrop.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {
QString displayName(const UserPublic& u) { return u.displayName.isEmpty() ? u.username : u.displayName; }

// A kind other than voice or video reads as plain typing.
QString typingText(const QString& kind) {
  if (kind == QLatin1String("voice")) return QStringLiteral("записывает голосовое…");
  if (kind == QLatin1String("video")) return QStringLiteral("записывает кружок…");
  return QStringLiteral("печатает…");
}
}  // namespace

// The order of the checks is the priority: typing hides the member count or presence, and a saved
// chat never shows typing. The second field asks for the highlight colour, which typing and an
// online peer get. The user lookup may be an empty function; group texts then do without names and
// the online count.
HeaderStatus headerStatus(const ChatViewFacts& f, const std::function<std::optional<UserPublic>(qint64)>& user) {
  if (!f.chat) return {};
  if (f.typing && !f.isSaved) {
    QString text = typingText(f.typing->kind);
    if (f.isGroup) {
      auto u = user ? user(f.typing->userId) : std::nullopt;
      text = (u ? displayName(*u) : QStringLiteral("Кто-то")) + u' ' + text;
    }
    return {text, true};
  }
  if (f.isSaved) return {QStringLiteral("Заметки, ссылки и файлы"), false};
  if (f.isGroup) {
    QString text = Fmt::members(qint64(f.chat->memberIds.size()));
    // The user and members the lookup does not know are left out, so the number can be lower than
    // the real one. With five members, one of them the user, one unknown and two online, the text
    // ends in ", 2 в сети".
    int online = 0;
    for (qint64 id : f.chat->memberIds) {
      if (id == f.myId || !user) continue;
      if (auto u = user(id); u && u->online) ++online;
    }
    if (online > 0) text += QStringLiteral(", %1 в сети").arg(online);
    return {text, false};
  }
  if (!f.peer) return {};
  return {Fmt::presence(*f.peer), f.peer->online};
}

// Saved is tested first, so it wins over the other kinds. A group with a missing or empty title
// and a chat without a known peer get generic titles.
QString headerTitle(const ChatViewFacts& f) {
  if (f.isSaved) return QStringLiteral("Избранное");
  if (f.isGroup) return f.chat && f.chat->title && !f.chat->title->isEmpty() ? *f.chat->title : QStringLiteral("Группа");
  return f.peer ? displayName(*f.peer) : QStringLiteral("Чат");
}

// Without glass the shape is filled with the colour as given. With glass the colour becomes a tint
// over the backdrop, and 0.72 replaces whatever alpha it had.
void paintPanel(QPainter& p, QWidget* panel, const QPainterPath& shape, bool glass, const QColor& colour) {
  if (!glass) {
    p.fillPath(shape, colour);
    return;
  }
  QColor tint = colour;
  tint.setAlphaF(0.72);
  GlassBackdrop::of(panel, 24)->paint(p, shape, tint);
}

void paintPanel(QPainter& p, QWidget* panel, bool glass, const QColor& colour) {
  QPainterPath shape;
  shape.addRect(QRectF(panel->rect()));
  paintPanel(p, panel, shape, glass, colour);
}

// Creates the child widgets and wires the clicks, but leaves icons, sizes, fonts and texts to
// refresh, because they depend on the theme and the facts. The labels are plain text so that
// markup in a chat title or name is shown literally.
ChatHeader::ChatHeader(ChatView& page) : QWidget(&page), _page(page) {
  setObjectName(QStringLiteral("chat.header"));
  _lead = button(QStringLiteral("chat.back"), ChatIcon::back, QString());
  _search = button(QStringLiteral("chat.search"), ChatIcon::search, QStringLiteral("Поиск по переписке (Ctrl+F)"));
  _video = button(QStringLiteral("chat.video"), ChatIcon::video, QStringLiteral("Видеозвонок"));
  _call = button(QStringLiteral("chat.call"), ChatIcon::phone, QStringLiteral("Позвонить"));
  _menu = button(QStringLiteral("chat.menu"), ChatIcon::dots, QStringLiteral("Ещё"));
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("chat.title"));
  _title->setTextFormat(Qt::PlainText);
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("chat.status"));
  _status->setTextFormat(Qt::PlainText);
  // One button serves as back and as clear selection. The role is read from the facts at the
  // click, so the connection need not change when refresh swaps the icon.
  connect(_lead, &QToolButton::clicked, this, [this] {
    if (_page.facts().selecting) {
      _page.clearSelection();
    } else if (_page.home()) {
      _page.home()->pop();
    }
  });
  connect(_search, &QToolButton::clicked, this, [this] { spawn(_page.search(), QStringLiteral("Поиск")); });
  connect(_video, &QToolButton::clicked, this, [this] { spawn(_page.call(true), QStringLiteral("Звонок")); });
  connect(_call, &QToolButton::clicked, this, [this] { spawn(_page.call(false), QStringLiteral("Звонок")); });
  connect(_menu, &QToolButton::clicked, this, [this] { spawn(chatMenu(), QStringLiteral("Меню чата")); });
  _face = new Avatar({}, 40, this);
  _face->setObjectName(QStringLiteral("chat.avatar"));
  // Lets clicks on the picture fall through to the header, whose mouseReleaseEvent opens the info
  // page.
  _face->setAttribute(Qt::WA_TransparentForMouseEvents);
  _face->hide();
}

QToolButton* ChatHeader::button(const QString& name, ChatIcon, const QString& tip) {
  auto* b = new QToolButton(this);
  b->setObjectName(name);
  b->setToolTip(tip);
  b->setAutoRaise(true);
  return b;
}

// Brings the header in line with the page's current facts and the theme, so the facts must be
// computed before it is called. It can be run again at any time, and the presence timer does so
// too.
void ChatHeader::refresh() {
  const Theme& t = Theme::current();
  const ChatViewFacts& f = _page.facts();
  const QColor fg = t.scheme().onSurface;
  const bool selecting = f.selecting;
  _lead->setVisible(selecting || _page.showBack());
  _lead->setToolTip(selecting ? QStringLiteral("Снять выделение") : QString());
  // The object name follows the button's role, so a lookup by name finds it only under the role it
  // has now.
  _lead->setObjectName(selecting ? QStringLiteral("chat.clearSelection") : QStringLiteral("chat.back"));
  _lead->setIcon(chatIcon(selecting ? ChatIcon::close : ChatIcon::back, fg, 24));
  for (auto [b, icon] : {std::pair{_search, ChatIcon::search}, {_video, ChatIcon::video}, {_call, ChatIcon::phone},
                         {_menu, ChatIcon::dots}}) {
    b->setIcon(chatIcon(icon, fg, 24));
    b->setIconSize(QSize(t.px(24), t.px(24)));
    b->setFixedSize(t.px(44), t.px(44));
  }
  _lead->setIconSize(QSize(t.px(24), t.px(24)));
  _lead->setFixedSize(t.px(44), t.px(44));
  // Flat in both themes: the platform style's raised frame is light even at night.
  const QString flat = QStringLiteral("QToolButton{border:none;background:transparent;border-radius:%1px;}"
                                      "QToolButton:hover,QToolButton:pressed{background:rgba(127,127,127,40);}")
                           .arg(t.px(22));
  // The radius of 22 is half the 44 button side, which makes the hover shade a circle. The sheet
  // is set only when it differs, since setting one makes Qt restyle the widget.
  for (QToolButton* b : {_lead, _search, _video, _call, _menu})
    if (b->styleSheet() != flat) b->setStyleSheet(flat);
  // Calls need a direct chat that can be written to and a peer with an identity key. chatMenu
  // repeats this condition, so a change here belongs there too.
  const bool calls = f.chat && !f.isSaved && !f.isGroup && f.peer && f.canSend && f.peer->identity;
  _search->setVisible(f.chat && !selecting);
  // With a back button shown the video button gives up its place, and chatMenu offers the video
  // call instead.
  _video->setVisible(f.chat && !selecting && calls && !_page.showBack());
  _call->setVisible(f.chat && !selecting && calls);
  _menu->setVisible(f.chat && !selecting);
  _title->setFont(t.font(19, QFont::Bold));
  _status->setFont(t.font(12.5));
  if (!f.chat) {
    _title->clear();
    _status->clear();
  } else if (selecting) {
    _title->setText(QStringLiteral("Выбрано: %1").arg(f.selectedMessages.size()));
    _status->clear();
  } else {
    _title->setText(headerTitle(f));
    PelkClient* client = _page.client();
    const HeaderStatus status =
        headerStatus(f, [client](qint64 id) -> std::optional<UserPublic> { return client->users().cached(id); });
    _status->setText(status.text);
    // "был(а) только что" turns into minutes, then a time of day.
    const bool lastSeen = !f.isGroup && !f.isSaved && !f.typing && f.peer;
    // Presence wording ages without any event from outside. The timer is armed for the moment the
    // text will next differ, and the refresh it triggers arms it again; a status that does not age
    // stops it.
    if (auto due = lastSeen ? Fmt::presenceChangesIn(*f.peer) : std::nullopt) {
      _presenceTick.start(*due, [this] { refresh(); });
    } else {
      _presenceTick.stop();
    }
    QPalette pal = _status->palette();
    pal.setColor(QPalette::WindowText, status.highlight ? t.scheme().primary : t.colors().muted);
    _status->setPalette(pal);
  }
  QPalette pal = _title->palette();
  pal.setColor(QPalette::WindowText, fg);
  _title->setPalette(pal);
  // Limits taps on the title area to chats for which openInfo has a page to open.
  _tappable = f.chat && !selecting && !f.isSaved && (f.isGroup || f.peer);
  setCursor(Qt::ArrowCursor);
  // Has to come after the texts and visibility above, because place measures the status text and
  // skips hidden buttons.
  place();
  update();
}

void ChatHeader::resizeEvent(QResizeEvent*) { place(); }

// Lays the row out from both ends and gives the text what remains. At scale 1 and width 400, with
// back, search, call and menu shown, the lead button ends at 48 and the right-hand buttons start
// at 264. The avatar then takes 48 to 88, and the text starts at 100 and is 264 - 100 - 8 = 156
// wide.
void ChatHeader::place() {
  const Theme& t = Theme::current();
  const ChatViewFacts& f = _page.facts();
  const int h = height();
  int x = _lead->isVisible() ? t.px(4) : t.px(16);
  if (_lead->isVisible()) {
    _lead->move(x, (h - _lead->height()) / 2);
    x += _lead->width();
  }
  int right = width() - t.px(4);
  // Goes from the right edge inwards, so the list runs opposite to the order on screen. Hidden
  // buttons take no room.
  for (QToolButton* b : {_menu, _call, _video, _search}) {
    if (!b->isVisible()) continue;
    right -= b->width();
    b->move(right, (h - b->height()) / 2);
  }
  const bool avatar = f.chat && !f.selecting;
  // A null rectangle tells paintEvent to draw no avatar. For the saved chat the rectangle is set
  // while the Avatar widget stays hidden, and paintEvent draws a bookmark there.
  _avatar = avatar ? QRect(x, (h - t.px(40)) / 2, t.px(40), t.px(40)) : QRect();
  if (avatar && !f.isSaved) {
    const QString name = headerTitle(f);
    AvatarSpec spec;
    if (f.isGroup) {
      spec = AvatarSpec(AvatarKind::group, f.chat->id, name, f.chat->face.avatar);
      spec.animated = f.chat->face.avatarAnim;
    } else if (f.peer) {
      spec = AvatarSpec(AvatarKind::user, f.peer->id, name, f.peer->avatar);
      spec.animated = f.peer->avatarAnim;
    } else {
      // A direct chat whose peer is not known gets a placeholder keyed by the chat id.
      spec = AvatarSpec(AvatarKind::placeholder, f.chat->id, QString());
    }
    _face->setSpec(spec);
    _face->setRing(InterfaceColors::panel());
    _face->move(_avatar.topLeft());
    _face->show();
  } else {
    _face->hide();
  }
  const int textX = avatar ? x + t.px(40) + t.px(12) : x;
  const int textW = std::max(0, right - textX - t.px(8));
  // An empty status counts as zero height, which centres the title alone. In a header 60 high with
  // a title of 24 and a status of 16 the text starts at 10, and without the status at 18.
  const int nameH = _title->fontMetrics().height(), statusH = _status->text().isEmpty() ? 0 : _status->fontMetrics().height();
  const int top = (h - nameH - statusH) / 2;
  _title->setGeometry(textX, top, textW, nameH);
  _status->setGeometry(textX, top + nameH, textW, statusH);
  _status->setVisible(statusH > 0);
  _title->setText(_title->fontMetrics().elidedText(_title->text(), Qt::ElideRight, textW));
  // The tap area spans the full height from the avatar to the end of the text, leaving out the
  // buttons on both sides.
  _titleArea = QRect(x, 0, textX + textW - x, h);
}

// Paints only the panel, the one pixel line along the bottom and the saved chat's bookmark. Other
// avatars are drawn by the child widget.
void ChatHeader::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  const ChatViewFacts& f = _page.facts();
  QPainter p(this);
  paintPanel(p, this, f.glass, InterfaceColors::panel());
  p.fillRect(QRect(0, height() - 1, width(), 1), InterfaceColors::line());
  if (!_avatar.isNull()) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (f.isSaved) {
      p.setBrush(t.scheme().primary);
      p.drawEllipse(_avatar);
      paintChatIcon(p, ChatIcon::bookmark, QRectF(_avatar).adjusted(t.pxf(10), t.pxf(10), -t.pxf(10), -t.pxf(10)),
                    Qt::white);
    }
  }
}

void ChatHeader::mouseReleaseEvent(QMouseEvent* e) {
  if (_tappable && _titleArea.contains(e->position().toPoint())) _page.openInfo();
}

// Shows the popup menu and carries out the choice. A cancelled menu or a page that closed
// meanwhile ends it without any action.
QCoro::Task<void> ChatHeader::chatMenu() {
  // A copy, not a reference: the page may replace its facts while the menu is open, and the choice
  // must apply to the chat the menu was opened for.
  const ChatViewFacts f = _page.facts();
  if (!f.chat) co_return;
  const bool calls = !f.isSaved && !f.isGroup && f.peer && f.canSend && f.peer->identity;
  // True exactly when the video call is possible but refresh hides its button in favour of the
  // back button.
  const bool withVideo = calls && _page.showBack();
  QPointer<ChatHeader> self = this;
  QPointer<ChatView> page = &_page;
  // The bottom right corner of the button; the menu starts 230 scaled pixels to the left of it, so
  // it extends back under the header and not off to the right.
  const QPoint at = _menu->mapToGlobal(QPoint(_menu->width(), _menu->height()));
  auto menu = showPopupMenu(this, at - QPoint(Theme::current().px(230), 0),
                            chatMenuEntries(*f.chat, f.isSaved, withVideo, Clock::current().nowMs()));
  const std::optional<QString> choice = co_await menu;
  if (!choice || !page) co_return;
  const QString& v = *choice;
  if (v == QLatin1String("delete")) {
    auto deleting = confirmDeleteConversation(page, *f.chat);
    co_await deleting;
  } else if (v == QLatin1String("video")) {
    auto calling = page->call(true);
    co_await calling;
  } else if (v == QLatin1String("background")) {
    if (page->home()) page->home()->open(ChatWallpaperPage{f.chat->id, std::nullopt});
  } else if (v.startsWith(QLatin1String("mute:")) || v == QLatin1String("unmute")) {
    // The duration is in milliseconds, while the choice carries seconds: "mute:3600" loses its
    // five character prefix and becomes 3600000. Zero lifts the mute, and an empty value stands
    // for muting without an end.
    std::optional<qint64> duration;
    if (v == QLatin1String("unmute")) {
      duration = 0;
    } else if (v != QLatin1String("mute:forever")) {
      duration = v.mid(5).toLongLong() * 1000;
    }
    try {
      auto muting = page->model()->mute(f.chat->id, duration);
      co_await muting;
    } catch (const ApiError& e) {
      // The page is tested again because it can go away during the request, after the first check
      // has passed.
      if (page) page->snack(e.message());
    } catch (const std::exception& e) {
      // Other failures would end the program: logged and shown with a short prefix.
      debugLog(QStringLiteral("Звук чата"), errorText(e));
      if (page) page->snack(QStringLiteral("Не удалось изменить звук чата: ") + errorText(e));
    }
  }
}

// Runs one search at a time: _searching turns a second request away until the first ends. The flag
// has to be reset on each path on which the page survives, or search would stay blocked for this
// page.
QCoro::Task<void> ChatView::search() {
  if (_searching) co_return;
  _searching = true;
  // The local copy keeps the flag readable after the page is destroyed; reading the member at that
  // point would touch freed memory. So _searching is reset only after the flag has been checked.
  auto alive = _alive;
  ChatMessagePtr found;
  try {
    auto searching = searchChat(*this, chatId());
    found = co_await searching;
  } catch (const ApiError& e) {
    if (!*alive) co_return;
    _searching = false;
    snack(e.message());
    co_return;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    _searching = false;
    debugLog(QStringLiteral("Поиск"), errorText(e));
    snack(QStringLiteral("Поиск не удался: ") + errorText(e));
    co_return;
  }
  if (!*alive) co_return;
  _searching = false;
  // No message means nothing was picked, and the feed stays where it is.
  if (found) jumpTo(found);
}

// Does nothing without a known peer or a call manager. Failures other than ApiError are logged
// even if the page has gone, but the bar is shown only while it lives.
QCoro::Task<void> ChatView::call(bool video) {
  Providers* providers = Providers::of(this);
  if (!_facts.peer || !providers || !providers->calls) co_return;
  auto alive = _alive;
  try {
    auto calling = providers->calls->start(chatId(), *_facts.peer, video);
    co_await calling;
  } catch (const ApiError& e) {
    if (*alive) snack(e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Звонок"), errorText(e));
    if (*alive) snack(QStringLiteral("Не удалось позвонить: ") + errorText(e));
  }
}

// Leads to the group page or the peer's profile. The saved chat and a direct chat without a known
// peer have nothing to open.
void ChatView::openInfo() {
  if (!_home || !_facts.chat || _facts.isSaved) return;
  if (_facts.isGroup) {
    _home->open(GroupInfoPage{_chatId});
  } else if (_facts.peer) {
    _home->open(ProfilePage{_facts.peer->id});
  }
}

// Expects at least one id, since the verify button takes the first, and names in the same order as
// the ids. One id gets a sentence of its own, several are joined into a list.
IdentityBanner::IdentityBanner(ChatView& page, std::vector<qint64> ids, QStringList names)
    : QWidget(&page), _ids(std::move(ids)) {
  setObjectName(QStringLiteral("chat.identityBanner"));
  auto* row = new QHBoxLayout(this);
  auto* col = new QVBoxLayout;
  auto* title = new QLabel(_ids.size() == 1 ? QStringLiteral("Код безопасности с ") + names.value(0) + QStringLiteral(" изменился")
                                            : QStringLiteral("Изменились коды безопасности: ") + names.join(QStringLiteral(", ")),
                           this);
  title->setObjectName(QStringLiteral("chat.identityTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  auto* text = new QLabel(QStringLiteral("Обычно это значит, что человек переустановил Pelk или сбросил пароль. Если "
                                         "сомневаетесь — сверьте код при встрече или по звонку."),
                          this);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  col->addWidget(title);
  col->addWidget(text);
  row->addLayout(col, 1);
  auto* ok = new QPushButton(QStringLiteral("Понятно"), this);
  ok->setObjectName(QStringLiteral("chat.identityOk"));
  ok->setFlat(true);
  auto* verify = new QPushButton(QStringLiteral("Сверить код"), this);
  verify->setObjectName(QStringLiteral("chat.identityVerify"));
  verify->setFlat(true);
  row->addWidget(ok);
  row->addWidget(verify);
  // Sizes and colours follow the theme and the interface scale.
  onThemeChanged(this, [row, col, title, text, ok, verify] {
    const Theme& t = Theme::current();
    // The left margin keeps clear of the shield that paintEvent draws: at scale 1 it covers 16 to
    // 36, and the text starts at 44.
    row->setContentsMargins(t.px(16 + 28), t.px(10), t.px(8), t.px(6));
    col->setSpacing(t.px(4));
    title->setFont(t.font(14, QFont::Medium));
    text->setFont(t.font(13.5));
    QPalette pal = text->palette();
    pal.setColor(QPalette::WindowText, t.colors().muted);
    text->setPalette(pal);
    // Reuses the palette just given to the text, with the colour replaced, so the title differs
    // from it only in WindowText.
    pal.setColor(QPalette::WindowText, t.scheme().onSurface);
    title->setPalette(pal);
    for (QPushButton* b : {ok, verify}) {
      b->setFont(t.font(14, QFont::Medium));
      QPalette bp = b->palette();
      bp.setColor(QPalette::ButtonText, t.scheme().onSurface);
      b->setPalette(bp);
    }
  });
  QPointer<ChatView> p = &page;
  // The click handlers and the coroutine carry their own copy of the ids and a guarded page, so
  // they do not rely on the banner staying alive while a request is under way.
  const std::vector<qint64> list = _ids;
  connect(ok, &QPushButton::clicked, this, [p, list] {
    if (!p) return;
    // The lambda captures nothing and takes parameters on purpose. Parameters are copied into the
    // coroutine's frame, whereas captures would live in the lambda object, which is gone once the
    // click handler returns.
    auto run = [](QPointer<ChatView> page, std::vector<qint64> ids) -> QCoro::Task<void> {
      // Acknowledges the ids one after another. If the page disappears in between, the remaining
      // ones are not acknowledged.
      for (qint64 id : ids) {
        if (!page) co_return;
        auto ack = page->client()->e2e().acknowledgeIdentity(id);
        co_await ack;
      }
    };
    spawn(run(p, list), QStringLiteral("Код безопасности"));
  });
  // Opens the code of the first person only: with ids 7 and 9 that is 7.
  connect(verify, &QPushButton::clicked, this, [p, list] {
    if (p && p->home()) p->home()->open(SafetyNumberPage{list.front()});
  });
}

// Uses the low surface colour where the scheme defines one and the ordinary surface otherwise.
void IdentityBanner::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.fillRect(rect(), t.scheme().surfaceLow.isValid() ? t.scheme().surfaceLow : t.scheme().surface);
  paintChatIcon(p, ChatIcon::shield, QRectF(t.pxf(16), t.pxf(10), t.pxf(20), t.pxf(20)), t.scheme().error);
}

// Fonts, margins, the label colour and the glass flag are taken once, here. Only the background
// and the icon read the theme anew at each paint.
NoticeBar::NoticeBar(ChatIcon icon, const QString& text, bool glass, QWidget* parent)
    : QWidget(parent), _icon(icon), _glass(glass), _label(new QLabel(text, this)) {
  setObjectName(QStringLiteral("chat.notice"));
  const Theme& t = Theme::current();
  _label->setObjectName(QStringLiteral("chat.noticeText"));
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  _label->setFont(t.font(14));
  QPalette pal = _label->palette();
  pal.setColor(QPalette::WindowText, t.colors().muted);
  _label->setPalette(pal);
  auto* row = new QHBoxLayout(this);
  // The left margin is the icon's offset of 16, its width of 24 and a gap of 12, matching the
  // rectangle in paintEvent.
  row->setContentsMargins(t.px(16 + 24 + 12), t.px(14), t.px(16), t.px(14));
  row->addWidget(_label);
}

void NoticeBar::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  paintPanel(p, this, _glass, t.scheme().surface);
  paintChatIcon(p, _icon, QRectF(t.pxf(16), (height() - t.pxf(24)) / 2, t.pxf(24), t.pxf(24)), t.colors().muted);
}

// Needs _saved set before the body runs, as title() and text() choose their wording by it. They
// are called through this because the local labels have the same names and would hide them.
EmptyThreadCard::EmptyThreadCard(bool saved, QWidget* parent) : QWidget(parent), _saved(saved) {
  setObjectName(QStringLiteral("chat.empty"));
  // The card lies over the feed, so clicks and wheel turns have to pass to what is beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* col = new QVBoxLayout(this);
  auto* title = new QLabel(this->title(), this);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName(QStringLiteral("chat.emptyTitle"));
  title->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(this->text(), this);
  text->setTextFormat(Qt::PlainText);
  text->setObjectName(QStringLiteral("chat.emptyText"));
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  for (QLabel* l : {title, text}) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(pal);
    col->addWidget(l);
  }
  // Sizes follow the interface scale.
  onThemeChanged(this, [this, col, title, text] {
    const Theme& t = Theme::current();
    // The top margin of 64 makes room for the painted icon: 18 above it, 36 for the icon and 10
    // below.
    col->setContentsMargins(t.px(18), t.px(18 + 36 + 10), t.px(18), t.px(18));
    col->setSpacing(t.px(6));
    title->setFont(t.font(16, QFont::Medium));
    text->setFont(t.font(14));
    setFixedWidth(t.px(300));
  });
}

// The height of wrapped text depends on the width, so it is asked for at 300, the same width the
// theme handler fixes. Change both together.
QSize EmptyThreadCard::sizeHint() const {
  // The wrapped text's height at the card's own width.
  const int w = Theme::current().px(300);
  return QSize(w, heightForWidth(w));
}

QString EmptyThreadCard::title() const { return _saved ? QStringLiteral("Избранное") : QStringLiteral("Сквозное шифрование"); }

QString EmptyThreadCard::text() const {
  return _saved ? QStringLiteral("Храни здесь заметки, ссылки, фото и файлы. Они синхронизируются между твоими "
                                 "устройствами и защищены сквозным шифрованием.")
                : QStringLiteral("Сообщения и звонки шифруются на ваших устройствах — сервер видит только шифровку. Код "
                                 "безопасности, чтобы убедиться, что посередине никого нет, — в профиле.");
}

void EmptyThreadCard::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // An alpha of 56 out of 255 darkens the wallpaper just enough to set off the white text and
  // icon.
  p.setBrush(QColor(0, 0, 0, int(0.22 * 255)));
  p.drawRoundedRect(rect(), t.pxf(16), t.pxf(16));
  paintChatIcon(p, _saved ? ChatIcon::bookmark : ChatIcon::lock,
                QRectF((width() - t.pxf(36)) / 2, t.pxf(18), t.pxf(36), t.pxf(36)), Qt::white);
}

// Mouse events pass through the hint to the widgets it covers.
DropHint::DropHint(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("chat.dropHint"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Measures both texts first and then draws icon, title and text as one vertically centred block.
void DropHint::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = t.scheme().surface;
  // Nearly opaque, so the page still shows faintly behind the hint.
  fill.setAlphaF(0.94);
  p.fillRect(rect(), fill);
  const QRectF box = QRectF(rect()).adjusted(t.pxf(16), t.pxf(16), -t.pxf(16), -t.pxf(16));
  p.setPen(QPen(t.scheme().primary, t.pxf(2)));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box, t.pxf(18), t.pxf(18));
  const double icon = t.pxf(56);
  const QRectF inner = box.adjusted(t.pxf(20), t.pxf(20), -t.pxf(20), -t.pxf(20));
  const QString title = QStringLiteral("Отпустите — файлы уйдут в этот чат");
  const QString text = QStringLiteral("Фото и видео уйдут как фото и видео, остальное — файлом. Перед отправкой можно "
                                      "добавить подпись.");
  const QFont titleFont = t.font(18, QFont::Medium), textFont = t.font(14);
  // The wrap flags and width must match those in drawText below, or the measured heights would not
  // fit the drawn lines.
  const QRectF titleRect = QFontMetricsF(titleFont).boundingRect(inner, Qt::AlignCenter | Qt::TextWordWrap, title);
  const QRectF textRect = QFontMetricsF(textFont).boundingRect(inner, Qt::AlignCenter | Qt::TextWordWrap, text);
  // With a title 24 high and a text 34 high at scale 1 this is 56 + 12 + 24 + 6 + 34 = 132, so the
  // icon starts 66 above the centre. The steps added to y below must use the same gaps.
  const double total = icon + t.pxf(12) + titleRect.height() + t.pxf(6) + textRect.height();
  double y = inner.center().y() - total / 2;
  paintChatIcon(p, ChatIcon::upload, QRectF(inner.center().x() - icon / 2, y, icon, icon), t.scheme().primary);
  y += icon + t.pxf(12);
  p.setFont(titleFont);
  p.setPen(t.scheme().primary);
  p.drawText(QRectF(inner.left(), y, inner.width(), titleRect.height()), Qt::AlignCenter | Qt::TextWordWrap, title);
  y += titleRect.height() + t.pxf(6);
  p.setFont(textFont);
  p.setPen(t.colors().muted);
  p.drawText(QRectF(inner.left(), y, inner.width(), textRect.height()), Qt::AlignCenter | Qt::TextWordWrap, text);
}

}  // namespace pelk
