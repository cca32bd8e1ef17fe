/*
 * Declares a chat folder as a plain value and the model that holds the user's folders and pins.
 * Callers read through const getters and edit through coroutine methods, which share one private
 * save path and announce new lists with the changed signal.
 */
#pragma once
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_models.h"
#include "json.h"
#include "state/client_ports.h"
#include "state/stickers_model_doc.h"

namespace pelk {

class PelkClient;

struct ChatFolder {
  QString id;
  QString name;
  QSet<qint64> chats;
  bool allPrivate = false;
  bool allGroups = false;
  bool unreadOnly = false;

  // New values for copyWith. An unset one keeps what the folder has, so turning a flag off takes
  // an explicit false and emptying the chats an explicit empty set.
  struct Changes {
    std::optional<QString> name{};
    std::optional<QSet<qint64>> chats{};
    std::optional<bool> allPrivate{}, allGroups{}, unreadOnly{};
  };

  static ChatFolder fromJson(const Json& j);
  Json toJson() const;
  ChatFolder copyWith(const Changes& c) const;
  bool has(const ChatDto& chat) const;

  bool operator==(const ChatFolder&) const = default;
};
// Covers the same fields as operator==, and hashes the chats without regard to order, so equal
// folders hash alike however their sets iterate.
size_t qHash(const ChatFolder& f, size_t seed = 0);

// Pinned chats and chat folders, kept as the sealed user blob "chats".
class ChatFoldersModel : public QObject, public BlobModelPort {
  Q_OBJECT

 public:
  static constexpr int kMaxPins = 10;
  static constexpr int kMaxFolders = 12;

  explicit ChatFoldersModel(PelkClient& client);

  qint64 version() const { return _doc.version(); }
  // Refers to the member itself: a load, save or clear changes it and can invalidate iterators
  // into it, so copy the list to keep it across an await.
  const std::vector<qint64>& pinned() const { return _pinned; }
  const std::vector<ChatFolder>& folders() const { return _folders; }

  QCoro::Task<void> load() override;
  std::optional<ChatFolder> folder(const QString& id) const;
  static QString newFolderId();
  QCoro::Task<void> saveFolder(ChatFolder folder);
  QCoro::Task<void> deleteFolder(QString id);
  QCoro::Task<void> moveFolder(QString id, int position);
  QCoro::Task<void> toggleInFolder(QString folderId, qint64 chatId);
  bool isPinned(qint64 chatId) const;
  QCoro::Task<void> togglePin(qint64 chatId);
  // The chats pinned first; pointers into the given list, which must outlive them.
  std::vector<const ChatDto*> ordered(const std::vector<ChatDto>& chats) const;
  void clear() override;

  // Fails on "pinned" or "folders" that are not lists.
  static void read(const Json& document, std::vector<qint64>& pinned, std::vector<ChatFolder>& folders);
  static Json document(const std::vector<qint64>& pinned, const std::vector<ChatFolder>& folders);

 signals:
  void changed();

 private:
  using Change = std::function<void(std::vector<qint64>& pinned, std::vector<ChatFolder>& folders)>;
  QCoro::Task<void> _save(Change change);

  PelkClient& _client;
  SealedDocument _doc;
  std::vector<qint64> _pinned;
  std::vector<ChatFolder> _folders;
};

}  // namespace pelk
