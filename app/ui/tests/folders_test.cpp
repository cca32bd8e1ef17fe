// The folder list and the folder editor in Alice's window on the test server, with her
// second device reading the same sealed folder list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include "providers/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "home/chat_folders_view.h"
#include "home/folder_edit_view.h"
#include "widgets/folder_parts.h"
#include "pelk_v2/client_adapters.h"
#include "notify/notifier.h"
#include "state/chat_folders_model.h"
#include "state/groups_model.h"
#include "home_fixture.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

// The three flags come in the order private, groups, unread, so `{}, false, false, true` is a
// folder with no ticked chats that shows unread ones only. It builds a plain value; a test stores
// it by passing it to saveFolder().
ChatFolder folder(const char* id, const char* name, QSet<qint64> chats = {}, bool priv = false, bool groups = false,
                  bool unread = false) {
  ChatFolder f{QString::fromUtf8(id), QString::fromUtf8(name), std::move(chats)};
  f.allPrivate = priv;
  f.allGroups = groups;
  f.unreadOnly = unread;
  return f;
}

// describe() joins up to three parts with " · ": the rules, the number of hand-picked chats, then
// the unread-only switch. Both rules together merge into "Все чаты", a count of zero is left out,
// and with no part at all the text is "Пока пусто".
TEST(ChatFoldersView, DescribeAndCounts) {
  // Russian plurals follow the last digit except for the teens: 21 ends in 1 and takes "чат", but
  // 11 takes "чатов". 112 ends in 2 and still takes "чатов", because its last two digits are 12.
  struct Count {
    qint64 n;
    const char* text;
  } counts[] = {{1, "1 чат"}, {2, "2 чата"}, {5, "5 чатов"}, {11, "11 чатов"}, {21, "21 чат"}, {22, "22 чата"}, {112, "112 чатов"}};
  for (const auto& c : counts) EXPECT_EQ(ChatFoldersView::_chats(c.n), QString::fromUtf8(c.text)) << c.n;

  struct Case {
    ChatFolder folder;
    const char* text;
  } cases[] = {
      {folder("a", "a"), "Пока пусто"},
      {folder("a", "a", {}, false, false, true), "только непрочитанные"},
      {folder("a", "a", {1, 2, 3}, true), "Все личные · 3 чата"},
      {folder("a", "a", {}, false, true), "Все группы"},
      {folder("a", "a", {}, true, true, true), "Все чаты · только непрочитанные"},
      {folder("a", "a", {7}, false, true, true), "Все группы · 1 чат · только непрочитанные"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatFoldersView::describe(c.folder), QString::fromUtf8(c.text));
}

// Runs one account on two devices: `a` drives the window under test, and `a2` reads back what the
// server stored. A test can thus tell a change that reached the server from one that shows in the
// window alone.
class Folders : public test::HomeFixture {
 protected:
  void moreDevices() override { a2 = signIn(pa2, QStringLiteral("alice")); }
  // Adds the second device to the fixture's list. The check is needed because `a2` is null until
  // moreDevices() has run.
  std::vector<test::ChatClient*> devices() const override {
    auto out = HomeFixture::devices();
    if (a2) out.push_back(a2.get());
    return out;
  }

  // The folder ids as the server keeps them, read by the second device.
  QStringList stored() {
    // Loads again on every call, so the ids reflect the server now and not what `a2` read earlier.
    // This also refreshes `a2` for any comparison made after the call.
    runTask(folders(*a2).load());
    QStringList ids;
    for (const ChatFolder& f : folders(*a2).folders()) ids << f.id;
    return ids;
  }
  // Counts over the server's whole request log, so one reading means little. Tests take it before
  // and after an action to see whether the action tried to write the folder list.
  int puts() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "PUT" && r.path() == QStringLiteral("/api/me/blobs/chats");
    return n;
  }
  // Gives null when no preset has this name. Presets come and go with the folders, so the row is
  // looked up at each use and no pointer to it is kept.
  FolderRowButton* preset(ChatFoldersView* view, const QString& name) {
    for (auto* row : view->findChildren<FolderRowButton*>(QStringLiteral("folders.preset")))
      if (row->text() == name) return row;
    return nullptr;
  }
  // Drags a row by its handle to the gap before row `drop` of the list as it is.
  static void drag(FolderReorderList* list, int from, int drop) {
    // The press has to land on the handle, since a click elsewhere on the row opens the folder's
    // editor.
    const QPointF start = list->handleRect(from).center();
    // The top edge of row `drop` is the gap before it. With three rows, 0 is above the first, 2
    // lies between the second and third, and 3 is below the last. The x stays on the handle, so
    // the drag is purely vertical.
    const QPointF end(start.x(), drop * FolderReorderList::rowHeight());
    QMouseEvent press(QEvent::MouseButtonPress, start, list->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(list, &press);
    // Moves in quarters of the way, the fourth landing exactly on `end`. The divisor must be 4.0:
    // with whole numbers i / 4 would be 0 for the first three steps.
    for (int i = 1; i <= 4; ++i) {
      const QPointF at = start + (end - start) * (i / 4.0);
      // A move names no button of its own and reports the left one as held. The release below is
      // the reverse: it names the left button and reports none held.
      QMouseEvent move(QEvent::MouseMove, at, list->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
      QApplication::sendEvent(list, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, end, list->mapToGlobal(end), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(list, &release);
  }
  void shots(const QString& name) { HomeFixture::shots(QStringLiteral("folders"), name); }
  // Waits until Alice's own chat list has the group, so that an editor opened next can offer a row
  // for it. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  qint64 groupWithBob() {
    auto bob = runTask(a->client->users().get(b->id()));
    const qint64 id = runTask(a->withGroups().create(QStringLiteral("Команда"), {*bob}));
    EXPECT_TRUE(waitUntil([&] { return a->chats->byId(id).has_value(); }));
    return id;
  }

  // Declared before `a2` on purpose: members are destroyed in reverse order, so the profile
  // outlives the client signed in on it.
  test::Profile pa2;
  std::unique_ptr<test::ChatClient> a2;
};

// Presets, a new folder with a ticked chat, a rename and a deletion, all through the widgets;
// the second device reads the same folders in the same order.
TEST_F(Folders, FoldersAreMadeEditedAndSharedWithTheOtherDevice) {
  const qint64 chat = openChatWithBob();
  ws->controller().open(FoldersPage{}, true);
  auto* view = page<ChatFoldersView>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->presetNames(), (QStringList{QStringLiteral("Личные"), QStringLiteral("Группы"), QStringLiteral("Непрочитанные")}));
  EXPECT_TRUE(view->list()->isHidden());
  shots(QStringLiteral("list_empty"));

  QTest::mouseClick(preset(view, QStringLiteral("Личные")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folders().size() == 1; }));
  // The model and the widgets are waited for separately, as the view may catch up after the model
  // has changed. Reading the rows straight after the first wait could find the old list.
  ASSERT_TRUE(waitUntil([&] { return view->presetNames().size() == 2; }));
  EXPECT_FALSE(view->presetNames().contains(QStringLiteral("Личные")));
  ASSERT_EQ(view->list()->rows().size(), 1u);
  EXPECT_EQ(view->list()->rows()[0].title, QStringLiteral("Личные"));
  EXPECT_EQ(view->list()->rows()[0].subtitle, QStringLiteral("Все личные"));

  // A new folder with Bob's chat ticked.
  click(QStringLiteral("folders.new"));
  auto* editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->isNew());
  EXPECT_TRUE(editor->nameField()->edit()->hasFocus());
  // QTest::keyClicks turns characters into Latin-1, which has no Cyrillic. Each letter is
  // therefore sent as the event's text, with an unknown key code.
  for (const QChar ch : QStringLiteral("Работа"))
    QTest::sendKeyEvent(QTest::Click, editor->nameField()->edit(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
  QTest::mouseClick(button(QStringLiteral("folder.chat.") + QString::number(chat)), Qt::LeftButton);
  // The tick is in the draft at once; nothing is stored until the save below.
  EXPECT_TRUE(editor->draft().chats.contains(chat));
  shots(QStringLiteral("editor_new"));
  click(QStringLiteral("folder.save"));
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folders().size() == 2; }));
  // The save leads back from the editor to the list, so the view is fetched anew and the earlier
  // pointer is not relied on.
  view = page<ChatFoldersView>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return view->list()->rows().size() == 2; }));
  EXPECT_EQ(view->list()->rows()[1].subtitle, QStringLiteral("1 чат"));
  shots(QStringLiteral("list"));

  // Renaming "Личные" brings its preset back.
  const QString personal = folders(*a).folders()[0].id;
  QTest::mouseClick(view->list(), Qt::LeftButton, {}, view->list()->rowRect(0).center());
  editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  EXPECT_FALSE(editor->isNew());
  EXPECT_TRUE(editor->draft().allPrivate);
  shots(QStringLiteral("editor"));
  editor->nameField()->edit()->setText(QStringLiteral("  Люди  "));
  click(QStringLiteral("folder.save"));
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folder(personal)->name == QStringLiteral("Люди"); }));
  view = page<ChatFoldersView>();
  // The renamed folder still has its all-private rule, so a preset is hidden by a folder of the
  // same name, not by one with the same rule.
  ASSERT_TRUE(waitUntil([&] { return view->presetNames().contains(QStringLiteral("Личные")); }));

  EXPECT_EQ(stored(), (QStringList{personal, folders(*a).folders()[1].id}));
  // Relies on the stored() call just above, which made `a2` load the current list.
  EXPECT_EQ(folders(*a2).folders(), folders(*a).folders());

  // Deleting asks with the stored name, even after the field was edited.
  QTest::mouseClick(view->list(), Qt::LeftButton, {}, view->list()->rowRect(1).center());
  editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  editor->nameField()->edit()->setText(QStringLiteral("Другое"));
  click(QStringLiteral("folder.delete"));
  QLabel* title = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (title = window.findChild<QLabel*>(QStringLiteral("dialog.title"))) != nullptr; }));
  EXPECT_EQ(title->text(), QStringLiteral("Удалить папку «Работа»?"));
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("dialog.text"))->text(), QStringLiteral("Чаты останутся — пропадёт только вкладка."));
  shots(QStringLiteral("delete_dialog"));
  click(QStringLiteral("dialog.no"));
  // The first dialog must be gone before deletion is asked for again, or the next click on
  // "dialog.yes" could find the old dialog's button.
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QLabel*>(QStringLiteral("dialog.title")) == nullptr; }));
  EXPECT_EQ(folders(*a).folders().size(), 2u);
  click(QStringLiteral("folder.delete"));
  click(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folders().size() == 1; }));
  ASSERT_TRUE(page<ChatFoldersView>());
  EXPECT_EQ(stored(), QStringList{personal});
}

// A drop is passed on as the place the folder ends in: the reported row less one when it moved down.
TEST_F(Folders, ReorderByTheHandle) {
  // `drop` counts gaps with the dragged row still in place. Moving "a" from 0 to gap 2 of "abc"
  // ends at index 1 and gives "bac"; gap 3 ends at index 2 and gives "bca". Moving up needs no
  // correction: "c" to gap 0 is index 0. Row 1 to gap 2 ends at index 1, where it already was.
  struct Case {
    const char* what;
    int from, drop;
    const char* order;
  } cases[] = {
      {"first down one", 0, 2, "bac"},
      {"first to last", 0, 3, "bca"},
      {"last to first", 2, 0, "cab"},
      {"onto itself", 1, 2, "abc"},
  };
  ws->controller().open(FoldersPage{}, true);
  auto* view = page<ChatFoldersView>();
  ASSERT_TRUE(view);
  auto order = [&] {
    QString out;
    for (const ChatFolder& f : folders(*a).folders()) out += f.id;
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString expected = QString::fromLatin1(c.order);
    // Walks a copy, because each deletion changes the list being emptied. Every case then starts
    // from "abc", as new folders are added at the end.
    for (const ChatFolder& f : std::vector<ChatFolder>(folders(*a).folders())) runTask(folders(*a).deleteFolder(f.id));
    for (const char* id : {"a", "b", "c"}) runTask(folders(*a).saveFolder(folder(id, id)));
    ASSERT_TRUE(waitUntil([&] { return view->list()->rows().size() == 3; }));
    // Taken after the setup, whose own deletions and saves also write to the server.
    const int before = puts();
    drag(view->list(), c.from, c.drop);
    if (expected == QStringLiteral("abc")) {
      EXPECT_EQ(puts(), before);  // nothing to store
    } else {
      // Needs both the request and the new order, since seeing one does not prove that the other
      // has happened yet.
      ASSERT_TRUE(waitUntil([&] { return puts() > before && order() != QStringLiteral("abc"); }));
    }
    EXPECT_EQ(order(), expected);
    EXPECT_EQ(stored().join(QString()), expected);
    EXPECT_EQ(view->list()->rows()[0].id, expected.left(1));
  }
}

// The model's refusals show as they stand and change nothing.
TEST_F(Folders, TheThirteenthFolderAndARepeatedConflictShowTheirTexts) {
  // Ids run from "0" to "11" and all the names are equal, so the limit counts folders and repeated
  // names are allowed.
  for (int i = 0; i < 12; ++i) runTask(folders(*a).saveFolder(folder(QByteArray::number(i).constData(), "Ф")));
  ws->controller().open(FoldersPage{}, true);
  auto* view = page<ChatFoldersView>();
  ASSERT_TRUE(view);
  const int before = puts();
  QTest::mouseClick(preset(view, QStringLiteral("Группы")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Папок может быть до 12")); }));
  // The limit is checked before anything is sent, so the refusal costs no request.
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(folders(*a).folders().size(), 12u);
  clearBars();

  // Removes the twelfth folder, so the limit no longer refuses the preset and the conflict is what
  // the next click meets.
  runTask(folders(*a).deleteFolder(QStringLiteral("11")));
  server.answerOn("PUT", QStringLiteral("/api/me/blobs/chats"), 409, Json{{"code", "conflict"}, {"message", "Версия устарела"}});
  QTest::mouseClick(preset(view, QStringLiteral("Группы")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] {
    return bars().contains(QStringLiteral("Не удалось сохранить: папки постоянно меняет другое устройство"));
  }));
  // The folder that could not be saved must not linger in the local list either.
  EXPECT_EQ(folders(*a).folders().size(), 11u);
  server.clearAnswers();
  EXPECT_EQ(stored().size(), 11);
}

// Editor cases: a deleted id, a preselected chat, the name rules and the subtitles of the rules.
TEST_F(Folders, EditorCases) {
  const qint64 direct = openChatWithBob();
  const qint64 group = groupWithBob();
  // A second generated id to compare with, which shows that new ids differ from one another and
  // are not a constant.
  const QString before = ChatFoldersModel::newFolderId();

  // A folder deleted meanwhile opens as a new one with a fresh id.
  ws->controller().open(FolderEditPage{QStringLiteral("gone"), std::nullopt}, true);
  auto* editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->isNew());
  EXPECT_NE(editor->draft().id, QStringLiteral("gone"));
  EXPECT_GT(editor->draft().id.size(), 0);
  EXPECT_NE(editor->draft().id, before);
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("page.title"))->text(), QStringLiteral("Новая папка"));
  EXPECT_FALSE(button(QStringLiteral("folder.save"))->isHidden());
  // isVisibleTo() also takes hidden parents into account and does not depend on the window itself
  // being on screen.
  EXPECT_FALSE(window.findChild<QAbstractButton*>(QStringLiteral("folder.delete"))->isVisibleTo(&window));

  // A chat given with a new folder starts ticked.
  ws->controller().open(FolderEditPage{std::nullopt, group}, true);
  editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->chatRow(group)->isChecked());
  EXPECT_FALSE(editor->chatRow(direct)->isChecked());

  // The rules' subtitles: unticked rows the rules take in, whatever the unread-only switch says.
  ws->controller().open(FolderEditPage{}, true);
  editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  click(QStringLiteral("folder.groups"));
  EXPECT_EQ(editor->chatRow(group)->subtitle(), QStringLiteral("Уже в папке: все группы"));
  EXPECT_EQ(editor->chatRow(direct)->subtitle(), QString());
  click(QStringLiteral("folder.unread"));
  EXPECT_EQ(editor->chatRow(group)->subtitle(), QStringLiteral("Уже в папке: все группы"));
  click(QStringLiteral("folder.private"));
  EXPECT_EQ(editor->chatRow(direct)->subtitle(), QStringLiteral("Уже в папке: все личные"));
  // Ticking the chat by hand drops the hint although the rule still covers it, and puts the chat
  // in the draft's own set, which the save below checks.
  QTest::mouseClick(editor->chatRow(group), Qt::LeftButton);
  EXPECT_EQ(editor->chatRow(group)->subtitle(), QString());

  // Names: 24 characters at most, a blank one refused without a request, spaces trimmed.
  QLineEdit* name = editor->nameField()->edit();
  // Typed key by key, so the field's limit applies as it does for a user: the 25th character is
  // dropped.
  QTest::keyClicks(name, QString(25, QLatin1Char('x')));
  EXPECT_EQ(name->text().size(), 24);
  name->setText(QStringLiteral("   "));
  const int puts0 = puts();
  click(QStringLiteral("folder.save"));
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Назовите папку")); }));
  EXPECT_EQ(puts(), puts0);
  EXPECT_FALSE(editor->busy());
  name->setText(QStringLiteral("  Всё сразу "));
  // Read before the save, which closes the editor.
  const QString id = editor->draft().id;
  click(QStringLiteral("folder.save"));
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folder(id).has_value(); }));
  const ChatFolder saved = *folders(*a).folder(id);
  EXPECT_EQ(saved.name, QStringLiteral("Всё сразу"));
  EXPECT_TRUE(saved.allGroups && saved.allPrivate && saved.unreadOnly);
  // Bob's direct chat is covered by the all-private rule but was not ticked, so it is not stored
  // in the set.
  EXPECT_EQ(saved.chats, QSet<qint64>{group});
  // The editor was opened with `true`, which leaves no earlier page beneath it, so closing it
  // after the save empties the stack.
  ASSERT_TRUE(waitUntil([&] { return !ws->controller().top().has_value(); }));
}

// A save that ends after the user went elsewhere leaves the page the user is on.
TEST_F(Folders, AStalledSaveDoesNotCloseThePageTheUserWentTo) {
  ws->controller().open(FoldersPage{}, true);
  ws->controller().open(FolderEditPage{});
  auto* editor = page<FolderEditView>();
  ASSERT_TRUE(editor);
  editor->nameField()->edit()->setText(QStringLiteral("Медленная"));
  // Must come before the click, so that the save's request is held and the editor can be seen
  // while busy.
  server.setStalled(true);
  click(QStringLiteral("folder.save"));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  EXPECT_TRUE(editor->busy());
  EXPECT_FALSE(button(QStringLiteral("folder.save"))->isEnabled());
  ws->controller().open(CallsPage{});
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return folders(*a).folders().size() == 1; }));
  // Something that should not happen cannot be waited for, so the event loop runs a little longer
  // to let a late page change show itself.
  spin(50);
  EXPECT_EQ(ws->controller().top(), std::optional<HomePage>(CallsPage{}));
  // The list, the editor and the calls page are all still there: the finished save removed neither
  // the top page nor the editor beneath it.
  EXPECT_EQ(ws->controller().pages().size(), 3);
}

// A refused deletion keeps the editor and the folder, and says why.
TEST_F(Folders, AFailedDeletionShowsItsMessage) {
  // Stored before the 503 answer is set up, since saving uses the same PUT that is about to fail.
  runTask(folders(*a).saveFolder(folder("w", "Работа")));
  ws->controller().open(FolderEditPage{QStringLiteral("w"), std::nullopt}, true);
  ASSERT_TRUE(page<FolderEditView>());
  // Deleting a folder writes the shortened list back with a PUT, so this is the request to refuse.
  server.answerOn("PUT", QStringLiteral("/api/me/blobs/chats"), 503,
                  Json{{"code", "unavailable"}, {"message", "Сервер занят"}});
  click(QStringLiteral("folder.delete"));
  click(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return !bars().isEmpty(); }));
  EXPECT_TRUE(bars().contains(QStringLiteral("Сервер занят"))) << bars().join(QLatin1Char('|')).toStdString();
  server.clearAnswers();
  EXPECT_TRUE(folders(*a).folder(QStringLiteral("w")).has_value());
  EXPECT_EQ(ws->controller().top(), std::optional<HomePage>(FolderEditPage{QStringLiteral("w"), std::nullopt}));
  // Asks the server as well, since the folder surviving in `a` alone would not show that the
  // stored list is unchanged.
  EXPECT_EQ(stored(), QStringList{QStringLiteral("w")});
}

}  // namespace
