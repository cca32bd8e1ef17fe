#pragma once
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat_models.h"

class QWidget;

namespace pelk {

class ChatsModel;
class ShareChannel;

// Whether a shared batch may go to a chat: the user may send and post there, and in a group
// that forbids photos to members only an owner or admin may share pictures or videos.
bool shareAllowedIn(const ChatsModel& chats, const ChatDto& chat, const QStringList& fileNames);
// The chats offered for a share: the model's list without the user's own direct chat and
// chats the user may not post in, whose name contains `query` (lower case).
std::vector<ChatDto> shareTargets(const ChatsModel& chats, qint64 myId, const QString& query);
// The name a chat is listed under: its title, else the peer's name, else "Чат".
QString shareChatName(const ChatDto& chat);

// Takes system shares into chats: on the first show of `child`, on every return to the
// foreground and on each hand-over it drains the "pelk/share" queue one share at a time
// (choose a chat, send the files through the caption dialog or the text, acknowledge).
// Lives as long as the child it watches.
class IncomingShareGate : public QObject {
  Q_OBJECT
 public:
  explicit IncomingShareGate(QWidget* child);
  QWidget* child() const { return _child; }
  bool busy() const { return _busy; }
  // One pass over the queue; nothing while one runs or nobody is signed in.
  void check();
  // Holds shares back while it answers true (the app lock could); nothing sets it here, so
  // the lock does not hold shares back and the chat choice opens under the lock screen.
  std::function<bool()> holdBack;

  // The system share queue of the process; none: nothing answers the channel. Returns the
  // one it replaces.
  static ShareChannel* useChannel(ShareChannel* channel);
  static ShareChannel* currentChannel();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void start();
  QCoro::Task<void> run();
  QCoro::Task<void> acknowledge(QString id);
  bool signedIn() const;
  qint64 userId() const;
  ShareChannel* channel() const;
  ChatsModel* chats() const;

  QWidget* _child;
  bool _busy = false;
  bool _shown = false;
  Qt::ApplicationState _appState;
};

// The chat choice: a chat id, or none when cancelled.
QCoro::Task<std::optional<qint64>> chooseShareTarget(QWidget* from, QString text);
// The text of a share before it goes: the text to send, or none when cancelled.
QCoro::Task<std::optional<QString>> editSharedText(QWidget* from, QString text);

}  // namespace pelk
