/*
 * Offers people to mention while a name is being typed in the composer, and puts the chosen one
 * into the text. mentionSuggestions() finds the unfinished mention at the caret, collects the
 * chat's people with mentionParticipants() and filters them by the typed query. The widget draws
 * the resulting list as rows of equal height and reports a clicked row through its callback;
 * pickMention() replaces the typed part with the username. knownUsers() separately builds a lookup
 * from username to user across the chats.
 */
#include "chat/mention_suggestions.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSet>

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "chat/chat_view.h"
#include "chat/composer.h"
#include "chat/rich_text_field.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/groups_model.h"
#include "state/mentions.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"

namespace pelk {

// Gathers the people of one chat, without the user's own account and without repeats. With own id
// 7, members 7, 3 and 5 and a message sent by 3, the result is 3 and 5.
QList<UserPublic> mentionParticipants(const std::optional<ChatDto>& chat, qint64 me, UsersModel& users,
                                      GroupsModel* groups, ChatsModel* chats) {
  QList<UserPublic> out;
  if (!chat) return out;
  QSet<qint64> seen;
  auto add = [&](const std::optional<UserPublic>& u) {
    if (!u || u->id == 0 || u->id == me || seen.contains(u->id)) return;
    // A name that breaks the username rules is left out.
    if (Rules::usernameError(u->username)) return;
    seen.insert(u->id);
    out.append(users.visible(*u));
  };
  if (chat->isGroup()) {
    // Three sources are joined because each may be incomplete: the loaded group info, the member
    // ids found in the cache, and the senders in the thread. The first entry for an id wins and
    // sets its place in the list.
    if (groups) {
      if (auto info = groups->info(chat->id)) {
        for (const auto& m : info->members) add(m.user);
      }
    }
    for (qint64 id : chat->memberIds) add(users.cached(id));
    if (chats) {
      for (const auto& m : chats->thread(chat->id).messages) add(users.cached(m->senderId));
    }
  } else if (chat->peer) {
    auto cached = users.cached(chat->peer->id);
    // The cached record is preferred to the copy inside the chat, which serves when the cache has
    // none.
    add(cached ? cached : chat->peer);
  }
  return out;
}

// Maps lowercased usernames to users, so a lookup has to lowercase its key as well: "Anna" is
// stored under "anna". Unlike mentionParticipants(), it includes the user's own account and banned
// members. A later entry for the same name replaces the earlier one.
QHash<QString, UserPublic> knownUsers(const std::optional<UserPublic>& me, const std::vector<ChatDto>& chats,
                                      UsersModel& users, const GroupsModel* groups,
                                      const std::vector<ChatMessagePtr>& thread) {
  QHash<QString, UserPublic> out;
  auto add = [&](const std::optional<UserPublic>& u) {
    if (!u || u->id == 0 || Rules::usernameError(u->username)) return;
    out.insert(u->username.toLower(), *u);
  };
  add(me);
  for (const ChatDto& chat : chats) {
    if (chat.peer) {
      add(chat.peer);
      // Added after the raw peer: with the same username the visible form replaces it, and with a
      // different one both names lead to a user.
      add(users.visible(*chat.peer));
    }
    if (groups) {
      if (const auto info = groups->info(chat.id)) {
        for (const GroupMemberDto& m : info->members) add(m.user);
        for (const UserPublic& banned : info->bans) add(banned);
      }
    }
    for (qint64 id : chat.memberIds) add(users.cached(id));
  }
  for (const ChatMessagePtr& m : thread) add(users.cached(m->senderId));
  return out;
}

QList<UserPublic> mentionSuggestions(ComposerState& state, const std::optional<ChatDto>& chat) {
  RichTextField* field = state.field();
  const TextValue& v = state.input().value();
  // Suggestions need a focused field and a plain caret; with a range selected there is no single
  // place where the mention would go.
  if (!chat || !field || !field->hasFocus() || !v.selectionValid() || !v.collapsed()) return {};
  const auto tail = mentionTailAt(v.text, v.extent);
  if (!tail) return {};
  ChatView& page = state.page();
  PelkClient* client = page.client();
  if (!client) return {};
  Providers* providers = Providers::of(&page);
  // Groups and chats may be null here; mentionParticipants() then skips those sources.
  const auto all = mentionParticipants(chat, client->ownId(), client->users(), providers ? providers->groups() : nullptr,
                                       page.model());
  return mentionMatches(all, tail->query, [](const UserPublic& u) { return u.username; },
                        [](const UserPublic& u) { return u.displayName; });
}

void pickMention(ComposerState& state, const UserPublic& user) {
  RichMessageController& input = state.input();
  const TextValue& v = input.value();
  // Without a valid selection the caret is taken to be at the end of the text.
  const qsizetype caret = v.selectionValid() ? v.extent : v.text.size();
  const auto [newCaret, text] = replaceMentionTail(v.text, caret, user.username);
  // Text and caret are set together, as the position returned applies only to the new text.
  input.setValue(TextValue::caretAt(text, int(newCaret)));
  if (ChatsModel* m = state.page().model()) m->sendTyping(state.page().chatId());
}

MentionSuggestions::MentionSuggestions(QList<UserPublic> users, std::function<void(const UserPublic&)> onPick, QWidget* parent)
    : QWidget(parent), _users(std::move(users)), _onPick(std::move(onPick)) {
  setObjectName(QStringLiteral("composer.mentions"));
  if (Providers* p = Providers::of(parent)) {
    // Without an appearance object the avatar keeps its default size.
    if (Appearance* look = p->appearance()) _avatar = qRound(look->chatStyle().mentionAvatarSize);
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setMouseTracking(true);
  // Pictures load later than the first paint, so the rows are drawn again when one arrives.
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, qOverload<>(&QWidget::update));
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, qOverload<>(&QWidget::update));
}

// The avatar plus 20, but at least 64: an avatar of 36 gives a row of 64, one of 50 a row of 70,
// before scaling.
int MentionSuggestions::rowHeight() const { return Theme::current().px(std::max(_avatar + 20, 64)); }

QSize MentionSuggestions::sizeHint() const {
  const Theme& t = Theme::current();
  const int screenH = window() ? window()->height() : 720;
  // About a third of the window, kept between 64 and 300 px. At scale 1 and a height of 720 the
  // cap is 252: three rows of 64 need 192, while ten are cut to 252. The extra pixel returned
  // below is for the dividing line.
  const int cap = std::clamp(int(screenH * 0.35), t.px(64), t.px(300));
  return {t.px(200), std::min(int(_users.size()) * rowHeight(), cap) + 1};
}

void MentionSuggestions::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int rh = rowHeight();
  const AvatarSources from = AvatarSources::of(this);
  UsersModel* users = from.users;
  AvatarDraw draw;
  draw.rounded = Appearance::roundedAvatarsOf(this);
  draw.ring = t.scheme().surface;
  for (int i = 0; i < _users.size(); ++i) {
    // Resolved at each paint, so a change in what may be shown of a user appears without
    // rebuilding the list.
    const UserPublic u = users ? users->visible(_users[i]) : _users[i];
    const int y = i * rh;
    const int a = t.px(_avatar);
    const QRectF box(t.px(8), y + (rh - a) / 2.0, a, a);
    const QString name = u.displayName.isEmpty() ? u.username : u.displayName;
    const AvatarSpec spec(AvatarKind::user, u.id, name);
    AvatarPainter::paintFace(p, box, spec, AvatarPainter::faceOf(spec, u, from.client), from, draw);
    const int x = int(box.right()) + t.px(16);
    const int w = width() - x - t.px(8);
    p.setPen(t.scheme().onSurface);
    QFont nf = t.font(15, QFont::DemiBold);
    p.setFont(nf);
    const QFontMetrics nm(nf);
    // The name ends at the middle of the row and the username starts 2 px below it, so the pair
    // stays centred whatever the row height.
    p.drawText(QRect(x, y + rh / 2 - nm.height(), w, nm.height()), Qt::AlignLeft | Qt::AlignBottom,
               nm.elidedText(name, Qt::ElideRight, w));
    QFont uf = t.font(12);
    p.setFont(uf);
    p.setPen(t.scheme().primary);
    const QFontMetrics um(uf);
    p.drawText(QRect(x, y + rh / 2 + t.px(2), w, um.height()), Qt::AlignLeft | Qt::AlignTop,
               um.elidedText(QLatin1Char('@') + u.username, Qt::ElideRight, w));
  }
  p.setPen(QPen(tone::withAlpha(t.scheme().onSurfaceVariant, 0.3), 1));
  // Half a pixel up puts the 1 px line exactly on the last pixel row.
  p.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
}

void MentionSuggestions::mouseReleaseEvent(QMouseEvent* e) {
  // Uses the same row height as painting: at 64 px a release at y = 130 gives row 2. The divisor
  // is kept at 1 or more, and a release below the last row picks nothing.
  const int row = int(e->position().y()) / std::max(1, rowHeight());
  if (row >= 0 && row < _users.size() && _onPick) _onPick(_users[row]);
}

}  // namespace pelk
