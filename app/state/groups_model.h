/*
 * Declares the holder of the details of the user's groups, kept in one map by chat id, and the
 * coroutines that act on those groups. Reading goes through groups() and info(), which return at
 * once, while load() and the operations are awaited. The client and the chats model are borrowed,
 * so both must outlive their use here.
 */
#pragma once
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_models.h"
#include "group_models.h"
#include "state/client_ports.h"

namespace pelk {

class PelkClient;
class ChatsModel;
class Api;

// Details of the user's groups and the group operations, each with its service message.
class GroupsModel : public QObject, public GroupsPort {
  Q_OBJECT

 public:
  static constexpr qint64 kForever = 253402300799000LL;  // silence without end

  explicit GroupsModel(PelkClient& client, ChatsModel* chats = nullptr);
  // Changes the shared value rather than just dropping the pointer, so a holder of a copy reads
  // false once the model is gone.
  ~GroupsModel() override { *_alive = false; }

  // Not owned. Null is a permitted state, since the constructor defaults to it and the chats model
  // can be set afterwards.
  void setChats(ChatsModel* chats) { _chats = chats; }
  // Refers to the live map, so its contents may differ after a co_await.
  const std::map<qint64, GroupDto>& groups() const { return _groups; }

  QCoro::Task<GroupDto> load(qint64 chatId);
  std::optional<GroupDto> info(qint64 chatId) const;
  void onChat(ChatDto chat) override;
  QCoro::Task<void> onGone(qint64 chatId) override;
  void clear() override;

  QCoro::Task<qint64> create(QString title, std::vector<UserPublic> users);
  QCoro::Task<qint64> join(QString token);
  QCoro::Task<void> rename(qint64 chatId, QString title);
  QCoro::Task<ChatDto> configure(qint64 chatId, Json changes);
  QCoro::Task<void> addMembers(qint64 chatId, std::vector<UserPublic> users);
  QCoro::Task<void> removeMember(qint64 chatId, UserPublic user);
  QCoro::Task<void> ban(qint64 chatId, UserPublic user);
  QCoro::Task<void> unban(qint64 chatId, qint64 userId);
  QCoro::Task<void> silence(qint64 chatId, qint64 userId, qint64 until);
  QCoro::Task<void> setRole(qint64 chatId, qint64 userId, QString role);
  QCoro::Task<void> leave(qint64 chatId);

 signals:
  void changed();

 private:
  Api& _api() const;
  QString _myName() const;
  static QString _title(const QString& title);
  void _store(const J& reply);
  void _chatSummary(const J& reply);
  void _forgetDevices(qint64 chatId);
  QCoro::Task<void> _system(qint64 chatId, QString text);

  PelkClient& _client;
  ChatsModel* _chats;
  std::map<qint64, GroupDto> _groups;
  // Held by shared_ptr so the flag can outlive the model: a coroutine that copies the pointer
  // before suspending can test it on resuming, before it touches a member.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
