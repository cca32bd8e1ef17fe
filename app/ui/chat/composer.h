#pragma once
#include <QList>
#include <QUrl>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/rich_message_controller.h"
#include "chat/rich_text_field.h"
#include "chat/file_intake_io.h"
#include "chat_models.h"
#include "state/chat_message.h"

class QLabel;
class QMimeData;
class QToolButton;
class QVBoxLayout;

namespace pelk {

class ChatView;
class RuntimeScope;
class ChatsModel;

// What the user may post in a chat.
struct ComposerRights {
  bool canPost = true;
  bool restricted = false;
  bool photos = true, stickers = true, voice = true, circles = true;
  static ComposerRights of(const std::optional<ChatDto>& chat, qint64 nowMs);
};

// The line shown instead of a closed composer; empty while the user may post.
QString closedComposerText(const ChatDto& chat, qint64 nowMs);

// The composer's state on one chat page: the text, the edit and its set-aside draft, and the
// operations of sending, editing, replying and taking files in. Lives as long as the page;
// the panel widgets come and go around it.
class ComposerState : public QObject {
  Q_OBJECT
 public:
  explicit ComposerState(ChatView& page);
  // The page's state, made on first use (loading the chat's draft before it listens).
  static ComposerState& of(ChatView& page);

  ChatView& page() const { return _page; }
  RichMessageController& input() { return _input; }
  RichTextField* field() const { return _field; }
  void setField(RichTextField* field) { _field = field; }
  ComposerRights rights() const;

  QCoro::Task<void> send();
  void startReply(const ChatMessagePtr& message);
  std::optional<qint64> takeReply();
  void clearReply();
  void startEdit(const ChatMessagePtr& message);
  void cancelEdit();
  ChatMessagePtr lastOwnText() const;
  void typeIntoComposer(const QString& text);
  // Files from the drop target, the clipboard or the keyboard.
  void intake(QList<IncomingFile> files);
  QCoro::Task<void> pasteFiles();
  static bool pictureName(const QString& name);
  bool emojiOpen() const { return _emojiOpen; }
  void toggleEmoji();
  int panelTab() const { return _panelTab; }
  void setPanelTab(int tab) { _panelTab = tab; }

 signals:
  // The banner, the buttons or the panel must be redrawn.
  void changed();

 private:
  void restoreDraft();
  void focusField();
  void onInput();
  void setEditing(ChatMessagePtr m);

  ChatView& _page;
  RichMessageController _input;
  QPointer<RichTextField> _field;
  std::optional<QString> _draftBeforeEdit;
  bool _emojiOpen = false;
  int _panelTab = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

 public:
  ~ComposerState() override { *_alive = false; }
};

// The bottom panel: banner, mention list, attach and emoji buttons, the field and the send
// or record button; a single line when the user may not post.
class Composer : public QWidget {
  Q_OBJECT
 public:
  explicit Composer(ChatView& page, QWidget* parent = nullptr);
  RichTextField* field() const { return _field; }
  void refresh();

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  bool keyFor(QKeyEvent* e);
  void place();

  ChatView& _page;
  ComposerState& _state;
  QLabel* _closed = nullptr;
  QWidget* _box = nullptr;
  QWidget* _banner = nullptr;
  QVBoxLayout* _boxLayout = nullptr;
  QWidget* _mentions = nullptr;
  QToolButton *_attach = nullptr, *_emoji = nullptr, *_send = nullptr;
  QWidget* _record = nullptr;
  QWidget* _gap = nullptr;
  QWidget* _panel = nullptr;
  RichTextField* _field = nullptr;
  QString _bannerKey, _styleKey;
  QPointer<RuntimeScope> _runtime;  // followed once the composer is in a window
  int _mentionKey = -1;
};

// What a drag dropped on the page carries (its local files, else its picture) goes to the
// page's intake.
void intakeFiles(ChatView& page, const QMimeData* data);

}  // namespace pelk
