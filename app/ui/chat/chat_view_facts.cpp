// The facts a rebuild of the chat page derives, and what its feed is given.
#include "chat/chat_view.h"

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "chat/anchored_list.h"
#include "chat/composer.h"
#include "chat/composer_panel.h"
#include "chat/mention_suggestions.h"
#include "e2e_engine.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"

namespace pelk {

// Builds the new facts in a local and moves them into _facts only at the end. Besides filling the
// facts it prunes _selected, so feedFacts has to run after it to pass on a current selection.
void ChatView::computeFacts() {
  ChatViewFacts f;
  f.chat = _model->byId(_chatId);
  if (f.chat) {
    f.isGroup = f.chat->isGroup();
    if (!f.isGroup && f.chat->peer) {
      // The users cache wins over the peer embedded in the chat, which serves only when the cache
      // has no entry.
      f.peer = _client->users().cached(f.chat->peer->id);
      if (!f.peer) f.peer = f.chat->peer;
    }
  }
  f.myId = _client->ownId();
  f.isSaved = _model->isSaved(f.chat);
  if (!f.isSaved) f.typing = _model->typingIn(_chatId);
  f.canSend = _model->canSend(_chatId);
  // Stays false when no peer is known, as in a group: a missing peer is not the same as a peer
  // without a key.
  f.peerWithoutKey = !f.isSaved && f.peer && !f.peer->identity;
  const ChatThread& thread = _model->thread(_chatId);
  QSet<qint64> kept;
  // Walking the thread instead of the id set gives the selected messages in thread order and drops
  // ids that are gone or no longer selectable. With 5, 7 and 9 selected and 7 gone from the
  // thread, kept is {5, 9}.
  for (const ChatMessagePtr& m : thread.messages) {
    if (_selected.contains(m->id) && isSelectable(*m)) {
      f.selectedMessages.push_back(m);
      kept.insert(m->id);
    }
  }
  // kept is a subset of _selected, so equal sizes mean equal sets and nothing needs replacing.
  if (kept.size() != _selected.size()) _selected = kept;
  f.selecting = !f.selectedMessages.empty();
  f.glass = _look && _look->glassPanels();
  // Without an Appearance the page runs with motion on and glass off.
  f.motion = (!_look || (_look->chatStyle().animations && _look->motion()));
  if (E2eEngine* engine = _client->e2e().engine(); engine && f.chat) {
    // An unknown peer yields id 0, which the loop skips along with the user's own id.
    std::vector<qint64> ids = f.isGroup ? f.chat->memberIds : std::vector<qint64>{f.peer ? f.peer->id : 0};
    for (qint64 id : ids) {
      if (id == 0 || id == f.myId) continue;
      if (engine->identityChangedAt(id)) f.changedIdentities.push_back(id);
    }
  }
  _facts = std::move(f);
}

// Copies what computeFacts left in _facts and adds callbacks for the feed. The callbacks that
// reach the page hold it through a QPointer, so one fired after the page is gone does nothing.
FeedFacts ChatView::feedFacts() {
  FeedFacts f;
  f.chat = _facts.chat;
  f.isGroup = _facts.isGroup;
  f.isSaved = _facts.isSaved;
  f.canSend = _facts.canSend;
  f.selecting = _facts.selecting;
  f.motion = _facts.motion;
  f.myId = _facts.myId;
  f.peer = _facts.peer;
  f.style = _look ? _look->chatStyle() : ChatStyle{};
  // Divides by the interface scale, so a list 900 pixels wide at scale 1.5 gives 600. Before the
  // list exists the page's own width stands in, at least 1.
  f.width = (_list ? _list->width() : std::max(1, width())) / Theme::current().scale();
  f.selected = _selected;
  f.highlightId = _highlightId;
  f.seenUpTo = _seenUpTo;
  PelkClient* client = _client;
  f.user = [client](qint64 id) -> std::optional<UserPublic> { return client->users().cached(id); };
  Providers* providers = Providers::of(this);
  f.avatars = AvatarSources::of(this);
  f.roundedAvatars = Appearance::roundedAvatarsOf(this);
  const std::optional<MeDto> me = client->me();
  if (me) f.myName = me->user.displayName.isEmpty() ? me->user.username : me->user.displayName;
  // One lookup table is built per call and shared by isKnownUser and onMention. Both search it by
  // lower-cased name, so they agree on which mentions lead to a profile.
  auto known = std::make_shared<const QHash<QString, UserPublic>>(
      knownUsers(me ? std::optional(me->user) : std::nullopt, _model->chats(), client->users(),
                 providers ? providers->groups() : nullptr, _model->thread(_chatId).messages));
  f.isKnownUser = [known](const QString& name) { return known->contains(name.toLower()); };
  QPointer<ChatView> self = this;
  f.onMenu = [self](const ChatMessagePtr& m, QPoint at, bool mine) {
    if (self) spawn(self->menu(m, at, mine), QStringLiteral("Меню"));
  };
  f.onReact = [self](const ChatMessagePtr& m, const QString& emoji) {
    if (self) spawn(self->react(m, emoji), QStringLiteral("Реакция"));
  };
  f.onTextSelected = [self](const ChatMessagePtr& m, std::optional<QString> text) {
    if (self) self->onTextSelected(m, std::move(text));
  };
  f.onToggle = [self](const ChatMessagePtr& m) {
    if (self) self->toggleSelection(m);
  };
  QPointer<ChatsModel> model = _model;
  // Holds the model and not the page, so a retry does not depend on the page. The status is
  // checked at the moment of the call, and a message that is no longer failed is left alone.
  f.onRetry = [model](const ChatMessagePtr& m) {
    if (model && m->status == MsgStatus::failed) spawn(model->retry(m), QStringLiteral("Отправка"));
  };
  f.onJump = [self](const ChatMessagePtr& m) {
    if (self) self->jumpTo(m);
  };
  f.onCall = [self](bool video) {
    if (self) spawn(self->call(video), QStringLiteral("Звонок"));
  };
  f.onReply = [self](const ChatMessagePtr& m) {
    if (self) ComposerState::of(*self).startReply(m);
  };
  f.onAuthor = [self](qint64 id, QPoint at) {
    if (self) self->showMiniProfile(id, at);
  };
  f.onMention = [self, known](const QString& username, QPoint at) {
    if (!self) return;
    const auto it = known->constFind(username.toLower());
    if (it != known->cend()) self->showMiniProfile(it->id, at);
  };
  f.onSticker = [self](const MediaRef& media) {
    if (self) openSticker(*self, media);
  };
  // Returns the chip's text and its action: retry for a failed message, no action while sending,
  // otherwise opening the wallpaper page. The sender's name comes from the cache, then from the
  // page's peer, then a generic word.
  f.wallpaperChip = [self, model, client](const ChatMessagePtr& m, bool mine) -> std::pair<QString, std::function<void()>> {
    if (m->status == MsgStatus::failed) {
      return {QStringLiteral("Фон собеседнику не ушёл — нажмите, чтобы повторить"), [model, m] {
                if (model) spawn(model->retry(m), QStringLiteral("Фон"));
              }};
    }
    if (m->status == MsgStatus::sending) return {QStringLiteral("Отправляю фон собеседнику…"), nullptr};
    QString text = QStringLiteral("Вы поставили новый фон чата");
    if (!mine) {
      auto u = client->users().cached(m->senderId);
      if (!u && self && self->_facts.peer) u = self->_facts.peer;
      const QString name = u ? (u->displayName.isEmpty() ? u->username : u->displayName) : QStringLiteral("Собеседник");
      text = name + QStringLiteral(" поставил(а) новый фон чата");
    }
    // The id is copied out so that the returned action does not have to hold the message.
    const qint64 chatId = m->chatId;
    return {text, [self, chatId] {
              if (self && self->_home) self->_home->open(ChatWallpaperPage{chatId, std::nullopt});
            }};
  };
  return f;
}

}  // namespace pelk
