#pragma once
#include <QHash>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "account_models.h"
#include "chat_models.h"
#include "state/chat_message.h"

namespace pelk {

class ComposerState;
class GroupsModel;
class UsersModel;
class ChatsModel;

// People of a chat who may be mentioned, in order, each once: a group's members, its member
// ids, then the senders of its thread; a direct chat's peer. Never me or a bad username.
QList<UserPublic> mentionParticipants(const std::optional<ChatDto>& chat, qint64 me, UsersModel& users,
                                      GroupsModel* groups, ChatsModel* chats);
// The users a highlighted mention may name, by lower-cased username: me, then for each chat of
// the list its peer record and the peer's freshest copy, a group's members and banned users as
// the groups model holds them and the freshest copies of its member ids, then the senders of
// the open thread. A later entry replaces an earlier one; id 0 and bad usernames are left out.
QHash<QString, UserPublic> knownUsers(const std::optional<UserPublic>& me, const std::vector<ChatDto>& chats,
                                      UsersModel& users, const GroupsModel* groups,
                                      const std::vector<ChatMessagePtr>& thread);
// At most six of them matching the mention typed at the caret of a focused field.
QList<UserPublic> mentionSuggestions(ComposerState& state, const std::optional<ChatDto>& chat);
// Puts "@username" in place of the typed mention.
void pickMention(ComposerState& state, const UserPublic& user);

// The list over the field: avatar, name and "@username" per row.
class MentionSuggestions : public QWidget {
  Q_OBJECT
 public:
  MentionSuggestions(QList<UserPublic> users, std::function<void(const UserPublic&)> onPick, QWidget* parent = nullptr);
  const QList<UserPublic>& users() const { return _users; }
  int rowHeight() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  QList<UserPublic> _users;
  std::function<void(const UserPublic&)> _onPick;
  int _avatar = 48;
};

}  // namespace pelk
