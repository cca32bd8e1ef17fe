/*
 * Turns chats into the rows of a list: chatRowData flattens a chat and the state around it into
 * plain display values, and ChatRowElement paints from those values without asking the chat models
 * again. The swipe helpers decide which actions a chat offers and paint the strip for one of them.
 * Swipe actions and the row's menu meet in chatAction, which calls the models and reports
 * failures. The menu also leads to the delete confirmation and to the folder dialog. The menu,
 * action and dialog functions are coroutines, so they take the chat by value and hold widgets and
 * models they use after a wait through QPointer.
 */
#include "home/chat_rows.h"
#include "media/media_service.h"

#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <cmath>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "chat/conversation_actions.h"
#include "errors.h"
#include "log.h"
#include "spawn.h"
#include "state/chat_folders_model.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/message_markup.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/interface_surface.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

// Fonts of the rows, made again when the scale changes.
struct RowFonts {
  // Zero differs from any real scale, so the first get() builds the fonts.
  double scale = 0;
  QFont title, stamp, second, badge;
  static const RowFonts& get() {
    // One shared instance is refilled in place, so a reference kept by a caller sees the new fonts
    // after the next get() that follows a scale change.
    static RowFonts f;
    const auto& t = Theme::current();
    if (f.scale != t.scale()) {
      f.scale = t.scale();
      f.title = t.font(16, QFont::DemiBold);
      f.stamp = t.font(13);
      f.second = t.font(15);
      f.badge = t.font(13, QFont::Medium);
    }
    return f;
  }
};

// Icons drawn once per colour, size and ratio.
const QPixmap& cachedIcon(IconKind kind, const QColor& color, int px, double dpr) {
  // The key holds everything that changes the pixels, alpha included, so a theme or screen change
  // adds entries and leaves the old ones. The returned reference points into the hash and a later
  // insert may move it; draw with it before asking for another icon.
  static QHash<QString, QPixmap> cache;
  const QString key = QStringLiteral("%1/%2/%3/%4").arg(int(kind)).arg(color.rgba()).arg(px).arg(dpr);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, drawIcon(kind, color, px, dpr));
  return *it;
}

}  // namespace

// Any kind other than the three named ones, an empty one included, reads as plain typing.
QString typingText(const QString& kind) {
  if (kind == QLatin1String("voice")) return QStringLiteral("записывает голосовое…");
  if (kind == QLatin1String("video")) return QStringLiteral("записывает кружок…");
  if (kind == QLatin1String("file")) return QStringLiteral("отправляет файл…");
  return QStringLiteral("печатает…");
}

// Spoilers are hidden while the markup that marks them is still there; stripping it first would
// put their text in the list. Runs of whitespace then become one space, so "a", two line breaks
// and "b" give "a b". A draft of blanks alone gives an empty string, which chatRowData treats as
// no draft.
QString draftLine(const QString& draft) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  return plainMessageText(hideSpoilers(draft)).replace(space, QStringLiteral(" ")).trimmed();
}

// Builds the values for one row at the moment nowMs, which decides whether a timed mute still
// holds. Without a users model the peer data inside the chat is used as it came.
ChatRowData chatRowData(const ChatDto& chat, ChatsModel& chats, UsersModel* users, qint64 ownId, bool pinned,
                        bool active, qint64 nowMs) {
  ChatRowData d;
  d.chatId = chat.id;
  d.saved = isSavedMessages(chat, ownId);
  d.group = chat.isGroup();
  d.pinned = pinned;
  d.active = active;
  d.unread = chat.unread;
  d.muted = !d.saved && isMuted(chat, nowMs);
  // The users model's entry replaces the peer carried by the chat when there is one, so name,
  // avatar, online state and style below all come from the same source.
  std::optional<UserPublic> peer = chat.peer;
  if (chat.peer && users) {
    if (auto cached = users->cached(chat.peer->id)) peer = std::move(cached);
  }
  if (d.saved) {
    d.title = QStringLiteral("Избранное");
  } else if (d.group) {
    d.title = chat.title.value_or(QString());
    if (d.title.isEmpty()) d.title = QStringLiteral("Группа");
  } else {
    d.title = peer && !peer->displayName.isEmpty() ? peer->displayName : QStringLiteral("Чат");
  }
  // The avatar takes the title chosen above, fallback included, so this must stay after it. A chat
  // that is not a group and has no peer gets a placeholder keyed by the chat's id.
  if (d.group) {
    d.avatar = {AvatarKind::group, chat.id, d.title, chat.face.avatar, false};
  } else if (peer) {
    d.avatar = {AvatarKind::user, peer->id, d.title, peer->avatar, peer->online};
  } else {
    d.avatar = {AvatarKind::placeholder, chat.id, d.title, std::nullopt, false};
  }
  // The saved chat has its own drawing in paint(), so it carries no picture, animation or style.
  d.picture = d.saved ? std::nullopt : AvatarPainter::pictureOf(d.avatar, users);
  if (d.group) {
    d.animated = chat.face.avatarAnim;
  } else if (peer && !d.saved) {
    d.animated = peer->avatarAnim;
    d.style = peer->style.value_or(ProfileStyle{});
  }
  // An empty name counts as no animation. still() and paint() test only whether the value is
  // present.
  if (d.animated && d.animated->isEmpty()) d.animated.reset();
  // Ticks belong to the user's own last message. With message 42, a peer who has read up to 41
  // gives a single tick, and one who has read up to 42 gives the double. The missing message is
  // ruled out here, so the lines below may read it.
  const bool mine = chat.lastMessage && chat.lastMessage->senderId == ownId;
  if (mine && !d.saved) {
    d.tick = chat.peerLastReadId < chat.lastMessage->id ? ChatRowData::Tick::single : ChatRowData::Tick::both;
  }
  if (chat.lastMessage) d.stamp = Fmt::listStamp(chat.lastMessage->createdAt);
  const auto typing = d.saved ? std::nullopt : chats.typingIn(chat.id);
  // The second line has an order of precedence: typing, then draft, then preview. The draft is not
  // even looked up for the open chat or while someone types.
  const auto draft = typing || active ? std::nullopt : chats.draft(chat.id);
  if (typing) {
    d.second = ChatRowData::Second::typing;
    d.text = typingText(typing->kind);
  } else if (draft && !draftLine(*draft).isEmpty()) {
    d.second = ChatRowData::Second::draft;
    d.text = draftLine(*draft);
  } else {
    d.second = ChatRowData::Second::preview;
    const auto preview = chats.preview(chat.id);
    // The ellipsis stands for a message that exists but has no preview text; the longer phrase is
    // for a chat without messages.
    d.text = preview ? *preview : chat.lastMessage ? QStringLiteral("…") : QStringLiteral("Сообщений пока нет");
  }
  return d;
}

// Avatar column plus equal padding above and below, 82 units before scaling. avatarBox centres
// within this height, so a change here moves the avatar too.
int ChatRowElement::rowHeight() { return Theme::current().px(14 + 54 + 14); }

int ChatRowElement::height(int) const { return rowHeight(); }

// A row moves only while it has an animated avatar and its owner holds a motion slot. paint()
// picks the movie frame by the same test, and the two must agree, or a row would be repainted for
// nothing or stay frozen.
bool ChatRowElement::still() const { return !_data.animated || !AvatarMotion::instance().holds(motionOwner()); }

// Tells how far the avatar's decoration sticks out of the row on each side, in whole pixels
// rounded up. With the box starting 14 from the left and a margin of 20, drawing starts at -6 and
// the left reach is 6. QRect's right() and bottom() are one less than the real edge, hence the
// extra 1 on those sides.
QMargins ChatRowElement::reach(int width) const {
  if (_data.saved) return {};
  const QRect row(0, 0, width, rowHeight());
  const QRectF box = avatarBox(row, _data.group);
  const QMarginsF m = AvatarPainter::reach(_data.style, box.width());
  if (m.isNull()) return {};
  const QRectF drawn = box.marginsAdded(m);
  return QMargins(std::max(0, int(std::ceil(row.left() - drawn.left()))), std::max(0, int(std::ceil(row.top() - drawn.top()))),
                  std::max(0, int(std::ceil(drawn.right() - row.right() - 1))),
                  std::max(0, int(std::ceil(drawn.bottom() - row.bottom() - 1))));
}

// The small picture is centred in the column of the large one, so text starts at the same x in
// every row. At scale 1 a 48 box sits 3 into the 54 column, at x 17, and in an 82 high row also at
// y 17.
QRectF ChatRowElement::avatarBox(const QRect& r, bool small) {
  const auto& t = Theme::current();
  const double side = t.pxf(small ? 48 : 54);
  const double col = t.pxf(54);
  return QRectF(r.left() + t.px(14) + (col - side) / 2, r.top() + (r.height() - side) / 2, side, side);
}

// Both lines are laid out from the right: each item at the end takes its width off `end`, and the
// title or text gets what remains. Items drawn later must therefore be measured after the earlier
// ones have been subtracted.
void ChatRowElement::paint(QPainter& p, const QRect& r, const ElementState& state) const {
  const auto& t = Theme::current();
  const auto& f = RowFonts::get();
  const PelkColors& c = t.colors();
  const SchemeColors& s = t.scheme();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF tile = QRectF(r).adjusted(t.pxf(6), t.pxf(1), -t.pxf(6), -t.pxf(1));
  // The row's own fill covers the swipe background under it.
  p.setPen(Qt::NoPen);
  p.setBrush(InterfaceColors::panel());
  p.drawRect(QRectF(r));
  // The open chat's tint wins over the hover tint; they are not stacked.
  if (_data.active) {
    p.setBrush(tone::withAlpha(s.primary, 0.12));
    p.drawRoundedRect(tile, t.pxf(18), t.pxf(18));
  } else if (state.hovered) {
    p.setBrush(tone::withAlpha(s.onSurface, 0.05));
    p.drawRoundedRect(tile, t.pxf(18), t.pxf(18));
  }
  const int pad = t.px(14);
  // Picture: 54 for people, 48 for groups and the saved chat, centred in the 54 column.
  const QRectF box = avatarBox(r, _data.saved || _data.group);
  const double side = box.width();
  const double col = t.pxf(54);
  if (_data.saved) {
    paintSavedMessagesAvatar(p, box, state.dpr);
  } else {
    QImage picture;
    // The picture is asked for in device pixels, rounded up: a 54 box at ratio 1.5 needs 81.
    const int px = int(std::ceil(side * state.dpr));
    if (_data.animated && AvatarMotion::instance().holds(motionOwner()))
      picture = AvatarMovies::instance().frame(_media, *_data.animated, px);
    // Also covers an animated avatar whose frame is not there yet: the still picture stands in for
    // a null frame.
    if (picture.isNull() && _data.picture) picture = AvatarPictures::instance().image(_media, *_data.picture, px);
    AvatarDraw draw;
    draw.rounded = _rounded;
    draw.picture = picture;
    // The ring has the colour of the row behind it, so it reads as a gap around the avatar. Its
    // 0.12 has to match the active fill above, or the ring would show as a circle of another
    // shade.
    draw.ring = _data.active ? tone::mix(InterfaceColors::panel(), s.primary, 0.12) : InterfaceColors::panel();
    // The peer's own layers, still (a GIF's first frame).
    if (!_data.style.layers.empty()) draw.layer = AvatarPainter::stillLayers(_client, _media);
    AvatarPainter::paint(p, box, _data.avatar, _data.style, draw);
  }
  // Uses the column's width, not the picture's, which keeps the text of people and groups aligned:
  // 14 + 54 + 12 puts it at 80 from the row's left at scale 1.
  const int x0 = r.left() + pad + qRound(col) + t.px(12);
  const int right = r.right() - pad;
  const QFontMetrics titleFm(f.title), secondFm(f.second), stampFm(f.stamp);
  const int lineGap = t.px(3);
  // The two lines and their gap are centred as one block, so the positions follow the font metrics
  // and not fixed offsets.
  const int block = titleFm.height() + lineGap + secondFm.height();
  const int y1 = r.top() + (r.height() - block) / 2;
  const int y2 = y1 + titleFm.height() + lineGap;

  // First line, from the right: time, tick.
  int end = right;
  if (!_data.stamp.isEmpty()) {
    const int w = stampFm.horizontalAdvance(_data.stamp);
    p.setFont(f.stamp);
    p.setPen(_data.active ? s.onSurfaceVariant : c.muted);
    p.drawText(QRect(end - w, y1, w, titleFm.height()), Qt::AlignRight | Qt::AlignVCenter, _data.stamp);
    end -= w + t.px(4);
  }
  if (_data.tick != ChatRowData::Tick::none) {
    const int icon = t.px(17);
    const IconKind kind = _data.tick == ChatRowData::Tick::single ? IconKind::tick : IconKind::doubleTick;
    p.drawPixmap(end - icon, y1 + (titleFm.height() - icon) / 2, cachedIcon(kind, c.checks, icon, state.dpr));
    end -= icon + t.px(4);
  }
  int x = x0;
  if (_data.group) {
    const int icon = t.px(17);
    p.drawPixmap(x, y1 + (titleFm.height() - icon) / 2, cachedIcon(IconKind::group, s.onSurface, icon, state.dpr));
    x += icon + t.px(4);
  }
  // Room for the mute icon and its gap is set aside before the title is shortened; otherwise a
  // long title would push the icon into the tick or the time.
  const int mutedW = _data.muted ? t.px(15 + 4) : 0;
  // Clamped because a narrow pane can leave less than nothing between the left and right items.
  const int titleRoom = std::max(0, end - x - mutedW - t.px(4));
  const QString title = titleFm.elidedText(_data.title, Qt::ElideRight, titleRoom);
  p.setFont(f.title);
  p.setPen(s.onSurface);
  p.drawText(QRect(x, y1, titleRoom, titleFm.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
  if (_data.muted) {
    const int icon = t.px(15);
    // Placed by the width of the shortened title, so the icon follows right after a short name
    // instead of standing at the far end.
    const int mx = x + titleFm.horizontalAdvance(title) + t.px(4);
    p.drawPixmap(mx, y1 + (titleFm.height() - icon) / 2, cachedIcon(IconKind::speakerOff, c.muted, icon, state.dpr));
  }

  // Second line, from the right: badge or pin.
  end = right;
  // Badge and pin share one place and the badge wins: a pinned chat with unread messages shows its
  // pin again once they are read.
  if (_data.unread > 0) {
    const QString n = QString::number(_data.unread);
    const QFontMetrics bf(f.badge);
    const double h = t.pxf(22);
    // At least as wide as high, so a narrow number gives a circle. At scale 1, text 8 wide needs 8
    // + 14 = 22, equal to the height, while text 20 wide stretches the badge to 34.
    const double w = std::max(h, bf.horizontalAdvance(n) + t.pxf(14));
    const QRectF badge(end - w, y2 + (secondFm.height() - h) / 2, w, h);
    const QColor fill = _data.active ? QColor(Qt::white) : _data.muted ? c.muted : c.unread;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(badge, t.pxf(11), t.pxf(11));
    p.setFont(f.badge);
    p.setPen(_data.active ? c.accent : QColor(Qt::white));
    p.drawText(badge, Qt::AlignCenter, n);
    end -= qRound(w) + t.px(6);
  } else if (_data.pinned) {
    const int icon = t.px(17);
    // The origin moves to the icon's centre so that the tilt of 0.6 radians, about 34 degrees,
    // turns it in place. The inner save and restore keep the rotation away from the text drawn
    // next.
    p.save();
    p.translate(end - icon / 2.0, y2 + secondFm.height() / 2.0);
    p.rotate(0.6 * 180 / M_PI);
    p.drawPixmap(QPointF(-icon / 2.0, -icon / 2.0), cachedIcon(IconKind::pinFilled, c.muted, icon, state.dpr));
    p.restore();
    end -= icon + t.px(6);
  }
  const int room = std::max(0, end - x0);
  p.setFont(f.second);
  if (_data.second == ChatRowData::Second::typing) {
    p.setPen(_data.active ? c.muted : s.primary);
    p.drawText(QRect(x0, y2, room, secondFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               secondFm.elidedText(_data.text, Qt::ElideRight, room));
  } else if (_data.second == ChatRowData::Second::draft) {
    const QString label = QStringLiteral("Черновик: ");
    // The label is cut to the room left, so the draft text after it gets a width of zero at worst,
    // not a negative one.
    const int lw = std::min(room, secondFm.horizontalAdvance(label));
    p.setPen(s.error);
    p.drawText(QRect(x0, y2, lw, secondFm.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    p.setPen(c.muted);
    p.drawText(QRect(x0 + lw, y2, room - lw, secondFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               secondFm.elidedText(_data.text, Qt::ElideRight, room - lw));
  } else {
    p.setPen(c.muted);
    QString line = _data.text;
    // Previews may hold line breaks, and this line has the height of one. Drafts need no such
    // step, as draftLine has already folded them.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    p.drawText(QRect(x0, y2, room, secondFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               secondFm.elidedText(line, Qt::ElideRight, room));
  }
  p.restore();
}

// Blanks out actions that make no sense for this chat and keeps the others on their sides. For the
// saved chat with nothing unread, a left mute and a right read both become none, and
// paintSwipeBackground then draws nothing.
SwipeChoice swipeChoice(SwipeAction left, SwipeAction right, bool saved, qint64 unread) {
  SwipeChoice c{left, right};
  for (SwipeAction* side : {&c.left, &c.right}) {
    if (saved && *side == SwipeAction::mute) *side = SwipeAction::none;
    if (*side == SwipeAction::read && unread <= 0) *side = SwipeAction::none;
  }
  return c;
}

// `pinned` and `muted` are the chat's present state, so the label and icon offer the opposite.
// `start` puts the content at the left edge, otherwise it goes to the right one.
void paintSwipeBackground(QPainter& p, const QRect& r, SwipeAction action, bool pinned, bool muted, bool start,
                          double dpr) {
  if (action == SwipeAction::none) return;
  const auto& t = Theme::current();
  QColor fill;
  IconKind icon = IconKind::block;
  QString label;
  switch (action) {
    case SwipeAction::pin:
      fill = QColor(0x33, 0x90, 0xEC);
      icon = pinned ? IconKind::pinFilled : IconKind::pin;
      label = pinned ? QStringLiteral("Открепить") : QStringLiteral("Закрепить");
      break;
    case SwipeAction::read:
      fill = QColor(0x3F, 0xAE, 0x62);
      icon = IconKind::chatRead;
      label = QStringLiteral("Прочитано");
      break;
    case SwipeAction::mute:
      fill = QColor(0xF0, 0xA9, 0x3B);
      icon = muted ? IconKind::speaker : IconKind::speakerOff;
      label = muted ? QStringLiteral("Со звуком") : QStringLiteral("Без звука");
      break;
    case SwipeAction::none:
      return;
  }
  p.save();
  p.fillRect(r, fill);
  const QFont font = t.font(12, QFont::Medium);
  const QFontMetrics fm(font);
  const int iconPx = t.px(24);
  // Icon and label are centred in one column as wide as the wider of them, so the edge distance
  // holds for long labels too.
  const int w = std::max(iconPx, fm.horizontalAdvance(label));
  const int x = start ? r.left() + t.px(22) : r.right() - t.px(22) - w;
  const int h = iconPx + t.px(2) + fm.height();
  const int y = r.top() + (r.height() - h) / 2;
  p.drawPixmap(x + (w - iconPx) / 2, y, drawIcon(icon, Qt::white, iconPx, dpr));
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(x, y + iconPx + t.px(2), w, fm.height()), Qt::AlignCenter, label);
  p.restore();
}

// Does nothing when the model it needs is missing. `from` is read only before the first wait, so
// the row that started the action may vanish meanwhile.
QCoro::Task<void> chatAction(QWidget* from, ChatDto chat, SwipeAction action) {
  if (action == SwipeAction::none) co_return;
  Providers* providers = Providers::of(from);
  // The window outlives a single row, so an error can still be shown after the list has been
  // rebuilt.
  QPointer<QWidget> host = from ? from->window() : nullptr;
  QPointer<ChatsModel> chats = providers ? providers->chats() : nullptr;
  QPointer<ChatFoldersModel> folders = providers ? providers->folders() : nullptr;
  Haptics::selection();
  try {
    if (action == SwipeAction::pin && folders) {
      auto pin = folders->togglePin(chat.id);
      co_await std::move(pin);
    } else if (action == SwipeAction::read && chats) {
      auto read = chats->markRead(chat.id);
      co_await std::move(read);
    } else if (action == SwipeAction::mute && chats) {
      // Muted now: a zero duration unmutes; else a mute without end.
      const auto duration = isMuted(chat) ? std::optional<qint64>(0) : std::nullopt;
      auto mute = chats->mute(chat.id, duration);
      co_await std::move(mute);
    }
  } catch (const ApiError& e) {
    // The server's message goes to the user; other failures are only logged. Neither kind leaves
    // this coroutine, so callers get no sign of a failed action.
    if (host) showTransientBar(host, e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Действие с чатом"), QString::fromUtf8(e.what()));
  }
}

// Shows the menu at `at`, a point in global coordinates, and waits for the choice. The entries
// reflect the chat as it was on opening, since `chat` is a copy.
QCoro::Task<void> chatMenu(QWidget* from, ChatDto chat, QPoint at) {
  QPointer<QWidget> anchor = from;
  Providers* providers = Providers::of(from);
  ChatFoldersModel* folders = providers ? providers->folders() : nullptr;
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  const qint64 own = client ? client->ownId() : 0;
  const bool saved = isSavedMessages(chat, own);
  const bool pinned = folders && folders->isPinned(chat.id);
  const bool muted = isMuted(chat);
  Haptics::medium();
  std::vector<MenuEntry> entries;
  entries.push_back({pinned ? IconKind::pinFilled : IconKind::pin,
                     pinned ? QStringLiteral("Открепить") : QStringLiteral("Закрепить"), QStringLiteral("pin")});
  entries.push_back({IconKind::folder, QStringLiteral("В папку…"), QStringLiteral("folder")});
  // Offered from one unread message on, in line with swipeChoice, which drops the read action at
  // zero.
  if (!saved && chat.unread >= 1) entries.push_back({IconKind::chatRead, QStringLiteral("Прочитано"), QStringLiteral("read")});
  if (!saved) {
    entries.push_back({muted ? IconKind::speaker : IconKind::speakerOff,
                       muted ? QStringLiteral("Включить звук") : QStringLiteral("Без звука"), QStringLiteral("mute")});
  }
  entries.push_back(MenuEntry::divider());
  entries.push_back({IconKind::trash, chat.isGroup() ? QStringLiteral("Выйти и удалить чат") : QStringLiteral("Удалить чат"),
                     QStringLiteral("delete")});
  OverlayHost* host = OverlayHost::of(from);
  // The popup is placed in the overlay host's coordinates, so the global point is converted when
  // there is a host.
  const QPoint local = host ? host->mapFromGlobal(at) : at;
  auto shown = showOverlay(from, new PopupMenu(std::move(entries), local));
  const std::optional<QVariant> choice = co_await std::move(shown);
  // Ends here if the menu was dismissed without a choice, or if the widget it belongs to was
  // destroyed while it was open; the steps below need that widget.
  if (!choice || !anchor) co_return;
  const QString value = choice->toString();
  if (value == QLatin1String("delete")) {
    auto deleting = confirmDeleteConversation(anchor, chat);
    co_await std::move(deleting);
  } else if (value == QLatin1String("folder")) {
    auto dialog = toFolder(anchor, chat);
    co_await std::move(dialog);
  } else {
    // Whatever is not pin or read ends up as mute, so a new menu entry needs its own branch before
    // this point.
    const SwipeAction action = value == QLatin1String("pin")    ? SwipeAction::pin
                               : value == QLatin1String("read") ? SwipeAction::read
                                                                : SwipeAction::mute;
    auto acting = chatAction(anchor, chat, action);
    co_await std::move(acting);
  }
}

namespace {

// The folder dialog's content: one checkbox per folder, rebuilt with the folders model.
class FolderChoice : public QWidget {
 public:
  // A null folders model gives a dialog without checkboxes. The dialog is kept by reference and
  // must outlive this widget.
  FolderChoice(PelkDialog& dialog, ChatFoldersModel* folders, qint64 chatId)
      : _dialog(dialog), _folders(folders), _chatId(chatId) {
    setObjectName(QStringLiteral("home.toFolder"));
    auto* column = new QVBoxLayout(this);
    const auto& t = Theme::current();
    column->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    auto* title = new QLabel(QStringLiteral("В папку"), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(t.font(22));
    setLabelColor(title, t.scheme().onSurface);
    column->addWidget(title);
    // The checkboxes have a layout of their own, so rebuild() can empty it without touching the
    // title and the buttons.
    _boxes = new QVBoxLayout;
    column->addLayout(_boxes);
    auto* add = new QPushButton(drawIcon(IconKind::folderAdd, t.scheme().primary, t.px(20), devicePixelRatioF()),
                                QStringLiteral("Новая папка"), this);
    add->setObjectName(QStringLiteral("home.newFolder"));
    add->setFlat(true);
    add->setFont(t.font(15));
    // The value passed to close() is the dialog's answer: true asks toFolder to open the new
    // folder page, false just ends.
    connect(add, &QPushButton::clicked, this, [this] { _dialog.close(true); });
    column->addWidget(add, 0, Qt::AlignLeft);
    auto* done = new TextLink(QStringLiteral("Готово"), this);
    done->setObjectName(QStringLiteral("home.folderDone"));
    connect(done, &QPushButton::clicked, this, [this] { _dialog.close(false); });
    column->addWidget(done, 0, Qt::AlignRight);
    // Boxes follow the model whoever changed it, including a toggle made here. The connection ends
    // with this widget.
    if (_folders) connect(_folders, &ChatFoldersModel::changed, this, [this] { rebuild(); });
    rebuild();
  }
  // Fixes the width at 340 units and leaves the height to the layout, so the dialog grows with the
  // number of folders.
  QSize sizeHint() const override { return {Theme::current().px(340), QWidget::sizeHint().height()}; }

 private:
  void rebuild() {
    // takeAt gives up the layout item but leaves its widget a child of this one, so both are
    // deleted; otherwise old boxes would stay on screen under the new.
    while (QLayoutItem* item = _boxes->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    if (!_folders) return;
    const auto& t = Theme::current();
    for (const ChatFolder& folder : _folders->folders()) {
      auto* box = new QCheckBox(folder.name, this);
      box->setObjectName(QStringLiteral("home.folder.") + folder.id);
      box->setFont(t.font(15));
      box->setChecked(folder.chats.contains(_chatId));
      // The handler runs long after this loop, when `folder` no longer refers to anything, so it
      // keeps its own copy of the id.
      const QString id = folder.id;
      // clicked comes from the user and not from setChecked, so filling in the state above sends
      // no toggle.
      connect(box, &QCheckBox::clicked, this, [this, id] {
        spawn(toggle(QPointer<QWidget>(this), _folders, id, _chatId), QStringLiteral("Папка"));
      });
      _boxes->addWidget(box);
    }
  }
  // Static and given all it needs as arguments, so it can finish after the dialog has closed
  // without reaching into a destroyed widget.
  static QCoro::Task<void> toggle(QPointer<QWidget> self, QPointer<ChatFoldersModel> folders, QString id, qint64 chat) {
    QPointer<QWidget> host = self ? self->window() : nullptr;
    try {
      if (!folders) co_return;
      auto toggling = folders->toggleInFolder(id, chat);
      co_await std::move(toggling);
    } catch (const ApiError& e) {
      // Shown only while the dialog's content still exists. Exceptions other than ApiError pass on
      // to the spawned task.
      if (self && host) showTransientBar(host, e.message());
    }
  }

  PelkDialog& _dialog;
  QPointer<ChatFoldersModel> _folders;
  qint64 _chatId;
  QVBoxLayout* _boxes;
};

}  // namespace

// Ticks in the dialog take effect at once through the model, so closing it has nothing to save;
// the result only tells whether a new folder was asked for.
QCoro::Task<void> toFolder(QWidget* from, ChatDto chat) {
  Providers* providers = Providers::of(from);
  ChatFoldersModel* folders = providers ? providers->folders() : nullptr;
  QPointer<HomeController> home = HomeController::of(from);
  auto shown = showPelkDialog(from, [&](PelkDialog& d) { return new FolderChoice(d, folders, chat.id); });
  const std::optional<QVariant> result = co_await std::move(shown);
  // A dialog dismissed without an answer counts as done. The page gets no folder id, only this
  // chat's id, and the controller is checked because it may have gone while the dialog was open.
  if (result && result->toBool() && home) home->open(FolderEditPage{std::nullopt, chat.id}, true);
}

}  // namespace pelk
