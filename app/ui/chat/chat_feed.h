#pragma once
#include <QFont>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "chat/anchored_list.h"
#include "widgets/avatar.h"
#include "chat/feed_element.h"
#include "chat_models.h"
#include "state/chats_model.h"

namespace pelk {

// Where a message row stands in its sender's run.
struct RunFacts {
  bool dayBreak = false;  // a day chip opens the row
  bool head = false;      // first row of a run
  bool tail = false;      // last row of a run
};

static constexpr qint64 kRunBreakMs = 420000;  // lines layout: a longer pause starts a new run

RunFacts runFacts(const ChatMessage* prev, const ChatMessage& message, const ChatMessage* next, ChatLayout layout);
// The widest a bubble may be, in logical pixels, for the list's width.
double bubbleMaxWidth(double width, bool selecting, ChatLayout layout);
double feedSideMargin(double width);
// A row's identity across rebuilds: the client id, else "#" and the server id.
QString rowKey(const ChatMessage& message);
bool isServiceMessage(const ChatMessage& message);
// Has a server id, is neither deleted nor vanishing, has content and is not a service line.
bool isSelectable(const ChatMessage& message);

// What the page hands the feed on every rebuild.
struct FeedFacts {
  std::optional<ChatDto> chat;
  bool isGroup = false, isSaved = false, canSend = false, selecting = false, motion = true;
  qint64 myId = 0;
  // The signed-in user's name, once the profile is known.
  std::optional<QString> myName;
  std::optional<UserPublic> peer;
  ChatStyle style;
  double width = 400;  // the list's width in logical pixels
  QSet<qint64> selected;
  std::optional<qint64> highlightId;
  std::optional<qint64> seenUpTo;
  // The freshest copy of a user, when cached.
  std::function<std::optional<UserPublic>(qint64 userId)> user;
  // Where the authors' avatar pictures come from; avatars drawn as rounded squares.
  AvatarSources avatars;
  bool roundedAvatars = false;
  std::function<bool(const QString& username)> isKnownUser;

  std::function<void(const ChatMessagePtr&, QPoint global, bool mine)> onMenu;
  std::function<void(const ChatMessagePtr&, const QString& emoji)> onReact;
  std::function<void(const ChatMessagePtr&, std::optional<QString> text)> onTextSelected;
  std::function<void(const ChatMessagePtr&)> onToggle;
  std::function<void(const ChatMessagePtr&)> onRetry;
  std::function<void(const ChatMessagePtr& replied)> onJump;
  std::function<void(bool video)> onCall;
  std::function<void(const ChatMessagePtr&)> onReply;
  std::function<void(qint64 userId, QPoint global)> onAuthor;
  std::function<void(const QString& username, QPoint global)> onMention;
  std::function<void(const MediaRef&)> onSticker;
  // A wallpaper message's chip: its text and tap.
  std::function<std::pair<QString, std::function<void()>>(const ChatMessagePtr&, bool mine)> wallpaperChip;
};

// The rows of the conversation feed over a loaded thread: albums, day chips, runs, service
// chips, selection ticks, tint and motion. Row 0 is the newest; one more row holds the spinner
// while older history remains. Row elements are kept by key across rebuilds.
class ChatFeed : public AnchoredList::Source {
 public:
  ChatFeed();
  ~ChatFeed() override;

  // Regroups the thread; rows that stay keep their state.
  void rebuild(const ChatThread& thread, FeedFacts facts);
  // Marks messages newer than seenUpTo as new once: true for a key not seen before.
  bool isNew(const ChatMessage& message, const QString& key);

  int count() const override;
  FeedElement* element(int index) override;
  QString key(int index) const override;
  std::optional<int> indexOfKey(const QString& key) const override;

  int groupCount() const { return int(_groups.size()); }
  const std::vector<ChatMessagePtr>& group(int index) const { return _groups[size_t(index)]; }
  // The list index of a message's row.
  std::optional<int> indexOfMessage(qint64 id) const;
  // The input handed to the bubble of a row (tests check it).
  std::optional<BubbleInput> bubbleInput(int index) const;
  // The message element of a row (outermost of its wrappers) and its top left in the row;
  // none for the spinner. Read after the row has been laid out.
  std::pair<FeedElement*, QPointF> content(int index);
  // The author line over a row of the lines layout: its text and font; none on rows without
  // one. Read after the row has been laid out.
  struct AuthorLine {
    QString text;
    QFont font;
  };
  std::optional<AuthorLine> authorLine(int index);
  const FeedFacts& facts() const { return _facts; }
  QSet<QString>& animated() { return _animated; }

  void setRepaint(std::function<void()> repaint, std::function<void()> relayout);

  // The author avatars of the rows shown in `list` take the home's slots as the chat list's
  // avatars do and move while they hold one; follows scrolling, rebuilds and freed slots.
  void followMotion(AnchoredList* list);
  void syncMotion();
  const QSet<QString>& motionOwners() const { return _motionOwners; }

 private:
  void queueMotion();
  class Row;
  BubbleInput makeInput(int groupIndex, const RunFacts& run) const;
  std::unique_ptr<FeedElement> makeRow(int index);

  FeedFacts _facts;
  std::vector<std::vector<ChatMessagePtr>> _groups;  // ascending
  std::vector<ChatMessagePtr> _all;
  QHash<qint64, ChatMessagePtr> _gone;
  QHash<QString, int> _groupOfKey;
  std::unordered_map<std::string, std::unique_ptr<FeedElement>> _rows;
  std::unique_ptr<FeedElement> _spinner;
  bool _hasMore = false;
  QSet<QString> _animated;
  std::function<void()> _repaint, _relayout;
  // The list followed, held as an object: it is compared while being destroyed (no longer a list).
  QPointer<QObject> _motionList;
  QSet<QString> _motionOwners;
  bool _motionQueued = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
