// Opening a chat gives its composer the keyboard: Alice's window with the workspace on the test
// server, keys typed into the window as the system delivers them (to whatever has the focus).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "chat/chat_view.h"
#include "chat/composer.h"
#include "home/chat_list_pane.h"
#include "spawn.h"
#include "state/groups_model.h"
#include "widgets/element_list.h"
#include "home_fixture.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

class ChatFocus : public test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return window.windowHandle() && window.windowHandle()->isActive(); }));
    direct = openChatWithBob();
    auto bob = runTask(a->client->users().get(b->id()));
    ASSERT_TRUE(bob);
    group = runTask(a->withGroups().create(QStringLiteral("Команда"), {*bob}));
    ASSERT_TRUE(waitUntil([&] { return a->chats->byId(group).has_value(); }));
  }

  // The shown page of the chat once its composer is there.
  ChatView* shownChat(qint64 chat) {
    ChatView* found = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      found = nullptr;
      for (ChatView* v : ws->findChildren<ChatView*>())
        if (v->isVisible() && v->chatId() == chat) found = v;
      return found && composerOf(found) && composerOf(found)->isVisible();
    })) << chat;
    return found;
  }
  static RichTextField* composerOf(ChatView* view) {
    for (auto* c : view->findChildren<Composer*>())
      if (c->isVisible() && c->field()) return c->field();
    return nullptr;
  }
  // A click on the chat's row in the list.
  void openFromList(qint64 chat) {
    ws->pane()->refreshNow();
    ElementList* list = ws->pane()->list();
    const int i = list->indexOf(QStringLiteral("chat.") + QString::number(chat));
    ASSERT_GE(i, 0);
    QTest::mouseClick(list, Qt::LeftButton, {}, list->rectOf(i).center());
  }
  // Keys as the system hands them to the window, right away.
  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(window.windowHandle(), *c);
  }

  qint64 direct = 0, group = 0;
};

// From the list, a direct chat and then a group, back to the first, and "Написать" on a
// profile: the letters typed at once are in the composer of the chat just opened.
TEST_F(ChatFocus, KeysTypedRightAfterOpeningLandInTheComposer) {
  struct Step {
    const char* how;
    qint64 chat;
    std::function<void()> open;
    const char* typed;
    QString expect;
  };
  const Step steps[] = {
      {"direct from the list", direct, [&] { openFromList(direct); }, "hi", QStringLiteral("hi")},
      {"group from the list", group, [&] { openFromList(group); }, "yo", QStringLiteral("yo")},
      {"the direct chat again", direct, [&] { openFromList(direct); }, "!", QStringLiteral("hi!")},
      {"Написать on the profile", direct,
       [&] {
         ws->controller().open(ProfilePage{b->id()}, true);
         QAbstractButton* write = button(QStringLiteral("profile.write"));
         ASSERT_TRUE(write);
         QTest::mouseClick(write, Qt::LeftButton);
       },
       "?", QStringLiteral("hi!?")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.how);
    s.open();
    ChatView* view = shownChat(s.chat);
    ASSERT_TRUE(view);
    type(s.typed);
    RichTextField* field = composerOf(view);
    EXPECT_EQ(field->toPlainText(), s.expect);
    EXPECT_TRUE(field->hasFocus());
  }
  // Caret in the field of the chat just opened.
  openFromList(group);
  ASSERT_TRUE(shownChat(group));
  shots(QStringLiteral("chat"), QStringLiteral("opened_focus"));
}

// A dialog over the window keeps the keys when a chat opens beneath it (a tapped notification),
// and the chat's own search keeps them once it is open.
TEST_F(ChatFocus, ADialogOrTheSearchKeepsItsKeys) {
  QPointer<QLineEdit> asked;
  spawn(showPelkDialog(&window,
                       [&](PelkDialog&) {
                         auto* box = new QWidget;
                         asked = new QLineEdit(box);
                         (new QVBoxLayout(box))->addWidget(asked);
                         return box;
                       },
                       true),
        "test");
  ASSERT_TRUE(waitUntil([&] { return asked && asked->isVisible(); }));
  asked->setFocus(Qt::OtherFocusReason);
  ws->controller().open(ChatPage{group}, true);
  ChatView* view = shownChat(group);
  ASSERT_TRUE(view);
  type("ab");
  EXPECT_EQ(asked->text(), QStringLiteral("ab"));
  EXPECT_TRUE(composerOf(view)->toPlainText().isEmpty());
  OverlayHost::of(&window)->closeTop();
  ASSERT_TRUE(waitUntil([&] { return !asked; }));

  // Another chat opens with its composer focused; the search taken by Ctrl+F keeps the keys
  // while the chat changes under it.
  openFromList(direct);
  view = shownChat(direct);
  ASSERT_TRUE(view);
  ASSERT_TRUE(composerOf(view)->hasFocus());
  QTest::keyClick(window.windowHandle(), Qt::Key_F, Qt::ControlModifier);
  QLineEdit* query = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    query = nullptr;
    for (auto* e : window.findChildren<QLineEdit*>())
      if (e->isVisible() && e->hasFocus()) query = e;
    return query != nullptr;
  }));
  runTask(b->chats->openThread(direct));
  runTask(b->chats->sendText(direct, QStringLiteral("новое")));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(direct).messages.size() == 1; }));
  QApplication::processEvents();
  type("cd");
  EXPECT_EQ(query->text(), QStringLiteral("cd"));
  EXPECT_TRUE(composerOf(view)->toPlainText().isEmpty());
}

}  // namespace
