#include "chat/conversation_actions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/client_session.h"
#include "app/home_controller.h"
#include "app/providers.h"
#include "chat/chat_view.h"
#include "json.h"
#include "log.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/overlays.h"

namespace pelk {

// "Отмена" answers no, the red button yes; anything else counts as no.
QCoro::Task<bool> confirmDestructive(QWidget* from, QString title, QString text, QString yes) {
  auto dialog = showPelkDialog(from, [title, text, yes](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    auto* head = new QLabel(title, box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    head->setTextFormat(Qt::PlainText);
    auto* body = new QLabel(text, box);
    body->setObjectName(QStringLiteral("dialog.text"));
    body->setWordWrap(true);
    body->setFont(t.font(14));
    body->setTextFormat(Qt::PlainText);
    col->addWidget(head);
    col->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* no = new QPushButton(QStringLiteral("Отмена"), box);
    no->setObjectName(QStringLiteral("dialog.no"));
    no->setFlat(true);
    auto* ok = new QPushButton(yes, box);
    ok->setObjectName(QStringLiteral("dialog.yes"));
    ok->setFlat(true);
    QPalette pal = ok->palette();
    pal.setColor(QPalette::ButtonText, t.scheme().error);
    ok->setPalette(pal);
    row->addWidget(no);
    row->addWidget(ok);
    col->addLayout(row);
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(ok, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  co_return answer && answer->toBool();
}

QCoro::Task<void> confirmDeleteConversation(QWidget* from, ChatDto chat, ChatsModel* model, HomeController* home) {
  // Everything the result needs is looked up before the dialog.
  if (!model) {
    Providers* p = Providers::of(from);
    if (p && p->client && p->client->client()) model = dynamic_cast<ChatsModel*>(p->client->client()->chats());
  }
  if (!home) {
    for (QWidget* w = from; w && !home; w = w->parentWidget()) {
      if (auto* page = qobject_cast<ChatView*>(w)) home = page->home();
    }
  }
  QPointer<ChatsModel> chats = model;
  QPointer<HomeController> controller = home;
  QPointer<QWidget> window = from ? from->window() : nullptr;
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
  if (!confirmed || !chats) co_return;
  try {
    auto deleting = chats->deleteConversation(chat.id);
    co_await deleting;
  } catch (const ApiError& e) {
    if (window) showTransientBar(window, e.message());
    co_return;
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Удаление чата"), errorText(e));
    if (window) showTransientBar(window, QStringLiteral("Не удалось удалить чат. Повторите попытку."));
    co_return;
  }
  if (controller && controller->openChatId() == chat.id) controller->home();
}

}  // namespace pelk
