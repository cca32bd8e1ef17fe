/*
 * Asks before a conversation is deleted, deletes it through the chats model and leaves it if it is
 * still open. The model, the home controller and the window are found before the question, since
 * the widget that asked may vanish while the dialog is up; after each wait only weak pointers to
 * them are used.
 */
#include "chat/conversation_actions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "chat/chat_view.h"
#include "json.h"
#include "log.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/overlays.h"

namespace pelk {

// "Отмена" answers no, the red button yes; anything else counts as no.
QCoro::Task<bool> confirmDestructive(QWidget* from, QString title, QString text, QString yes) {
  auto asked = askConfirmation(from, std::move(title), std::move(text), std::move(yes), true);
  const bool answer = co_await asked;
  co_return answer;
}

// The chat is taken by value: its id is needed after the dialog and again after the deletion. A
// model or controller passed in wins over the lookup.
QCoro::Task<void> confirmDeleteConversation(QWidget* from, ChatDto chat, ChatsModel* model, HomeController* home) {
  // Everything the result needs is looked up before the dialog.
  if (!model) {
    Providers* p = Providers::of(from);
    if (p && p->client && p->client->client()) model = dynamic_cast<ChatsModel*>(p->client->client()->chats());
  }
  if (!home) {
    // Walks up from the asking widget to the nearest ChatView that has a home controller.
    for (QWidget* w = from; w && !home; w = w->parentWidget()) {
      if (auto* page = qobject_cast<ChatView*>(w)) home = page->home();
    }
  }
  // From the chat list (beside the open chat in the wide layout): the stack of its window.
  if (!home && from) home = HomeController::of(from);
  QPointer<ChatsModel> chats = model;
  QPointer<HomeController> controller = home;
  // Failures are shown on the window rather than on the widget, which may be gone by then.
  QPointer<QWidget> window = from ? from->window() : nullptr;
  // Without a model nothing could be deleted, so the question is not asked at all.
  if (!chats) co_return;
  const bool group = chat.isGroup();
  const QString title = group ? QStringLiteral("Выйти и удалить чат?") : QStringLiteral("Удалить чат?");
  const QString text = group ? QStringLiteral("Вы покинете группу. Переписка у остальных участников останется.")
                             : QStringLiteral("История этой переписки будет удалена только у вас, на всех ваших "
                                              "устройствах. У собеседника она останется. Новое сообщение вернёт чат "
                                              "в список.");
  const QString yes = group ? QStringLiteral("Выйти и удалить") : QStringLiteral("Удалить");
  auto asking = confirmDestructive(from, title, text, yes);
  const bool confirmed = co_await asking;
  // The model may have been destroyed while the dialog was open.
  if (!confirmed || !chats) co_return;
  try {
    auto deleting = chats->deleteConversation(chat.id);
    co_await deleting;
  } catch (const ApiError& e) {
    if (window) showTransientBar(window, e.message());
    // A failed deletion ends here, so the open conversation stays on screen.
    co_return;
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Удаление чата"), errorText(e));
    if (window) showTransientBar(window, QStringLiteral("Не удалось удалить чат. Повторите попытку."));
    co_return;
  }
  // The open chat is read now, not before the dialog: a user who has moved to another conversation
  // in the meantime stays there.
  if (controller && controller->openChatId() == chat.id) controller->home();
}

}  // namespace pelk
