#pragma once
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_models.h"
#include "clock.h"
#include "state/chat_message.h"
#include "state/client_ports.h"

namespace pelk {

class PelkClient;
class MediaService;
class Api;

// The messages of one chat, ascending by server id with local messages last. `messages` is
// read freely; it changes only through the operations below, which keep the order and the
// look-ups by server id and by client id.
struct ChatThread {
  std::vector<ChatMessagePtr> messages;
  bool loaded = false;
  bool loading = false;
  bool hasMore = true;

  void sort();
  qint64 firstServerId() const;
  qint64 lastServerId() const;
  ChatMessagePtr byId(qint64 id) const;
  // The message a sender sent with this client id.
  ChatMessagePtr byClientId(const QString& clientId, qint64 senderId) const;
  // Puts a message after every message of the same or a lower order (a stable insert).
  void add(ChatMessagePtr message);
  void remove(const ChatMessagePtr& message);
  // Takes a deleted message out once it has vanished, keeping what a thread loaded again
  // holds of it (its id, sender and time, marked deleted) for the quotes that answer it.
  void removeDeleted(const ChatMessagePtr& message);
  // That record of a deleted message that left the thread, or nullptr.
  ChatMessagePtr goneById(qint64 id) const { return _gone.value(id); }
  const QHash<qint64, ChatMessagePtr>& gone() const { return _gone; }
  // Takes over the records of an older copy of this thread that lie within this one's span.
  void keepGoneOf(const ChatThread& older);
  // A local message the server accepted moves to its place among the server messages.
  void setServerId(const ChatMessagePtr& message, qint64 id);

 private:
  // Shares the message's own client id string.
  struct ClientKey {
    qint64 senderId;
    QString clientId;
    bool operator==(const ClientKey&) const = default;
    friend size_t qHash(const ClientKey& k, size_t seed = 0) noexcept {
      return qHashMulti(seed, k.senderId, k.clientId);
    }
  };
  void _index(const ChatMessagePtr& message);
  void _unindex(const ChatMessage& message);

  QHash<qint64, ChatMessagePtr> _byId;
  QHash<ClientKey, ChatMessagePtr> _byClient;
  QHash<qint64, ChatMessagePtr> _gone;
};
using ChatThreadPtr = std::shared_ptr<ChatThread>;

// Whether the chat is muted at that time: before its mutedUntil, or for good when that is
// negative (a mute without end as older servers return it).
bool isMuted(const ChatDto& chat, qint64 nowMs);
inline bool isMuted(const ChatDto& chat) { return isMuted(chat, Clock::current().nowMs()); }

struct TypingInfo {
  qint64 userId = 0;
  QString kind = QStringLiteral("text");
  qint64 until = 0;
};

// The client's model of conversations: the chat list with previews, the threads loaded page
// by page and opened through the end-to-end engine, sending, receiving, reactions, edits,
// deletion, read marks, typing and drafts.
class ChatsModel : public QObject, public ChatsPort {
  Q_OBJECT

 public:
  static constexpr int kPageSize = 50;
  static constexpr int kCatchUpPage = 200;
  static constexpr qint64 kLocalOrder = 1125899906842624LL;  // 2^50
  static constexpr qint64 kSourceThreshold = 33554432;       // 32 MiB
  static constexpr qint64 vanishDelay = 800;
  static constexpr qint64 kTypingSendMs = 3000;
  static constexpr qint64 kTypingShowMs = 6000;
  static constexpr qint64 kTypingSweepMs = 1000;
  static constexpr qint64 kDraftSaveMs = 500;
  // How long a thread off screen keeps its older pages before they are let go.
  static constexpr qint64 kTrimDelayMs = 15000;

  explicit ChatsModel(PelkClient& client, MediaService* media = nullptr);
  ~ChatsModel() override;

  void setMediaService(MediaService* media) { _media = media; }

  // List and threads.
  bool loaded() const override { return _loaded; }
  QCoro::Task<void> load() override;
  std::vector<ChatDto> chatList() const override { return _chats; }
  const std::vector<ChatDto>& chats() const { return _chats; }
  void onChat(ChatDto chat) override;
  void onGone(qint64 chatId);
  std::optional<ChatDto> byId(qint64 chatId) const;
  std::optional<ChatDto> directWith(qint64 userId) const;
  bool isSaved(const std::optional<ChatDto>& chat) const;
  bool canSend(qint64 chatId) const;
  QCoro::Task<qint64> openDirect(UserPublic user);
  QCoro::Task<qint64> openSaved();
  QCoro::Task<void> mute(qint64 chatId, std::optional<qint64> durationMs);
  QCoro::Task<void> deleteConversation(qint64 chatId);
  std::optional<QString> preview(qint64 chatId) const;
  void refreshPreview(qint64 chatId);
  ChatThread& thread(qint64 chatId);
  bool hasThread(qint64 chatId) const { return _threads.count(chatId) > 0; }
  QCoro::Task<void> openThread(qint64 chatId);
  QCoro::Task<void> loadOlder(qint64 chatId);
  void clear() override;

  // The chat shown on screen while the application is in the foreground. A thread that is
  // neither visible nor held, after kTrimDelayMs, keeps only its newest page and its local
  // messages; older pages come back through loadOlder.
  std::optional<qint64> visibleChatId() const { return _visibleChatId; }
  void setVisibleChatId(std::optional<qint64> chatId);
  // Keeps a thread whole while the returned token lives (a view showing it).
  std::shared_ptr<void> holdThread(qint64 chatId);
  // A call in the chat was answered or declined on this device (handled), or a new one rings
  // (not handled): the caller's record of a handled call is no news here, so it raises no
  // unread count.
  void setCallHandledHere(qint64 chatId, bool handled);

  // Sending.
  QCoro::Task<void> sendText(qint64 chatId, QString text, std::optional<qint64> replyTo = std::nullopt);
  struct MediaArgs {
    std::optional<QByteArray> bytes;
    std::optional<FileSource> source;
    QString mime = QStringLiteral("application/octet-stream");
    QString kind = QStringLiteral("file");
    QString caption;
    std::optional<double> duration;
    Json extra = Json::object();
    std::optional<qint64> height;
    std::optional<qint64> width;
    QString name;
    std::optional<qint64> replyTo;
    std::optional<QString> sourcePath;
    std::optional<QByteArray> thumb;
    std::optional<QByteArray> wave;
  };
  QCoro::Task<ChatMessagePtr> sendMedia(qint64 chatId, MediaArgs args);
  QCoro::Task<void> sendSticker(qint64 chatId, Json media, std::optional<qint64> replyTo = std::nullopt);
  QCoro::Task<ChatMessagePtr> sendSystem(qint64 chatId, QString text);
  // A chat wallpaper or a theme, shared with the picture that goes with it when given.
  QCoro::Task<ChatMessagePtr> sendWallpaper(qint64 chatId, Json wallpaper, std::optional<QByteArray> bytes = std::nullopt,
                                            QString mime = QString());
  QCoro::Task<ChatMessagePtr> sendTheme(qint64 chatId, Json theme, std::optional<QByteArray> bytes, QString mime,
                                        QString name);
  QCoro::Task<ChatMessagePtr> sendP2p(qint64 chatId, Json offer, std::optional<qint64> replyTo = std::nullopt);
  // A call's record; `callee` when the side that was called writes it.
  QCoro::Task<ChatMessagePtr> sendCallRecord(qint64 chatId, qint64 seconds, QString status, bool video,
                                             bool callee = false);
  // A copy of a delivered message in another chat: the server copies its attachment, or the
  // file is fetched and sent anew when the server cannot.
  QCoro::Task<ChatMessagePtr> forward(ChatMessagePtr message, qint64 chatId, bool hideAuthor = false);
  QCoro::Task<void> retry(ChatMessagePtr message);
  void cancelUpload(const ChatMessagePtr& message);
  void discardFailed(const ChatMessagePtr& message);

  // Receiving.
  QCoro::Task<void> onMessage(MessageDto message, bool edit) override;
  QCoro::Task<void> catchUp() override;

  // Reactions, edits, deletion, read state, typing, drafts.
  QCoro::Task<void> react(ChatMessagePtr message, QString emoji);
  QCoro::Task<void> onReaction(qint64 chatId, qint64 messageId, qint64 userId,
                               std::optional<ReactionDto> reaction) override;
  QCoro::Task<void> editText(ChatMessagePtr message, QString text);
  QCoro::Task<void> deleteMessage(ChatMessagePtr message);
  void onDelete(qint64 chatId, qint64 messageId) override;
  QCoro::Task<void> markRead(qint64 chatId);
  void onRead(qint64 chatId, qint64 userId, qint64 upTo) override;
  void sendTyping(qint64 chatId);
  void onTyping(qint64 chatId, qint64 userId, QString kind) override;
  std::optional<TypingInfo> typingIn(qint64 chatId) const;
  std::optional<QString> draft(qint64 chatId) const;
  void setDraft(qint64 chatId, QString text, bool notify = false);

  // Internals shared by the parts of the model; public for the tests.
  QCoro::Task<ChatMessagePtr> _decrypt(MessageDto dto);
  bool _insert(const ChatMessagePtr& message);
  // seen: a message the user already knows of, which raises no unread count.
  void _bumpChat(qint64 chatId, const MessageDto& message, bool mine, bool seen = false);
  QCoro::Task<void> _markRead(qint64 chatId, qint64 upTo);
  QCoro::Task<void> _sendRead(qint64 chatId, qint64 upTo);
  // The chat as the server lists it, with no less read than this device marked it.
  ChatDto _withOwnRead(ChatDto chat) const;
  QCoro::Task<std::optional<QString>> _openReaction(ChatMessagePtr message, ReactionDto reaction);
  QString _previewText(const ChatMessage& message) const;
  const std::map<qint64, MessageDto>& pendingMessages() const { return _pending; }
  bool delivering(const ChatMessagePtr& m) const { return _delivering.contains(m.get()); }

 signals:
  void changed();
  // Every newly inserted message from another user.
  void incoming(pelk::ChatMessagePtr message);

 private:
  void notify() { emit changed(); }
  Api& _api() const;
  qint64 _ownId() const;
  ChatThreadPtr _threadPtr(qint64 chatId);
  ChatThreadPtr _existingThread(qint64 chatId) const;
  void _replaceChat(const ChatDto& chat);
  void _sortChats();
  QCoro::Task<void> _updatePreview(qint64 chatId, MessageDto message);
  QCoro::Task<std::vector<ChatMessagePtr>> _openPage(const J& reply);
  void _merge(ChatThread& thread, const std::vector<ChatMessagePtr>& page);

  QCoro::Task<ChatMessagePtr> _send(qint64 chatId, MessageContent content);
  // A wallpaper or theme message: with a picture through sendMedia, else as it is.
  QCoro::Task<ChatMessagePtr> _sendLook(qint64 chatId, QString kind, QString caption, Json extra,
                                        std::optional<QByteArray> bytes, QString mime);
  ChatMessagePtr _local(qint64 chatId, MessageContent content);
  QCoro::Task<void> _deliver(ChatMessagePtr message);
  QCoro::Task<void> _deliverSteps(ChatMessagePtr message, bool* accepted);
  QCoro::Task<void> _uploadIfNeeded(ChatMessagePtr message, Cancellation cancel);
  QCoro::Task<std::vector<qint64>> _mentionIds(qint64 chatId, QString text);

  // The account and own profile a forward started with; a change ends the forward.
  struct ForwardOrigin {
    qint64 generation = 0;
    std::string profile;
  };
  ForwardOrigin _forwardOrigin() const;
  void _checkTarget(qint64 chatId, const QString& kind, const ForwardOrigin& origin) const;

  void _scheduleTrim(qint64 chatId);
  void _trim(qint64 chatId);

  void _onE2e();
  QCoro::Task<void> _unlockPending();
  QCoro::Task<void> _catchUpChat(qint64 chatId, ChatThreadPtr thread, qint64 after);
  QCoro::Task<void> _resendReads();

  QCoro::Task<void> _react(ChatMessagePtr message, std::optional<QString> emoji);
  void _vanish(const ChatMessagePtr& message);
  void _forgetMedia(const ChatMessage& message);
  void _sweepTyping();
  void _readDrafts();
  void _saveDrafts();

  PelkClient& _client;
  MediaService* _media;
  QHash<qint64, QString> _drafts;
  ClockTimer _draftTimer;
  std::vector<ChatDto> _chats;
  std::map<qint64, ChatThreadPtr> _threads;
  QHash<qint64, QString> _previews;
  std::map<qint64, MessageDto> _pending;
  bool _unlocking = false;
  QHash<qint64, TypingInfo> _typing;
  QHash<qint64, qint64> _typingSent;
  ClockTimer _typingSweep;
  bool _loaded = false;
  QHash<qint64, int> _reactInFlight;
  QHash<qint64, int> _reactSeq;
  QHash<ChatMessage*, ChatMessagePtr> _delivering;
  std::optional<qint64> _visibleChatId;
  QSet<qint64> _callsHandledHere;
  // Deleted messages (chat id, message id) already taken off an unread count.
  QSet<std::pair<qint64, qint64>> _uncounted;
  // Per chat, the newest read mark made on this device, and the newest one the server has
  // not taken yet (sent again when the connection returns).
  QHash<qint64, qint64> _readMarks;
  QHash<qint64, qint64> _unsentReads;
  QHash<qint64, int> _holds;
  std::map<qint64, std::unique_ptr<ClockTimer>> _trimTimers;
  int _catchingUp = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
