/*
 * Runs the actions on chat messages, from the menu of a single message and from the panel shown
 * for a selection. The menu gathers facts about its message, waits for the popup and branches on
 * the returned string; the panel's buttons start the same kinds of work on a copied list of
 * messages. Most of this work is done in coroutines, and the page can be destroyed during a wait,
 * so they copy the shared _alive flag first and test it before touching the page again. The
 * selection download instead collects what it needs up front and goes on without the page.
 * Failures are logged or shown as short notices rather than passed on to the caller.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "chat/chat_menu.h"
#include "chat/composer.h"
#include "chat/forward_dialog.h"
#include "chat/message_readers.h"
#include "emoji/emoji_panel.h"
#include "chat/media_views/photo_actions.h"
#include "chat/chat_view_parts.h"
#include "chat/conversation_actions.h"
#include "chat/p2p_transfers.h"
#include "json.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "platform/transfer_cancellation.h"
#include "platform/clipboard.h"
#include "platform/open_received.h"
#include "spawn.h"
#include "state/client.h"
#include "state/message_actions.h"
#include "state/message_markup.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// The key under which a message's file is looked up in the downloads index. The "p2p:" prefix
// keeps peer transfer ids apart from media ids, and downloadSelection builds the same form. There
// is no key without content or while the media id is empty.
std::optional<QString> downloadKey(const ChatMessage& m) {
  if (!m.content) return std::nullopt;
  if (auto p2p = m.content->p2p()) return QStringLiteral("p2p:") + p2p->id;
  if (auto media = m.content->media(); media && !media->id.isEmpty()) return media->id;
  return std::nullopt;
}

// Null when no providers are found for the widget or they have no media source, so callers check
// the result.
MediaService* mediaOf(QWidget* w) {
  Providers* p = Providers::of(w);
  return p && p->media ? p->media() : nullptr;
}

}  // namespace

// Collects the facts before the popup opens, so the entries describe the message as it was at that
// moment. The message is dereferenced at once and must not be null; taking it by value keeps the
// handle valid across the waits.
QCoro::Task<void> ChatView::menu(ChatMessagePtr message, QPoint global, bool mine) {
  Haptics::medium();
  // The copy lives in the coroutine's own frame. Reading the member after a wait would already
  // touch a page that may be gone.
  auto alive = _alive;
  MediaService* media = mediaOf(this);
  const std::optional<QString> key = downloadKey(*message);
  const bool downloaded = key && media && media->downloads() && media->downloads()->known(*key);
  const auto ref = message->content ? message->content->media() : std::nullopt;
  const bool isPhoto = message->content && message->content->type() == QLatin1String("photo");
  std::optional<QString> selectedText;
  // A text selection counts only when it belongs to this very message; a fragment marked in
  // another one is ignored.
  if (_textSelection && _textSelection->first == message) selectedText = _textSelection->second;
  MessageMenuFacts f;
  f.mine = mine;
  f.hasServerId = message->id != 0;
  f.inSaved = _model->isSaved(_model->byId(_chatId));
  f.reactable = message->id != 0 && !message->deleted && message->content && message->key;
  // A photo qualifies with a server id or with bytes still waiting to be sent. Requiring ref here
  // is also what makes the dereference below valid.
  f.photoActions = isPhoto && ref && (!ref->id.isEmpty() || message->pendingBytes);
  std::vector<PhotoAction> photo;
  if (f.photoActions) {
    photo = photoActions(this, *ref, message);
    f.photoEntries = photoMenuEntries(photo);
  }
  f.downloaded = downloaded;
  f.hasContent = message->content.has_value();
  f.isPhoto = isPhoto;
  f.hasText = message->content && !message->content->text().trimmed().isEmpty();
  f.hasSelectedText = selectedText.has_value();
  f.canForward = canForwardMessage(*message);
  f.selectable = isSelectable(*message);
  f.isText = message->content && message->content->type() == QLatin1String("text");
  f.failed = message->status == MsgStatus::failed;
  std::optional<QString> current;
  // The user's own reaction, if there is one, looked up by user id and handed to the popup.
  if (auto it = message->reactions.find(_facts.myId); it != message->reactions.end()) current = it->emoji;
  auto opening = showPopupMenu(this, global, messageMenuEntries(f), current, !selectedText);
  const std::optional<QString> choice = co_await opening;
  // The flag is tested first, since everything below uses the page. An empty choice means there is
  // nothing to run.
  if (!*alive || !choice) co_return;
  const QString& v = *choice;
  // A photo's entries run on their own and show their own failures.
  if (runPhotoMenuChoice(this, photo, v)) co_return;
  if (v.startsWith(QLatin1String("react:"))) {
    // "react:" is six characters long, so the rest is the emoji itself. A rest of "+" asks for the
    // full picker instead, and leaving that without a pick ends the action.
    QString emoji = v.mid(6);
    if (emoji == QLatin1String("+")) {
      Providers* providers = Providers::of(this);
      std::shared_ptr<Prefs> prefs = providers && providers->prefs ? providers->prefs() : nullptr;
      auto picking = pickReactionEmoji(this, std::move(prefs));
      const std::optional<QString> picked = co_await picking;
      if (!*alive || !picked) co_return;
      emoji = *picked;
    }
    auto reacting = react(message, emoji);
    co_await reacting;
  } else if (v == QLatin1String("readers")) {
    if (client() && message) spawn(showMessageReaders(this, *client(), *message), QStringLiteral("Прочтения"));
  } else if (v == QLatin1String("reveal")) {
    try {
      std::optional<QString> path;
      if (media && media->downloads()) {
        auto locating = media->downloads()->location(*key);
        path = co_await locating;
      }
      // Looking up the file was a wait, so the page is checked again before a notice is shown on
      // it.
      if (!*alive) co_return;
      if (!path) {
        snack(QStringLiteral("Файл перемещён или удалён — скачай его ещё раз"));
        co_return;
      }
      auto revealing = revealReceived(*path);
      co_await revealing;
    } catch (const std::exception& e) {
      // The failure is logged even when the page is gone; only the notice depends on it.
      debugLog(QStringLiteral("Показать в папке"), errorText(e));
      if (*alive) snack(QStringLiteral("Не удалось открыть папку с файлом"));
    }
  } else if (v == QLatin1String("reply")) {
    ComposerState::of(*this).startReply(message);
  } else if (v == QLatin1String("copy")) {
    // The marked fragment wins over the whole message, and a message without content gives an
    // empty string.
    const QString text = selectedText ? *selectedText : message->content ? message->content->copyText() : QString();
    try {
      auto copying = copyText(text);
      co_await copying;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("Копирование"), errorText(e));
      if (*alive) snack(QStringLiteral("Не удалось скопировать текст. Повторите попытку."));
    }
  } else if (v == QLatin1String("edit")) {
    ComposerState::of(*this).startEdit(message);
  } else if (v == QLatin1String("forward") || v == QLatin1String("save")) {
    // Saving is forwarding with the target fixed to the saved chat, so both choices share one
    // path.
    auto forwarding = forward(message, v == QLatin1String("save"));
    co_await forwarding;
  } else if (v == QLatin1String("retry")) {
    // Spawned rather than awaited: the retry belongs to the model, and the menu has nothing to do
    // after it.
    spawn(_model->retry(message), QStringLiteral("Отправка"));
  } else if (v == QLatin1String("select")) {
    toggleSelection(message);
  } else if (v == QLatin1String("delete")) {
    auto deleting = deleteOne(message);
    co_await deleting;
  }
}

// Handles its errors here, so the awaiting menu sees none of them. An ApiError is shown with its
// own message alone; other exceptions are logged and shown after a fixed prefix.
QCoro::Task<void> ChatView::forward(ChatMessagePtr message, bool toSaved) {
  auto alive = _alive;
  try {
    auto forwarding = forwardMessage(*this, message, toSaved);
    co_await forwarding;
  } catch (const ApiError& e) {
    if (*alive) snack(e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Пересылка"), errorText(e));
    if (*alive) snack(QStringLiteral("Не удалось переслать: ") + errorText(e));
  }
}

// Passes the emoji to the model and reports errors in the same way as forward.
QCoro::Task<void> ChatView::react(ChatMessagePtr message, QString emoji) {
  Haptics::selection();
  auto alive = _alive;
  try {
    auto reacting = _model->react(message, emoji);
    co_await reacting;
  } catch (const ApiError& e) {
    if (*alive) snack(e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Реакция"), errorText(e));
    if (*alive) snack(QStringLiteral("Реакция не ушла: ") + errorText(e));
  }
}

QCoro::Task<void> ChatView::deleteOne(ChatMessagePtr message) {
  auto alive = _alive;
  auto asking = confirmDestructive(this, QStringLiteral("Удалить сообщение?"),
                        QStringLiteral("Сообщение исчезнет у вас и у собеседника, с сервера оно стирается сразу."),
                        QStringLiteral("Удалить"));
  const bool yes = co_await asking;
  if (!yes || !*alive) co_return;
  // A failed message with id 0 has no server copy, so it is dropped locally without a delete
  // request.
  if (message->status == MsgStatus::failed && message->id == 0) {
    _model->discardFailed(message);
    co_return;
  }
  try {
    auto deleting = _model->deleteMessage(message);
    co_await deleting;
  } catch (const ApiError& e) {
    if (*alive) snack(e.message());
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Удаление"), errorText(e));
    if (*alive) snack(QStringLiteral("Не удалось удалить сообщение: ") + errorText(e));
  }
}

// Deletes one message after another, and a failure does not stop the rest. If two of five
// deletions throw, the other three still go through and the notice says 2.
QCoro::Task<void> ChatView::deleteSelection(std::vector<ChatMessagePtr> selected) {
  auto alive = _alive;
  // The account and server are noted before the question is asked, so a switch while the dialog is
  // open is noticed as well.
  const qint64 me = _client->ownId();
  const QString server = _client->server();
  auto asking = confirmDestructive(this, QStringLiteral("Удалить выбранные сообщения?"),
                        QStringLiteral("Сообщений будет удалено у всех: %1.").arg(selected.size()),
                        QStringLiteral("Удалить"));
  const bool yes = co_await asking;
  if (!yes || !*alive) co_return;
  // The list was passed by value, so clearing the page's selection does not affect the loop.
  clearSelection();
  int failed = 0;
  for (const ChatMessagePtr& m : selected) {
    // Checked before each message, because each deletion is a wait. After a change of account or
    // server, the remaining deletions would go out under the wrong session. The flag comes first
    // since _client is a member of the page.
    if (!*alive || _client->ownId() != me || _client->server() != server) co_return;
    // A message may have stopped being selectable during the earlier waits; it is skipped and not
    // counted as failed.
    if (!isSelectable(*m)) continue;
    try {
      auto deleting = _model->deleteMessage(m);
      co_await deleting;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("Удаление"), errorText(e));
      ++failed;
    }
  }
  if (failed > 0 && *alive) snack(QStringLiteral("Не удалось удалить сообщений: %1").arg(failed));
}

// Joins the texts in the given order with a blank line between them and drops blank ones: "a", a
// photo without text and "b" give "a", an empty line, "b". If nothing remains, the clipboard and
// the selection stay as they are.
void ChatView::copySelection(const std::vector<ChatMessagePtr>& selected) {
  QStringList parts;
  for (const ChatMessagePtr& m : selected) {
    const QString text = m->content ? plainMessageText(m->content->text()) : QString();
    if (!text.trimmed().isEmpty()) parts << text;
  }
  if (parts.isEmpty()) return;
  // The lambda captures nothing on purpose: its closure is a local that is gone once this method
  // returns, while the coroutine may still be suspended. Parameters are copied into the
  // coroutine's frame and stay valid.
  auto run = [](QPointer<ChatView> self, QString text, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    try {
      auto copying = copyText(text);
      co_await copying;
      // The selection is dropped only after the copy succeeded, so after a failure the user can
      // try again.
      if (*alive && self) self->clearSelection();
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("Копирование"), errorText(e));
      if (*alive && self) self->snack(QStringLiteral("Не удалось скопировать текст. Повторите попытку."));
    }
  };
  spawn(run(this, parts.join(QStringLiteral("\n\n")), _alive), QStringLiteral("Копирование"));
}

QCoro::Task<void> ChatView::downloadSelection(std::vector<ChatMessagePtr> selected) {
  // Everything the run needs is taken before its first wait: the run outlives the page and
  // stops only when the account changes; the page, while it is still there, hears of failures.
  QPointer<MediaService> media = mediaOf(this);
  if (!media) co_return;
  // Holding the index keeps it alive, so a later one cannot appear at the same address and pass
  // for it in the comparisons below.
  const std::shared_ptr<Downloads> index = media->downloads();
  Providers* providers = Providers::of(this);
  QPointer<P2pTransfers> transfers = providers ? providers->transfers : nullptr;
  QPointer<OverlayHost> bars = OverlayHost::of(this);
  // Keys already taken in this run, so a file found in several messages is fetched once: ids A, A,
  // B lead to two downloads. A key is added before its wait, so a failed file is not tried again
  // for its duplicates.
  QSet<QString> handled;
  int failed = 0;
  clearSelection();
  for (const ChatMessagePtr& m : selected) {
    // Repeated before each message, since the service may be gone or have another index after a
    // wait. The run then ends without a notice.
    if (!media || media->downloads() != index) co_return;
    if (!isSelectable(*m)) continue;
    try {
      if (auto p2p = m->content->p2p()) {
        const QString key = QStringLiteral("p2p:") + p2p->id;
        // Besides duplicates, this passes over files that the transfers object reports as being
        // shared, and all peer files once that object is gone.
        if (handled.contains(key) || !transfers || transfers->sharing(p2p->id)) continue;
        handled.insert(key);
        auto starting = transfers->startDownload(m, false);
        co_await starting;
      } else {
        const auto ref = m->content->media();
        if (!ref || ref->id.isEmpty() || handled.contains(ref->id)) continue;
        handled.insert(ref->id);
        auto saving = media->saveAttachment(*ref);
        co_await saving;
      }
    } catch (const TransferCancelled&) {
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("Скачивание"), errorText(e));
      // A cancelled transfer ends in the empty handler above, so it is neither logged nor counted
      // here.
      ++failed;
    }
  }
  // The notice goes to the overlay host, which can outlive the page. The index is compared once
  // more so that failures of one account do not show up under another.
  if (failed > 0 && bars && media && media->downloads() == index) {
    bars->push(new TransientBar(QStringLiteral("Не удалось скачать файлов: %1").arg(failed)));
  }
}

// Builds the row of actions for the current selection. The enabled states and the click handlers
// rest on the copy taken here, so a changed selection needs a new panel, which updateBottomPanel
// provides.
QWidget* ChatView::makeSelectionPanel() {
  const Theme& t = Theme::current();
  const std::vector<ChatMessagePtr> sel = _facts.selectedMessages;
  class Panel : public QWidget {
   public:
    Panel(bool glass, QWidget* parent) : QWidget(parent), _glass(glass) {}

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      paintPanel(p, this, _glass, Theme::current().scheme().surface);
    }

   private:
    bool _glass;
  };
  auto* panel = new Panel(_facts.glass, this);
  panel->setObjectName(QStringLiteral("chat.selectionPanel"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(t.px(8), t.px(6), t.px(8), t.px(6));
  const QColor fg = t.scheme().primary;
  // Puts a stretch before each button; with the one added after the last, four buttons sit between
  // five equal gaps. An empty label gives an icon-only button.
  auto make = [&](const QString& name, ChatIcon icon, const QString& label) {
    auto* b = new QToolButton(panel);
    b->setObjectName(name);
    b->setIcon(chatIcon(icon, fg, 20));
    b->setText(label);
    b->setToolButtonStyle(label.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    b->setFont(t.font(14, QFont::Medium));
    b->setMinimumHeight(t.px(44));
    row->addStretch(1);
    row->addWidget(b);
    return b;
  };
  // Forwarding needs every message to allow it, so a single exception disables the button.
  // Download and copy need just one suitable message, as their loops skip the others.
  const bool forwardable = std::all_of(sel.begin(), sel.end(), [](const ChatMessagePtr& m) { return canForwardMessage(*m); });
  const bool downloadable = std::any_of(sel.begin(), sel.end(), [](const ChatMessagePtr& m) {
    const auto ref = m->content ? m->content->media() : std::nullopt;
    return (ref && !ref->id.isEmpty()) || (m->content && m->content->p2p());
  });
  const bool copyable = std::any_of(sel.begin(), sel.end(), [](const ChatMessagePtr& m) {
    return m->content && !plainMessageText(m->content->text()).trimmed().isEmpty();
  });
  // Deleting is offered when all the messages are the user's own, or in a group the user can
  // manage. Otherwise the button is left out rather than disabled.
  const bool deletable = std::all_of(sel.begin(), sel.end(), [&](const ChatMessagePtr& m) { return m->senderId == _facts.myId; }) ||
                         (_facts.isGroup && _facts.chat && _facts.chat->iCanManage());
  QToolButton* forward = make(QStringLiteral("chat.selForward"), ChatIcon::forward, QStringLiteral("Переслать"));
  forward->setEnabled(forwardable);
  QToolButton* download = make(QStringLiteral("chat.selDownload"), ChatIcon::download, QStringLiteral("Скачать"));
  download->setEnabled(downloadable);
  QToolButton* copy = make(QStringLiteral("chat.selCopy"), ChatIcon::copy, QStringLiteral("Копировать"));
  copy->setEnabled(copyable);
  if (deletable) {
    QToolButton* del = make(QStringLiteral("chat.selDelete"), ChatIcon::bin, QString());
    del->setToolTip(QStringLiteral("Удалить выбранные сообщения"));
    // Replaces the icon that make has set in the primary colour with one in the error colour.
    del->setIcon(chatIcon(ChatIcon::bin, t.scheme().error, 20));
    connect(del, &QToolButton::clicked, this, [this, sel] { spawn(deleteSelection(sel), QStringLiteral("Удаление")); });
  }
  row->addStretch(1);
  connect(forward, &QToolButton::clicked, this, [this, sel] {
    // The forwarding can report back after the page is gone, so its callback holds a guarded
    // pointer. Each reported id leaves the selection, and messages that were not reported stay
    // selected.
    QPointer<ChatView> self = this;
    spawn(forwardMessages(*this, sel,
                                               [self](qint64 id) {
                                                 if (!self) return;
                                                 self->_selected.remove(id);
                                                 self->rebuild();
                                               }),
          QStringLiteral("Пересылка"));
  });
  connect(download, &QToolButton::clicked, this, [this, sel] { spawn(downloadSelection(sel), QStringLiteral("Скачивание")); });
  connect(copy, &QToolButton::clicked, this, [this, sel] { copySelection(sel); });
  return panel;
}

}  // namespace pelk
