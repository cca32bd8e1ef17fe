#pragma once
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_feed.h"
#include "providers/home_controller.h"
#include "account_models.h"
#include "state/chat_message.h"

class QLabel;
class QToolButton;

namespace pelk {

// A direct child of the page with this property set stays above the composer panel.
inline constexpr char kAbovePanel[] = "pelkAbovePanel";

class Appearance;
class ChatWallpaper;
class ChatHeader;
class ChatsModel;
class HomeController;
class PelkClient;

// What a rebuild of the page derives afresh.
struct ChatViewFacts {
  std::optional<ChatDto> chat;
  bool isGroup = false;
  std::optional<UserPublic> peer;
  qint64 myId = 0;
  bool isSaved = false;
  std::optional<TypingInfo> typing;
  bool canSend = false;
  bool peerWithoutKey = false;
  std::vector<ChatMessagePtr> selectedMessages;
  bool selecting = false;
  bool glass = false;
  bool motion = true;
  std::vector<qint64> changedIdentities;
};

// The page of one open chat: header, banners, the feed over the wallpaper and one bottom panel
// (the composer, a notice or the selection). One page per chat id; another chat gets a fresh one.
class ChatView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kPagingPx = 400;
  static constexpr double kJumpPx = 600;
  static constexpr qint64 kToBottomMs = 250;

  ChatView(qint64 chatId, bool showBack, HomeController* home, QWidget* parent = nullptr);
  ~ChatView() override;

  qint64 chatId() const { return _chatId; }
  bool showBack() const { return _showBack; }
  HomeController* home() const { return _home; }
  ChatsModel* model() const { return _model; }
  PelkClient* client() const { return _client; }
  const ChatViewFacts& facts() const { return _facts; }
  ChatFeed& feed() { return _feed; }
  class AnchoredList* list() const { return _list; }

  // Page state read by the composer, menus and tests.
  const QSet<qint64>& selected() const { return _selected; }
  const std::optional<QString>& anchorKey() const { return _anchorKey; }
  std::optional<qint64> highlightId() const { return _highlightId; }
  bool showJump() const { return _showJump; }
  bool dragging() const { return _dragging; }
  std::optional<qint64> seenUpTo() const { return _seenUpTo; }
  ChatMessagePtr replyTo() const { return _replyTo; }
  ChatMessagePtr editing() const { return _editing; }
  void setReplyTo(ChatMessagePtr m) { _replyTo = std::move(m); }
  void setEditing(ChatMessagePtr m, std::optional<QString> draftBeforeEdit);
  // The composer's wire text (saved as the draft on close).
  std::function<QString()> composerText;

  // Transient bar at the bottom of the page; nothing once the page is closed.
  void snack(const QString& text);
  void toggleSelection(const ChatMessagePtr& message);
  void clearSelection();
  // Anchors the feed on the message and tints it; a deleted message is only said to be deleted.
  void jumpTo(const ChatMessagePtr& message);
  void toBottom();
  void rebuild();
  void onTextSelected(const ChatMessagePtr& message, std::optional<QString> text);
  bool dropEnabled() const;

  // Message menu and selection (chat_view_menu.cpp).
  QCoro::Task<void> menu(ChatMessagePtr message, QPoint global, bool mine);
  QCoro::Task<void> react(ChatMessagePtr message, QString emoji);
  // Through the forward dialog, or straight into saved messages; failures show in a bar.
  QCoro::Task<void> forward(ChatMessagePtr message, bool toSaved = false);
  QCoro::Task<void> deleteOne(ChatMessagePtr message);
  QCoro::Task<void> deleteSelection(std::vector<ChatMessagePtr> selected);
  void copySelection(const std::vector<ChatMessagePtr>& selected);
  QCoro::Task<void> downloadSelection(std::vector<ChatMessagePtr> selected);
  // Header actions (chat_view_header.cpp).
  QCoro::Task<void> search();
  QCoro::Task<void> call(bool video);
  void openInfo();
  // The user's mini profile card at a point of the screen, through the provider tree.
  void showMiniProfile(qint64 userId, QPoint at);

 protected:
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void showEvent(QShowEvent*) override;
  void dragEnterEvent(QDragEnterEvent*) override;
  void dragLeaveEvent(QDragLeaveEvent*) override;
  void dropEvent(QDropEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  friend class ChatHeader;
  void open();
  void close();
  QCoro::Task<void> openThread();
  void makeList();
  void dropList();
  void onScroll();
  void watchSharedWallpaper();
  // What a rebuild derives and what the feed is given (chat_view_facts.cpp).
  void computeFacts();
  FeedFacts feedFacts();
  // The bottom panel (the selection one in chat_view_menu.cpp) and the geometry of the parts
  // (chat_view_layout.cpp).
  void layoutPage();
  void updateBottomPanel();
  // The composer takes the keyboard when the page opens, once its field is shown.
  void focusComposerOnOpen();
  QWidget* makeSelectionPanel();
  QWidget* makeNoticeBar(int icon, const QString& text);
  bool isOpen() const { return !_closed; }

  const qint64 _chatId;
  const bool _showBack;
  QPointer<HomeController> _home;
  PelkClient* _client = nullptr;
  QPointer<ChatsModel> _model;
  Appearance* _look = nullptr;
  bool _opened = false, _closed = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  // Keeps the thread whole (untrimmed) while the page shows it.
  std::shared_ptr<void> _threadHold;

  // State.
  std::optional<QString> _anchorKey;
  std::optional<qint64> _highlightId;
  bool _searching = false;
  QSet<qint64> _selected;
  ChatMessagePtr _replyTo, _editing;
  bool _showJump = false;
  double _panelHeight = 60, _bannerHeight = 0;
  std::optional<QString> _draftBeforeEdit;
  bool _dragging = false;
  std::optional<std::pair<ChatMessagePtr, QString>> _textSelection;
  std::optional<qint64> _seenUpTo;
  std::optional<std::pair<qint64, qint64>> _wallpaperWatch;
  qint64 _appliedWallpaperId = 0;

  ChatViewFacts _facts;
  ChatFeed _feed;
  int _bottomKind = -1;
  // The composer has yet to take the keyboard of the opened page; where the focus was when
  // the page showed.
  bool _focusOnOpen = true;
  bool _shown = false;
  QPointer<QWidget> _focusAtShow;

  // Widgets.
  ChatHeader* _header = nullptr;
  QWidget* _banner = nullptr;
  QWidget* _feedArea = nullptr;
  ChatWallpaper* _wallpaper = nullptr;  // beneath the feed area
  class AnchoredList* _list = nullptr;
  QWidget* _emptyCard = nullptr;
  QWidget* _spinner = nullptr;
  QToolButton* _jump = nullptr;
  QWidget* _panel = nullptr;
  QWidget* _dropHint = nullptr;
  QLabel* _unknown = nullptr;
};

}  // namespace pelk
