// The group screens in Alice's window on the test server, with Bob and Carol on their own
// sessions seeing what she does.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QLineEdit>
#include <QTest>

#include "providers/fmt.h"
#include "groups/group_info_view.h"
#include "profile/group_link.h"
#include "profile/group_pictures.h"
#include "profile/picture_pages.h"
#include "groups/group_studio.h"
#include "groups/group_widgets.h"
#include "groups/new_group_view.h"
#include "widgets/folder_parts.h"
#include "profile/mini_profile.h"
#include "home/chat_list_pane.h"
#include "home/chat_rows.h"
#include "home_fixture.h"
#include "png_bytes.h"
#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/menus.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

// The user name is derived from the id. With `identity` false the field stays unset, which stands
// for a person who has not set up keys.
UserPublic person(qint64 id, const char* name, bool identity = true) {
  UserPublic u;
  u.id = id;
  u.username = QStringLiteral("u") + QString::number(id);
  u.displayName = QString::fromUtf8(name);
  if (identity) u.identity = QStringLiteral("aWRlbnRpdHk=");
  return u;
}

// A direct chat may have no peer at all; std::nullopt builds that case.
ChatDto direct(qint64 id, std::optional<UserPublic> peer) {
  ChatDto c;
  c.id = id;
  c.kind = QStringLiteral("direct");
  c.peer = std::move(peer);
  return c;
}

// Peers of direct chats with an identity, without the excepted ones, by lower-cased name.
TEST(GroupContacts, PeersOfDirectChatsWithIdentityInNameOrder) {
  // The chats are fed straight into the client's model, so the list of contacts is checked without
  // a server.
  test::Profile profile;
  test::ChatClient c(profile);
  ChatDto group;
  group.id = 10;
  group.kind = QStringLiteral("group");
  group.title = QStringLiteral("Команда");
  for (const ChatDto& chat : {direct(1, person(101, "борис")), direct(2, person(102, "Анна")),
                              direct(3, person(103, "alex")), direct(4, person(104, "Без ключа", false)),
                              direct(5, std::nullopt), group, direct(6, person(106, "Zoe"))}) {
    c.chats->onChat(chat);
  }
  // Names are compared in lower case: "alex" comes before "Zoe", which plain code order would turn
  // round, and the Cyrillic names follow the Latin ones. Chat 4 has a peer without identity, chat
  // 5 has no peer and chat 10 is a group, so none of them is offered.
  struct Case {
    const char* what;
    QSet<qint64> except;
    QList<qint64> ids;
  } cases[] = {
      {"everyone", {}, {103, 106, 102, 101}},
      {"members left out", {101, 106}, {103, 102}},
      {"nobody left", {101, 102, 103, 106}, {}},
  };
  for (const auto& k : cases) {
    QList<qint64> ids;
    for (const UserPublic& u : groupContacts(*c.chats, k.except)) ids << u.id;
    EXPECT_EQ(ids, k.ids) << k.what;
  }
}

// The name comes from the text passed in, else from the chat's title, else it is the word
// "Группа". The palette id is the chat's id plus 1000000, so chat 7 gives 1000007 and does not
// share the number of user 7.
TEST(GroupChatAvatar, TitleNameOrGroup) {
  ChatDto chat;
  chat.id = 7;
  chat.kind = QStringLiteral("group");
  EXPECT_EQ(groupChatAvatarSpec(chat).name, QStringLiteral("Группа"));
  EXPECT_EQ(groupChatAvatarSpec(chat).paletteId(), 1000007);
  chat.title = QStringLiteral("Поход");
  EXPECT_EQ(groupChatAvatarSpec(chat).name, QStringLiteral("Поход"));
  EXPECT_EQ(groupChatAvatarSpec(chat, QStringLiteral("Другое")).name, QStringLiteral("Другое"));
}

// Adds Carol, and Dave on request, to the home fixture and gives each client its groups model. The
// helpers work on two levels: some act through the clients' models to prepare a group, others
// click in Alice's window. A test usually prepares with the first, acts with the second, and then
// reads the other clients to see that the change went through the server.
class Groups : public test::HomeFixture {
 protected:
  void moreDevices() override {
    c = signUp(pc, QStringLiteral("carol"));
    // Dave is signed up only where a test needs a fourth person; `d` stays null otherwise.
    if (withDave) d = signUp(pd, QStringLiteral("dave"));
  }
  // Absent clients are left out, so callers can go through the list without null checks.
  std::vector<test::ChatClient*> devices() const override {
    auto out = HomeFixture::devices();
    for (test::ChatClient* x : {c.get(), d.get()})
      if (x) out.push_back(x);
    return out;
  }
  void SetUp() override {
    HomeFixture::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it is checked here
    // before the clients are used.
    if (HasFatalFailure()) return;
    for (test::ChatClient* x : devices()) x->withGroups();
  }
  // Tests replace these two program-wide hooks with lambdas that hold their own locals by
  // reference. The originals go back here so that no later test calls into a finished one.
  void TearDown() override {
    HomeFixture::TearDown();
    GroupStudio::chooseColor() = chooser;
    groupPictureFile() = fileChooser;
  }
  // The cast is unchecked and the pointer is dereferenced, so the client must have its groups
  // model at this point.
  static GroupsModel& groups(test::ChatClient& x) { return *static_cast<GroupsModel*>(x.client->groups()); }
  // A group made by `owner` with the others, known to everyone in it.
  qint64 group(test::ChatClient& owner, std::vector<test::ChatClient*> others, const QString& title) {
    std::vector<UserPublic> users;
    // The people are looked up through the owner's own client, because the owner is the one who
    // creates the group.
    for (test::ChatClient* x : others) users.push_back(*runTask(owner.client->users().get(x->id())));
    const qint64 id = runTask(groups(owner).create(title, users));
    // The owner joins the list only after create() has been given the others, so that the wait
    // below covers everyone in the group.
    others.push_back(&owner);
    for (test::ChatClient* x : others) EXPECT_TRUE(waitUntil([&] { return x->chats->byId(id).has_value(); }));
    return id;
  }
  // Picks the recorded requests with this method and exactly this path, in the recorded order, so
  // last() is the newest of them.
  QList<testserver::Request> sent(const QByteArray& method, const QString& path) const {
    QList<testserver::Request> out;
    for (const auto& r : server.requests())
      if (r.method == method && r.path() == path) out << r;
    return out;
  }
  // Chooses an entry of the open popup menu.
  void choose(const QString& label) {
    PopupMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = window.findChild<PopupMenu*>()) != nullptr && menu->isVisible(); }));
    // The entries are areas of one widget, so the click goes to the middle of the area that
    // belongs to the label. An invalid area means that the menu has no such entry.
    const QRect r = menu->rows()->rowRect(label);
    ASSERT_TRUE(r.isValid()) << label.toStdString();
    QTest::mouseClick(menu->rows(), Qt::LeftButton, {}, r.center());
  }
  // The dialogs use the same two button names, so one helper answers them all.
  void answer(bool yes) { click(yes ? QStringLiteral("dialog.yes") : QStringLiteral("dialog.no")); }
  void noDialog() {
    // findChild() also finds hidden widgets, so this waits until the dialog is really gone and the
    // next lookup by name cannot hit the old one.
    ASSERT_TRUE(waitUntil([&] { return window.findChild<QLabel*>(QStringLiteral("dialog.title")) == nullptr; }));
  }
  // Null means either no such row or a row without a menu, so a test that expects no menu also has
  // to know that the row exists.
  QAbstractButton* menuButton(GroupInfoView* view, qint64 userId) {
    GroupPersonRow* row = view->memberRow(userId);
    return row ? row->findChild<QAbstractButton*>(QStringLiteral("groupInfo.menu")) : nullptr;
  }

  // Alice's direct chat with another user, known to both.
  qint64 chatWith(test::ChatClient& other) {
    // The people offered for a group are the peers of direct chats, so tests call this first for
    // everyone they want to pick. It waits for both sides, since the other client hears of the
    // chat from the server.
    auto user = runTask(a->client->users().get(other.id()));
    EXPECT_TRUE(user);
    const qint64 id = runTask(a->chats->openDirect(*user));
    EXPECT_TRUE(waitUntil([&] { return a->chats->byId(id).has_value() && other.chats->byId(id).has_value(); }));
    return id;
  }
  // Several pages can hold a title label at the same time; the visible one belongs to the page on
  // top.
  QString pageTitle() const {
    for (auto* l : ws->findChildren<QLabel*>(QStringLiteral("page.title")))
      if (l->isVisible()) return l->text();
    return {};
  }
  // Every letter is sent as an event that carries its own text, so Cyrillic needs no key code. The
  // text is added to what the field already holds.
  static void type(QLineEdit* edit, const QString& text) {
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
  void shots(const QString& name) { HomeFixture::shots(QStringLiteral("groups"), name); }

  // Both hooks are copied while the fixture is being built, before a test body can replace them.
  const std::function<QCoro::Task<std::optional<QColor>>(QWidget*, QColor)> chooser = GroupStudio::chooseColor();
  const std::function<QString(QWidget*, const QString&)> fileChooser = groupPictureFile();
  // Read by moreDevices() during the set-up, so it has to be set in a constructor; in a test body
  // it would be too late.
  bool withDave = false;
  // Declared before the clients made on them: members are destroyed in reverse order, so the
  // clients go before their profiles.
  test::Profile pc, pd;
  std::unique_ptr<test::ChatClient> c, d;
};

// Alice picks Carol and Bob, names the group, and both of them get it with her; the chat opens
// as the only page.
TEST_F(Groups, NewGroupIsCreatedAndTheOthersSeeIt) {
  chatWith(*b);
  chatWith(*c);
  // A chat is opened beforehand so the end of the test can show that creating the group leaves
  // neither it nor the form among the pages.
  ws->controller().open(ChatPage{a->chats->chats().front().id}, true);
  ws->controller().open(NewGroupPage{}, true);
  auto* view = page<NewGroupView>();
  ASSERT_TRUE(view);
  EXPECT_EQ(pageTitle(), QStringLiteral("Участники"));
  ASSERT_TRUE(waitUntil([&] { return view->picker() && view->picker()->candidates().size() == 2; }));
  EXPECT_EQ(view->picker()->candidates()[0].id, b->id());
  EXPECT_EQ(view->picker()->candidates()[1].id, c->id());
  EXPECT_EQ(view->picker()->row(b->id())->subtitle(), QStringLiteral("@bob"));
  EXPECT_FALSE(view->fab()->isVisible());

  // Ticking shows the forward button; unticking the only one hides it again.
  QTest::mouseClick(view->picker()->row(b->id()), Qt::LeftButton);
  EXPECT_TRUE(view->picker()->row(b->id())->isChecked());
  EXPECT_TRUE(view->fab()->isVisible());
  EXPECT_EQ(view->fab()->toolTip(), QStringLiteral("Дальше"));
  QTest::mouseClick(view->picker()->row(b->id()), Qt::LeftButton);
  EXPECT_FALSE(view->picker()->row(b->id())->isChecked());
  EXPECT_FALSE(view->fab()->isVisible());
  // Carol first, then Bob: the group still lists them in name order.
  QTest::mouseClick(view->picker()->row(c->id()), Qt::LeftButton);
  QTest::mouseClick(view->picker()->row(b->id()), Qt::LeftButton);
  // The selection keeps the order of ticking. The shown names and the ids in the request are put
  // in name order, which is why Carol is ticked first here.
  EXPECT_EQ(view->selection(), (QList<qint64>{c->id(), b->id()}));
  shots(QStringLiteral("new_members"));

  QTest::mouseClick(view->fab(), Qt::LeftButton);
  EXPECT_TRUE(view->naming());
  EXPECT_EQ(pageTitle(), QStringLiteral("Новая группа"));
  EXPECT_TRUE(view->titleField()->edit()->hasFocus());
  // Three members: the two chosen and Alice herself.
  EXPECT_EQ(view->countLabel()->text(), Fmt::members(3));
  EXPECT_EQ(view->chosenNames(), (QStringList{QStringLiteral("bob display"), QStringLiteral("carol display")}));
  EXPECT_FALSE(view->fab()->isVisible());
  EXPECT_EQ(view->preview()->spec().name, QStringLiteral("?"));

  // Spaces only: "?" in the preview, no button, Enter sends nothing.
  type(view->titleField()->edit(), QStringLiteral("   "));
  EXPECT_EQ(view->preview()->spec().name, QStringLiteral("?"));
  EXPECT_FALSE(view->fab()->isVisible());
  // The number of chats is noted so that a group created in spite of the blank title would be
  // noticed.
  const qsizetype before = a->chats->chats().size();
  QTest::keyClick(view->titleField()->edit(), Qt::Key_Return);
  // Nothing is expected to happen, so the loop runs for a moment to let a creation that started by
  // mistake show itself.
  spin(50);
  EXPECT_FALSE(view->busyText());
  EXPECT_EQ(a->chats->chats().size(), before);

  // The three spaces typed before are still there, so the field now holds "   Поход  ". The
  // preview trims it, while the field keeps the raw text, as the return from the first step shows
  // below.
  type(view->titleField()->edit(), QStringLiteral("Поход  "));
  EXPECT_EQ(view->preview()->spec().name, QStringLiteral("Поход"));
  EXPECT_TRUE(view->fab()->isVisible());
  EXPECT_EQ(view->fab()->toolTip(), QStringLiteral("Создать группу"));
  shots(QStringLiteral("new_naming"));

  // Back keeps the people and the title.
  click(QStringLiteral("page.back"));
  EXPECT_FALSE(view->naming());
  EXPECT_EQ(pageTitle(), QStringLiteral("Участники"));
  EXPECT_TRUE(view->picker()->row(c->id())->isChecked());
  QTest::mouseClick(view->fab(), Qt::LeftButton);
  EXPECT_EQ(view->titleField()->text(), QStringLiteral("   Поход  "));

  // Creating shows the busy text while the server holds the request.
  server.setStalled(true);
  QTest::keyClick(view->titleField()->edit(), Qt::Key_Return);
  // The request has reached the server and gets no answer yet, so the busy state can be checked
  // without racing the reply.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; }));
  EXPECT_EQ(view->busyText(), QStringLiteral("Создаю группу…"));
  EXPECT_FALSE(view->fab()->isVisible());
  // Going back is blocked while the creation runs.
  EXPECT_FALSE(button(QStringLiteral("page.back"))->isEnabled());
  shots(QStringLiteral("new_busy"));
  server.setStalled(false);

  ASSERT_TRUE(waitUntil([&] {
    const auto top = ws->controller().top();
    return top && std::holds_alternative<ChatPage>(*top);
  }));
  // One page is left: the form and the chat opened at the start are both gone.
  ASSERT_EQ(ws->controller().pages().size(), 1);
  const qint64 group = std::get<ChatPage>(*ws->controller().top()).chatId;
  const auto mine = a->chats->byId(group);
  ASSERT_TRUE(mine);
  // The group is created under the trimmed title, though the field held spaces on both sides.
  EXPECT_EQ(mine->title, QStringLiteral("Поход"));
  // Goes through all recorded requests and checks each creation. The ids stand in name order, Bob
  // before Carol, and Alice is not among them because she is the one creating.
  for (const auto& r : server.requests()) {
    if (r.method != "POST" || r.path() != QStringLiteral("/api/groups")) continue;
    EXPECT_EQ(r.json()->at("memberIds"), (Json{b->id(), c->id()}));
  }
  for (test::ChatClient* other : {b.get(), c.get()}) {
    ASSERT_TRUE(waitUntil([&] { return other->chats->byId(group).has_value(); }));
    EXPECT_EQ(other->chats->byId(group)->title, QStringLiteral("Поход"));
  }
}

// No one to invite: the picker's own text and no button.
TEST_F(Groups, NewGroupWithoutContacts) {
  // A peer who never set up keys is not offered either.
  a->chats->onChat(direct(424242, person(424243, "Без ключа", false)));
  // The only chat in Alice's model has a peer without identity, so the picker is there but has
  // nobody to show.
  ws->controller().open(NewGroupPage{}, true);
  auto* view = page<NewGroupView>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->picker());
  ASSERT_TRUE(view->picker()->emptyLabel());
  EXPECT_EQ(view->picker()->emptyLabel()->text(),
            QStringLiteral("Пока некого позвать: в группу можно добавить тех, с кем у вас уже есть переписка."));
  EXPECT_FALSE(view->fab()->isVisible());
  shots(QStringLiteral("new_empty"));
  click(QStringLiteral("page.back"));
  // The form was the only page, so going back leaves the home without one.
  EXPECT_FALSE(ws->controller().top().has_value());
}

// A refused creation keeps the people, the title and the step, and says why.
TEST_F(Groups, NewGroupFailureKeepsTheDraft) {
  chatWith(*b);
  ws->controller().open(NewGroupPage{}, true);
  auto* view = page<NewGroupView>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return view->picker() && view->picker()->row(b->id()); }));
  QTest::mouseClick(view->picker()->row(b->id()), Qt::LeftButton);
  QTest::mouseClick(view->fab(), Qt::LeftButton);
  // The field stops at 64 characters.
  QTest::keyClicks(view->titleField()->edit(), QString(70, QLatin1Char('x')));
  // Of the 70 typed characters the last 6 are dropped.
  EXPECT_EQ(view->titleField()->text().size(), 64);
  // A refusal that carries a message is shown in the server's words. An answer with status 200
  // that is no chat has none to show, so the client's own sentence is used.
  struct Case {
    int status;
    Json body;
    const char* bar;
  } cases[] = {
      {403, Json{{"code", "forbidden"}, {"message", "Слишком много групп"}}, "Слишком много групп"},
      {200, Json("not a chat"), "Сервер прислал непонятный ответ"},
  };
  for (const auto& k : cases) {
    // The answer is good for one request, so each round meets only its own.
    server.answerOn("POST", QStringLiteral("/api/groups"), k.status, k.body, 1);
    QTest::mouseClick(view->fab(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !bars().isEmpty(); }));
    EXPECT_EQ(bars(), QStringList{QString::fromUtf8(k.bar)});
    EXPECT_FALSE(view->busyText());
    EXPECT_TRUE(view->naming());
    EXPECT_EQ(view->selection(), QList<qint64>{b->id()});
    // The button has to be back, because the next round presses it again on the same draft.
    EXPECT_TRUE(view->fab()->isVisible());
    clearBars();
  }
  EXPECT_EQ(ws->controller().top(), std::optional<HomePage>(NewGroupPage{}));

  // Any other failure is named after the prefix: here the session has no groups model.
  a->client->setGroups(nullptr);
  // The form is left and opened anew, so the view and its picker are looked up again; the draft of
  // the first form is not used here.
  ws->controller().home();
  ws->controller().open(NewGroupPage{}, true);
  view = page<NewGroupView>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return view->picker() && view->picker()->row(b->id()); }));
  QTest::mouseClick(view->picker()->row(b->id()), Qt::LeftButton);
  QTest::mouseClick(view->fab(), Qt::LeftButton);
  type(view->titleField()->edit(), QStringLiteral("Группа"));
  QTest::mouseClick(view->fab(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !bars().isEmpty(); }));
  // The part before the colon says what failed, the part after it why.
  EXPECT_EQ(bars(), QStringList{QStringLiteral("Не получилось создать группу: Нет соединения с сервером")});
}

// The hour adds 3600000 ms to the given time and the day 86400000. "forever" is a fixed end that
// does not depend on the time passed in, and "voice" gives 0, which ends a silence.
TEST(GroupInfoSilence, EndsOfTheMenuChoices) {
  const qint64 now = 1700000000000;
  EXPECT_EQ(GroupInfoView::silenceUntil(QStringLiteral("hour"), now), now + 3600000);
  EXPECT_EQ(GroupInfoView::silenceUntil(QStringLiteral("day"), now), now + 86400000);
  EXPECT_EQ(GroupInfoView::silenceUntil(QStringLiteral("forever"), now), 253402300799000LL);
  EXPECT_EQ(GroupInfoView::silenceUntil(QStringLiteral("voice"), now), 0);
}

class GroupsWithDave : public Groups {
 protected:
  // Set in the constructor because GoogleTest calls SetUp(), where the clients are signed up,
  // after it.
  GroupsWithDave() { withDave = true; }
};

// The owner's page: roles, silence, renaming, notifications, adding in name order, removing,
// banning and lifting the ban; the others see each change.
TEST_F(GroupsWithDave, OwnerManagesTheGroupAndTheOthersSeeIt) {
  chatWith(*b);
  chatWith(*c);
  chatWith(*d);
  // Only Bob is in at the start, so that Carol and Dave are left to be added through the dialog.
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Поход"));
  ws->controller().open(ChatPage{id}, true);
  ws->controller().open(GroupInfoPage{id});
  auto* view = page<GroupInfoView>();
  ASSERT_TRUE(view);
  // Each step starts once the one before has finished.
  auto idle = [&] { return waitUntil([&] { return !view->busy(); }); };
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(b->id()) != nullptr; }));
  EXPECT_EQ(pageTitle(), QStringLiteral("Группа"));
  EXPECT_EQ(view->banner()->data().title, QStringLiteral("Поход"));
  // Only the beginning is compared, because more text may follow the member count.
  EXPECT_TRUE(view->banner()->data().subtitle.startsWith(Fmt::members(2))) << view->banner()->data().subtitle.toStdString();
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("groupInfo.membersTitle"))->text(), QStringLiteral("Участники (2)"));
  EXPECT_EQ(view->memberRow(a->id())->text(), QStringLiteral("alice display (вы)"));
  EXPECT_EQ(view->memberRow(a->id())->subtitle(), QStringLiteral("@alice"));
  // Alice has no menu on her own row; the row itself was found just above, so null here really
  // means no menu.
  EXPECT_EQ(menuButton(view, a->id()), nullptr);
  // menuFor() lists the actions by key in menu order. As owner Alice gets all six for a plain
  // member.
  EXPECT_EQ(view->menuFor(b->id()), (QStringList{QStringLiteral("admin"), QStringLiteral("hour"), QStringLiteral("day"),
                                                 QStringLiteral("forever"), QStringLiteral("remove"), QStringLiteral("ban")}));
  EXPECT_TRUE(button(QStringLiteral("groupInfo.studio"))->isVisible());
  EXPECT_TRUE(button(QStringLiteral("groupInfo.rename"))->isVisible());
  shots(QStringLiteral("info_owner"));

  // Adding: the dialog offers Carol and Dave; ticking Dave first still adds them in name order.
  click(QStringLiteral("groupInfo.add"));
  ContactPicker* picker = nullptr;
  // The pointer is set inside the condition, so after the wait `picker` is the visible one.
  ASSERT_TRUE(waitUntil([&] { return (picker = window.findChild<ContactPicker*>()) != nullptr && picker->isVisible(); }));
  ASSERT_EQ(picker->candidates().size(), 2u);
  // With nobody ticked there is nothing to confirm.
  EXPECT_FALSE(button(QStringLiteral("dialog.yes"))->isEnabled());
  QTest::mouseClick(picker->row(d->id()), Qt::LeftButton);
  QTest::mouseClick(picker->row(c->id()), Qt::LeftButton);
  EXPECT_TRUE(picker->row(c->id())->isChecked());
  EXPECT_TRUE(button(QStringLiteral("dialog.yes"))->isEnabled());
  shots(QStringLiteral("info_add"));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(c->id()) && view->memberRow(d->id()); }));
  const auto adds = sent("POST", QStringLiteral("/api/groups/%1/members").arg(id));
  // Both people go in one request, not one request for each.
  ASSERT_EQ(adds.size(), 1);
  EXPECT_EQ(adds[0].json()->at("userIds"), (Json{c->id(), d->id()}));
  ASSERT_TRUE(waitUntil([&] { return c->chats->byId(id).has_value() && d->chats->byId(id).has_value(); }));

  // Everyone with a direct chat is in now: the empty text, and nothing to confirm.
  ASSERT_TRUE(waitUntil([&] { return !view->busy() && window.findChild<ContactPicker*>() == nullptr; }));
  click(QStringLiteral("groupInfo.add"));
  ASSERT_TRUE(waitUntil([&] { return (picker = window.findChild<ContactPicker*>()) != nullptr && picker->isVisible(); }));
  ASSERT_TRUE(picker->emptyLabel());
  // The dialog has its own wording for an empty list, different from the one on the new group
  // page.
  EXPECT_EQ(picker->emptyLabel()->text(), QStringLiteral("Некого добавить: все, с кем у вас есть переписка, уже в группе."));
  EXPECT_FALSE(button(QStringLiteral("dialog.yes"))->isEnabled());
  answer(false);
  noDialog();

  // Bob becomes an admin; his own chat says so.
  ASSERT_TRUE(idle());
  QTest::mouseClick(menuButton(view, b->id()), Qt::LeftButton);
  shots(QStringLiteral("info_menu"));
  choose(QStringLiteral("Сделать админом"));
  // The role is read from Bob's client, so this passes only when the change has gone through the
  // server and back.
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(id)->myRole == QStringLiteral("admin"); }));
  // Once he is an admin, the first entry offers the way back to "member". value(0) gives an empty
  // string for an empty list, so polling during a reload does no harm.
  ASSERT_TRUE(waitUntil([&] { return view->menuFor(b->id()).value(0) == QStringLiteral("member"); }));

  // Carol is silenced for good, then gets her voice back.
  ASSERT_TRUE(idle());
  QTest::mouseClick(menuButton(view, c->id()), Qt::LeftButton);
  choose(QStringLiteral("Заглушить навсегда"));
  const QString silence = QStringLiteral("/api/groups/%1/members/%2/silence").arg(id).arg(c->id());
  // The row's second line changes from the user name to the notice that she cannot write.
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(c->id())->subtitle() == QStringLiteral("не может писать"); }));
  EXPECT_EQ(sent("POST", silence).last().json()->at("until"), 253402300799000LL);
  // For a silenced member the three lengths of silence give way to the one entry that ends it.
  EXPECT_EQ(view->menuFor(c->id()), (QStringList{QStringLiteral("admin"), QStringLiteral("voice"), QStringLiteral("remove"),
                                                 QStringLiteral("ban")}));
  // Carol's own client has to learn that she may not post.
  ASSERT_TRUE(waitUntil([&] { return !c->chats->byId(id)->canPost(); }));
  ASSERT_TRUE(idle());
  QTest::mouseClick(menuButton(view, c->id()), Qt::LeftButton);
  choose(QStringLiteral("Вернуть голос"));
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(c->id())->subtitle() != QStringLiteral("не может писать"); }));
  // Giving the voice back uses the same path as the silence, with 0 as its end.
  EXPECT_EQ(sent("POST", silence).last().json()->at("until"), 0);

  // Renaming: the same title with spaces sends nothing, spaces alone are refused, a new one
  // reaches Bob.
  const QString patch = QStringLiteral("/api/groups/%1").arg(id);
  // Opens the dialog, replaces the text and confirms. It expects to find the title "Поход", so the
  // rename that succeeds has to be the last of the three calls.
  auto rename = [&](const QString& text) {
    ASSERT_TRUE(idle());
    click(QStringLiteral("groupInfo.rename"));
    QLineEdit* edit = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      auto* box = window.findChild<QWidget*>(QStringLiteral("groupInfo.renameDialog"));
      // The field is looked up inside the rename dialog, because the window may hold other line
      // edits.
      return box && (edit = box->findChild<QLineEdit*>()) != nullptr && edit->isVisible();
    }));
    EXPECT_EQ(edit->text(), QStringLiteral("Поход"));
    edit->setText(text);
    answer(true);
    noDialog();
  };
  // Trimmed, this is the title the group already has, so no request may go out.
  rename(QStringLiteral("  Поход  "));
  spin(50);
  EXPECT_TRUE(sent("PATCH", patch).isEmpty());
  rename(QStringLiteral("   "));
  // The refusal comes from the client itself: the bar appears although no request was sent.
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Название не может быть пустым")); }));
  EXPECT_TRUE(sent("PATCH", patch).isEmpty());
  EXPECT_EQ(view->banner()->data().title, QStringLiteral("Поход"));
  clearBars();
  rename(QStringLiteral("Лагерь"));
  // Bob's chat is checked before Alice's own banner, since both have to follow the server.
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(id)->title == QStringLiteral("Лагерь"); }));
  ASSERT_TRUE(waitUntil([&] { return view->banner()->data().title == QStringLiteral("Лагерь"); }));

  // Notifications off, then on again.
  const QString mute = QStringLiteral("/api/chats/%1/mute").arg(id);
  ASSERT_TRUE(idle());
  click(QStringLiteral("groupInfo.notifications"));
  // The mute is judged at the current clock's time. The wait also covers the end of the action,
  // because the switch is disabled while the page is busy.
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(id)->isMuted(Clock::current().nowMs()) && !view->busy(); }));
  // The switch stands for notifications being on, so it is the opposite of muted.
  EXPECT_FALSE(button(QStringLiteral("groupInfo.notifications"))->isChecked());
  ASSERT_TRUE(idle());
  click(QStringLiteral("groupInfo.notifications"));
  ASSERT_TRUE(waitUntil([&] { return !a->chats->byId(id)->isMuted(Clock::current().nowMs()) && !view->busy(); }));
  EXPECT_TRUE(button(QStringLiteral("groupInfo.notifications"))->isChecked());
  ASSERT_EQ(sent("POST", mute).size(), 2);
  // Switching off sends -1 as the end of the mute, switching on again sends 0.
  EXPECT_EQ(sent("POST", mute)[0].json()->at("until"), -1);
  EXPECT_EQ(sent("POST", mute)[1].json()->at("until"), 0);

  // Removing Dave asks first; a "no" keeps him.
  ASSERT_TRUE(idle());
  QTest::mouseClick(menuButton(view, d->id()), Qt::LeftButton);
  choose(QStringLiteral("Удалить из группы"));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QLabel*>(QStringLiteral("dialog.text")) != nullptr; }));
  // The text names the person who would be removed, so the question belongs to the right row.
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("dialog.text"))->text(),
            QStringLiteral("dave display больше не увидит новых сообщений группы."));
  answer(false);
  noDialog();
  EXPECT_TRUE(view->memberRow(d->id()));
  ASSERT_TRUE(idle());
  QTest::mouseClick(menuButton(view, d->id()), Qt::LeftButton);
  choose(QStringLiteral("Удалить из группы"));
  answer(true);
  // First the row goes from Alice's page, then the whole chat from Dave's client.
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(d->id()) == nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return !d->chats->byId(id).has_value(); }));

  // Banning Carol lists her under the bans until the ban is lifted.
  ASSERT_TRUE(idle());
  QTest::mouseClick(menuButton(view, c->id()), Qt::LeftButton);
  choose(QStringLiteral("Заблокировать"));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return view->banRow(c->id()) != nullptr; }));
  // A banned member is moved, not copied: the row under the bans replaces the one among the
  // members.
  EXPECT_EQ(view->memberRow(c->id()), nullptr);
  EXPECT_TRUE(window.findChild<QLabel*>(QStringLiteral("groupInfo.bansTitle"))->isVisible());
  shots(QStringLiteral("info_bans"));

  // While an action runs every control of the page waits.
  ASSERT_TRUE(idle());
  // The unban request is held by the server, so the page stays busy while its controls are
  // checked.
  server.setStalled(true);
  QTest::mouseClick(view->banRow(c->id())->findChild<QAbstractButton*>(QStringLiteral("groupInfo.unban")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; }));
  EXPECT_TRUE(view->busy());
  EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("groupInfo.progress"))->isVisible());
  for (const char* name : {"groupInfo.leave", "groupInfo.add", "groupInfo.rename", "groupInfo.notifications", "groupInfo.unban"})
    EXPECT_FALSE(window.findChild<QAbstractButton*>(QString::fromLatin1(name))->isEnabled()) << name;
  // The studio button stays usable; pressing it only opens another page and starts no action on
  // the group.
  EXPECT_TRUE(window.findChild<QAbstractButton*>(QStringLiteral("groupInfo.studio"))->isEnabled());
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return view->banRow(c->id()) == nullptr && !view->busy(); }));
  // The heading is hidden together with the last ban.
  EXPECT_FALSE(window.findChild<QLabel*>(QStringLiteral("groupInfo.bansTitle"))->isVisible());

  // The studio entry pushes the studio page over the information.
  click(QStringLiteral("groupInfo.studio"));
  EXPECT_EQ(ws->controller().top(), std::optional<HomePage>(GroupStudioPage{id}));
  ws->controller().pop();
  // Popping the studio brings the information page back, and the view is looked up again for the
  // steps that follow.
  view = page<GroupInfoView>();
  ASSERT_TRUE(view);

  // Leaving asks, then the home shows the chat list and Bob sees Alice gone.
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(b->id()) != nullptr; }));
  ASSERT_TRUE(idle());
  click(QStringLiteral("groupInfo.leave"));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QLabel*>(QStringLiteral("dialog.text")) != nullptr; }));
  // The question quotes the new title, so the rename has reached this dialog too.
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("dialog.text"))->text(),
            QStringLiteral("Вы выйдете из «Лагерь». Вернуть вас сможет админ группы."));
  answer(true);
  ASSERT_TRUE(waitUntil([&] { return !ws->controller().top().has_value(); }));
  // Bob alone is left: Dave was removed, Carol banned, and Alice has just gone.
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(id) && b->chats->byId(id)->memberIds.size() == 1; }));
}

// A plain member sees the people but none of the owner's controls; an admin moderates members
// but not the owner or other admins.
TEST_F(Groups, MembersAndAdminsSeeWhatTheyMayDo) {
  // Bob owns this group, so the window shows it through Alice's eyes, first as a plain member and
  // later as an admin.
  const qint64 id = group(*b, {a.get(), c.get()}, QStringLiteral("Клуб"));
  ws->controller().open(GroupInfoPage{id}, true);
  auto* view = page<GroupInfoView>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(c->id()) != nullptr; }));
  for (const char* name : {"groupInfo.studio", "groupInfo.rename", "groupInfo.add"})
    EXPECT_FALSE(window.findChild<QAbstractButton*>(QString::fromLatin1(name))->isVisible()) << name;
  // For a plain member no row has a menu, neither her own nor the others'.
  for (test::ChatClient* x : {a.get(), b.get(), c.get()}) EXPECT_EQ(menuButton(view, x->id()), nullptr);
  EXPECT_EQ(view->memberRow(b->id())->findChild<QLabel*>(QStringLiteral("group.role"))->text(), QStringLiteral("создатель"));
  shots(QStringLiteral("info_member"));

  // A tap on another member opens their card; the own row opens nothing.
  QTest::mouseClick(view->memberRow(a->id()), Qt::LeftButton);
  // The card should not open for her own row, so the loop runs for a moment to let a wrong one
  // appear.
  pelk::testing::spin(100);
  EXPECT_EQ(window.findChild<MiniProfileOverlay*>(), nullptr);
  QTest::mouseClick(view->memberRow(c->id()), Qt::LeftButton);
  MiniProfileOverlay* overlay = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (overlay = window.findChild<MiniProfileOverlay*>()) != nullptr; }));
  EXPECT_EQ(overlay->card()->findChild<QLabel*>(QStringLiteral("mini.username"))->text(),
            QStringLiteral("@") + runTask(a->client->users().get(c->id()))->username);
  shots(QStringLiteral("info_member_card"));
  // The point lies in the corner of the overlay, outside the card, and a click there closes it.
  QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(2, 2));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<MiniProfileOverlay*>() == nullptr; }));

  // The owner makes both of them admins, so that Alice meets the owner, another admin and, after
  // the step back below, a plain member.
  runTask(groups(*b).setRole(id, a->id(), QStringLiteral("admin")));
  runTask(groups(*b).setRole(id, c->id(), QStringLiteral("admin")));
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(id)->myRole == QStringLiteral("admin"); }));
  // Alice's model loads the group afresh, so that the page works with the new roles.
  runTask(groups(*a).load(id));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QAbstractButton*>(QStringLiteral("groupInfo.add"))->isVisible(); }));
  EXPECT_TRUE(view->menuFor(c->id()).isEmpty());  // another admin
  EXPECT_TRUE(view->menuFor(b->id()).isEmpty());  // the owner
  runTask(groups(*b).setRole(id, c->id(), QStringLiteral("member")));
  // The group is loaded again at every try, until the answer shows Carol as a plain member and the
  // menu is no longer empty.
  ASSERT_TRUE(waitUntil([&] { runTask(groups(*a).load(id)); return !view->menuFor(c->id()).isEmpty(); }));
  // An admin may silence, remove and ban a plain member. The key "admin" is missing: compared with
  // the owner's menu, she cannot appoint others.
  EXPECT_EQ(view->menuFor(c->id()), (QStringList{QStringLiteral("hour"), QStringLiteral("day"), QStringLiteral("forever"),
                                                 QStringLiteral("remove"), QStringLiteral("ban")}));
}

// A group that is gone shows only that.
TEST_F(Groups, UnknownGroupIsGone) {
  // No group has this id, so the page shows its notice at once, without waiting for anything.
  ws->controller().open(GroupInfoPage{987654}, true);
  auto* view = page<GroupInfoView>();
  ASSERT_TRUE(view);
  EXPECT_TRUE(window.findChild<QLabel*>(QStringLiteral("groupInfo.gone"))->isVisible());
  shots(QStringLiteral("info_gone"));
}

TEST(GroupLink, ParsesOnlyInviteLinks) {
  const QString code = QStringLiteral("0123456789abcdef0123456789abcdef");
  // A link is accepted with http or https, a host and the path /g/ followed by exactly 32
  // hexadecimal digits; 31 or 33 are refused. Surrounding spaces, a trailing slash, a doubled
  // slash, a query and a fragment do not matter. The code comes out in lower case and the host
  // keeps its port, because the port tells servers apart.
  struct Case {
    const char* text;
    std::optional<ParsedGroupLink> parsed;
  } cases[] = {
      {"https://pelk.example/g/0123456789abcdef0123456789abcdef", ParsedGroupLink{"pelk.example", code}},
      {"  http://127.0.0.1:8080/g/0123456789ABCDEF0123456789ABCDEF  ", ParsedGroupLink{"127.0.0.1:8080", code}},
      {"https://pelk.example/g/0123456789abcdef0123456789abcdef/", ParsedGroupLink{"pelk.example", code}},
      {"https://pelk.example//g/0123456789abcdef0123456789abcdef?x=1#y", ParsedGroupLink{"pelk.example", code}},
      {"https://pelk.example/g/0123456789abcdef0123456789abcde", std::nullopt},    // 31
      {"https://pelk.example/g/0123456789abcdef0123456789abcdef0", std::nullopt},  // 33
      {"https://pelk.example/g/0123456789abcdef0123456789abcdeg", std::nullopt},   // beyond f
      {"https://pelk.example/x/0123456789abcdef0123456789abcdef", std::nullopt},
      {"https://pelk.example/g/0123456789abcdef0123456789abcdef/more", std::nullopt},
      {"ftp://pelk.example/g/0123456789abcdef0123456789abcdef", std::nullopt},
      {"/g/0123456789abcdef0123456789abcdef", std::nullopt},
      {"https://pelk.example/u/alice", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parseGroupLink(QString::fromUtf8(k.text)), k.parsed) << k.text;
  // Only scheme, host and port are taken from the server's address: the path /api is replaced by
  // /g/ and the code.
  EXPECT_EQ(groupLink(QStringLiteral("https://pelk.example:8443/api"), code),
            QStringLiteral("https://pelk.example:8443/g/") + code);
  // A link that was built here has to be read back to the same host and code.
  EXPECT_EQ(parseGroupLink(groupLink(QStringLiteral("http://127.0.0.1:9"), code)),
            (ParsedGroupLink{QStringLiteral("127.0.0.1:9"), code}));
}

// Alice opens Bob's invite link: she joins, the chat is the only page, Bob sees her in; links
// of another server, of another port and of a closed group join nothing.
TEST_F(Groups, InviteLinkJoinsOnTheSameServerOnly) {
  const qint64 id = group(*b, {c.get()}, QStringLiteral("Открытая"));
  const auto invite = runTask(groups(*b).load(id)).invite;
  ASSERT_TRUE(invite);
  ASSERT_EQ(invite->size(), 32);
  const QUrl here = server.baseUrl();
  // Counts the join requests that reached the server, which separates links refused by the client
  // from a code the server refused.
  auto joins = [&] { return sent("POST", QStringLiteral("/api/groups/join")).size(); };

  // The first three must be stopped before any request: another host, the same host with another
  // port, and text that is no link. The fourth is well formed and on this server, but its code
  // belongs to no group, so only the server can refuse it.
  struct Refused {
    QString text;
    QString bar;
  } refused[] = {
      {QStringLiteral("https://elsewhere.example/g/") + *invite, QStringLiteral("Эта группа на другом сервере Pelk: elsewhere.example")},
      {QStringLiteral("http://127.0.0.1:%1/g/").arg(here.port() + 1) + *invite,
       QStringLiteral("Эта группа на другом сервере Pelk: 127.0.0.1:%1").arg(here.port() + 1)},
      {QStringLiteral("hello"), QStringLiteral("Это не ссылка на группу Pelk")},
      {groupLink(url(), QString(32, QLatin1Char('a'))), QStringLiteral("Приглашение не найдено")},
  };
  ws->controller().open(CallsPage{}, true);
  for (const auto& k : refused) {
    EXPECT_FALSE(runTask(openGroupLink(k.text, &groups(*a), ws, &ws->controller(), url())));
    EXPECT_EQ(bars(), QStringList{k.bar});
    clearBars();
  }
  EXPECT_EQ(joins(), 1);  // only the unknown code reached the server
  // A refused link leaves the user on the page where they were.
  EXPECT_EQ(ws->controller().top(), std::optional<HomePage>(CallsPage{}));

  // Upper-case digits are the same code.
  ws->controller().open(ChatPage{123}, false);
  EXPECT_TRUE(runTask(openGroupLink(groupLink(url(), invite->toUpper()), &groups(*a), ws, &ws->controller(), url())));
  // The link was given in upper case; the token goes out in the lower-case form the server issued.
  EXPECT_EQ(sent("POST", QStringLiteral("/api/groups/join")).last().json()->at("token"), invite->toStdString());
  // Joining drops both earlier pages, the calls and chat 123, and leaves only the group's chat.
  EXPECT_EQ(ws->controller().pages(), QList<HomePage>{ChatPage{id}});
  ASSERT_TRUE(waitUntil([&] {
    const auto chat = b->chats->byId(id);
    // Alice has to be listed exactly once, so a double entry would fail as well.
    return chat && std::count(chat->memberIds.begin(), chat->memberIds.end(), a->id()) == 1;
  }));

  // Without a connection the join names the reason.
  ws->controller().open(CallsPage{}, true);
  // The null stands for a session without a groups model.
  EXPECT_FALSE(runTask(openGroupLink(groupLink(url(), *invite), nullptr, ws, &ws->controller(), url())));
  EXPECT_EQ(bars(), QStringList{QStringLiteral("Не получилось войти: Нет соединения с сервером")});
  clearBars();

  // A scanned code: invite links join, anything else goes to the profile opener.
  QStringList profiles;
  // Stands in for the profile opener and only notes the text it is given.
  ProfileLinkOpener profile = [&](QString text, QWidget*, HomeController*, QString, UsersModel*) -> QCoro::Task<void> {
    profiles << text;
    co_return;
  };
  // The profile link goes to the opener and the invite link does not, so one entry is noted for
  // two calls. Alice is already a member here, and the invite link still brings her to the group's
  // chat.
  runTask(openStartLink(url() + QStringLiteral("/u/bob"), &groups(*a), ws, &ws->controller(), url(), nullptr, profile));
  runTask(openStartLink(groupLink(url(), *invite), &groups(*a), ws, &ws->controller(), url(), nullptr, profile));
  EXPECT_EQ(profiles, QStringList{url() + QStringLiteral("/u/bob")});
  EXPECT_EQ(ws->controller().pages(), QList<HomePage>{ChatPage{id}});
}

// The studio: colours, description and rights are saved together with the invite switch, the
// link is renewed and shown as a QR code; the members see the new look and rights.
TEST_F(Groups, StudioSavesTheLookRightsAndLink) {
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Студия"));
  QList<QColor> colours{QColor(0x12, 0x34, 0x56), QColor(0xAB, 0xCD, 0xEF)};
  // Stands in for the colour dialog: each call hands out the next prepared colour, and once they
  // are used up it answers with nothing, as a cancelled dialog does.
  GroupStudio::chooseColor() = [&](QWidget*, QColor) -> QCoro::Task<std::optional<QColor>> {
    std::optional<QColor> out;
    if (!colours.isEmpty()) out = colours.takeFirst();
    co_return out;
  };
  ws->controller().open(ChatPage{id}, true);
  ws->controller().open(GroupInfoPage{id});
  ASSERT_TRUE(page<GroupInfoView>());
  click(QStringLiteral("groupInfo.studio"));
  auto* studio = page<GroupStudio>();
  ASSERT_TRUE(studio);
  EXPECT_EQ(pageTitle(), QStringLiteral("Оформление группы"));
  ASSERT_TRUE(studio->invite());
  // Kept so that the codes made later can be compared with the one the group started with.
  const QString first = *studio->invite();
  EXPECT_TRUE(button(QStringLiteral("studio.open"))->isChecked());
  EXPECT_FALSE(window.findChild<QAbstractButton*>(QStringLiteral("studio.noColor"))->isVisible());
  EXPECT_FALSE(window.findChild<QAbstractButton*>(QStringLiteral("studio.removeAvatar"))->isVisible());
  shots(QStringLiteral("studio"));

  // A colour picked on the second swatch first becomes the first colour.
  QTest::mouseClick(studio->swatch(1), Qt::LeftButton);
  // The chooser is a task, so the colour may arrive after the click has returned; hence the wait.
  ASSERT_TRUE(waitUntil([&] { return studio->colors().size() == 1; }));
  EXPECT_EQ(studio->colors(), (std::vector<quint32>{0x123456}));
  EXPECT_TRUE(button(QStringLiteral("studio.noColor"))->isVisible());
  // The same swatch now has a first colour before it, so this choice is added as the second.
  QTest::mouseClick(studio->swatch(1), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return studio->colors().size() == 2; }));
  EXPECT_EQ(studio->colors(), (std::vector<quint32>{0x123456, 0xABCDEF}));
  // A cancelled choice changes nothing.
  QTest::mouseClick(studio->swatch(0), Qt::LeftButton);
  // The prepared colours are used up, so this is the cancelled choice. The pause gives a wrong
  // change time to show.
  spin(20);
  EXPECT_EQ(studio->colors(), (std::vector<quint32>{0x123456, 0xABCDEF}));

  // The banner follows typing; the field stops at 256 characters.
  studio->aboutEdit()->setPlainText(QStringLiteral("Про всё"));
  EXPECT_EQ(studio->banner()->data().about, QStringLiteral("Про всё"));
  click(QStringLiteral("studio.admins"));
  click(QStringLiteral("studio.stickers"));
  // The choice is visible in the studio's own copy of the rights; the check for requests below
  // shows that it has not left the client.
  EXPECT_EQ(studio->policy().writers, QStringLiteral("admins"));
  EXPECT_FALSE(studio->policy().stickers);
  shots(QStringLiteral("studio_edited"));
  EXPECT_TRUE(sent("PATCH", QStringLiteral("/api/groups/%1").arg(id)).isEmpty());  // nothing saved yet

  // Closing the link saves the other edits with it.
  click(QStringLiteral("studio.open"));
  // The switch saves at once, unlike the other controls. The wait covers the missing code and the
  // end of the saving, because the controls are locked until then.
  ASSERT_TRUE(waitUntil([&] { return !studio->invite() && !studio->locked(); }));
  auto patches = sent("PATCH", QStringLiteral("/api/groups/%1").arg(id));
  // One request carries the description, the rights, the colours and the closed link together.
  ASSERT_EQ(patches.size(), 1);
  const Json body = *patches[0].json();
  EXPECT_EQ(body.at("invite"), false);
  EXPECT_EQ(body.at("about"), "Про всё");
  EXPECT_EQ(body.at("policy").at("writers"), "admins");
  EXPECT_EQ(body.at("policy").at("stickers"), false);
  EXPECT_EQ(GroupFace::fromJson(body.at("face")).bg, (std::vector<quint32>{0x123456, 0xABCDEF}));
  EXPECT_FALSE(window.findChild<QAbstractButton*>(QStringLiteral("studio.qr"))->isVisible());
  EXPECT_FALSE(window.findChild<QAbstractButton*>(QStringLiteral("studio.rotate"))->isVisible());
  // The row is a switch with a second line, so the button is cast to that type to read the line.
  EXPECT_EQ(static_cast<FolderSwitchRow*>(button(QStringLiteral("studio.open")))->subtitle(),
            QStringLiteral("Сейчас только по приглашению админа"));
  // All the parts are waited for together, since Bob's copy of the chat is filled from the server.
  ASSERT_TRUE(waitUntil([&] {
    const auto chat = b->chats->byId(id);
    return chat && chat->about == QStringLiteral("Про всё") && chat->policy.writers == QStringLiteral("admins") &&
           chat->face.bg.size() == 2 && !chat->invite;
  }));
  EXPECT_FALSE(b->chats->byId(id)->canPost());  // Bob only reads now

  // Opening it again gives a code; renewing gives another, which the QR dialog shows.
  click(QStringLiteral("studio.open"));
  ASSERT_TRUE(waitUntil([&] { return studio->invite().has_value() && !studio->locked(); }));
  const QString second = *studio->invite();
  click(QStringLiteral("studio.rotate"));
  // Renewing replaces one code by another, so the wait is for a different code and not merely for
  // one to exist.
  ASSERT_TRUE(waitUntil([&] { return studio->invite() && *studio->invite() != second && !studio->locked(); }));
  // Reopening the link made a fresh code; the one from before the closing does not come back.
  EXPECT_NE(second, first);
  const QString link = groupLink(url(), *studio->invite());
  click(QStringLiteral("studio.qr"));
  QLabel* shown = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (shown = window.findChild<QLabel*>(QStringLiteral("studio.qrLink"))) != nullptr; }));
  // The dialog has to show the link with the newest code.
  EXPECT_EQ(shown->text(), link);
  shots(QStringLiteral("studio_qr"));
  answer(false);
  noDialog();

  // A member opening the link joins with the renewed code only.
  EXPECT_THROW(runTask(groups(*c).join(second)), ApiError);
  // Carol, who was not in the group, gets the group's id as the answer to the join.
  EXPECT_EQ(runTask(groups(*c).join(*studio->invite())), id);

  // "Без цвета" empties the colours locally.
  click(QStringLiteral("studio.noColor"));
  EXPECT_TRUE(studio->colors().empty());
  EXPECT_FALSE(window.findChild<QAbstractButton*>(QStringLiteral("studio.noColor"))->isVisible());
}

// Saving the studio keeps the group's row in both chat lists as it was: its last message,
// time, unread count and place above an older chat.
TEST_F(Groups, AStudioSaveKeepsTheGroupsRowInBothLists) {
  // The direct chat gets its message before the group does. If saving made the group lose its last
  // message or its time, this chat would move above it.
  const qint64 direct = chatWith(*b);
  runTask(b->chats->openThread(direct));
  runTask(b->chats->sendText(direct, QStringLiteral("раньше")));
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Студия"));
  runTask(a->chats->openThread(id));
  runTask(a->chats->sendText(id, QStringLiteral("новое в группе")));
  // Noted before the saving, so that both lists can be held to the same message afterwards.
  const qint64 last = a->chats->thread(id).messages.back()->id;
  // Bob has opened only the direct chat, so the group's message stays unread for him; the count
  // has to be above zero for the later comparison to mean anything.
  ASSERT_TRUE(waitUntil([&] {
    const auto chat = b->chats->byId(id);
    return chat && chat->lastMessage && chat->lastMessage->id == last && chat->unread > 0;
  }));
  const qint64 bobsUnread = b->chats->byId(id)->unread;

  ws->controller().open(GroupStudioPage{id}, true);
  auto* studio = page<GroupStudio>();
  ASSERT_TRUE(studio);
  studio->aboutEdit()->setPlainText(QStringLiteral("Новое описание"));
  click(QStringLiteral("studio.save"));
  // Both clients must have received the saved chat before the rows are compared, otherwise the old
  // state would pass.
  for (test::ChatClient* x : {a.get(), b.get()}) {
    ASSERT_TRUE(waitUntil([&] { return x->chats->byId(id)->about == QStringLiteral("Новое описание"); }));
  }
  ASSERT_TRUE(waitUntil([&] { return !studio->locked(); }));
  // Alice wrote the message herself and has nothing unread; Bob has to keep the count he had
  // before the saving.
  for (auto [x, unread] : {std::pair{a.get(), qint64(0)}, std::pair{b.get(), bobsUnread}}) {
    SCOPED_TRACE(x == a.get() ? "alice" : "bob");
    const ChatDto chat = *x->chats->byId(id);
    ASSERT_TRUE(chat.lastMessage);
    EXPECT_EQ(chat.lastMessage->id, last);
    EXPECT_EQ(chat.unread, unread);
    EXPECT_EQ(x->chats->chatList().front().id, id);
  }
  // The pane is made to refresh now, so the row is not read from an earlier state.
  ws->pane()->refreshNow();
  const ChatRowElement* row = ws->pane()->row(id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->data().stamp.isEmpty());
  // Rows are keyed by "chat." and the id; index 0 is the top of the list.
  EXPECT_EQ(ws->pane()->list()->indexOf(QStringLiteral("chat.") + QString::number(id)), 0);
  shots(QStringLiteral("studio_saved_list"));
}

// While a picture uploads nothing that changes the group works, but the QR code still shows;
// a failed removal shows in the banner for six seconds.
// The banner without a cover: a diagonal gradient of the group's colours; one colour ends 28 %
// darker, none means the primary colour and it 28 % darker. Avatar and title stand centred.
TEST_F(Groups, BannerColoursAndLayout) {
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Цвета"));
  ws->controller().open(GroupStudioPage{id}, true);
  auto* studio = page<GroupStudio>();
  ASSERT_TRUE(studio);
  GroupBanner* banner = studio->banner();
  // Takes two pixels of the drawn banner, one 3 pixels from the left edge at half the cover's
  // height and one 3 pixels from the lower right corner. grab() returns an image in device pixels,
  // so the positions are multiplied by its pixel ratio.
  const auto corners = [&] {
    const QImage image = banner->grab().toImage();
    const double dpr = image.devicePixelRatio();
    const QRect cover = banner->coverRect();
    return std::pair{image.pixelColor(int(3 * dpr), int(cover.height() / 2 * dpr)),
                     image.pixelColor(int((cover.right() - 3) * dpr), int((cover.bottom() - 3) * dpr))};
  };
  // Each channel may be off by 6 out of 255, because the samples lie a little inside the gradient
  // and not exactly on its ends.
  const auto close = [](QColor got, QColor want) {
    return std::abs(got.red() - want.red()) <= 6 && std::abs(got.green() - want.green()) <= 6 &&
           std::abs(got.blue() - want.blue()) <= 6;
  };
  const QColor primary = Theme::current().scheme().primary;
  auto [top, bottom] = corners();
  EXPECT_TRUE(close(top, primary)) << top.name().toStdString();
  EXPECT_TRUE(close(bottom, tone::mix(primary, Qt::black, 0.28))) << bottom.name().toStdString();
  // px() turns design sizes into the current theme's pixels, so the check also holds when the
  // theme is scaled.
  EXPECT_EQ(banner->coverRect().height(), Theme::current().px(168));

  // One colour chosen on the first swatch.
  GroupStudio::chooseColor() = [](QWidget*, QColor) -> QCoro::Task<std::optional<QColor>> { co_return QColor(0x336699); };
  QTest::mouseClick(studio->swatch(0), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return studio->colors() == std::vector<quint32>{0x336699}; }));
  // Both samples are taken again, as the banner has been repainted with the chosen colour.
  std::tie(top, bottom) = corners();
  EXPECT_TRUE(close(top, QColor(0x336699))) << top.name().toStdString();
  EXPECT_TRUE(close(bottom, tone::mix(QColor(0x336699), Qt::black, 0.28))) << bottom.name().toStdString();
  // With several colours given they are used as they are and in their order, and the primary
  // colour plays no part.
  EXPECT_EQ(groupBannerColors(GroupFace{{0x112233, 0x445566, 0x778899}, {}, {}, {}}, primary),
            (std::vector<QColor>{QColor(0x112233), QColor(0x445566), QColor(0x778899)}));
  // The avatar is centred, its lower 36 px below the cover.
  Avatar* avatar = banner->findChild<Avatar*>();
  ASSERT_TRUE(avatar);
  EXPECT_NEAR(avatar->geometry().center().x(), banner->width() / 2.0, 1);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. The edge lies at 168 + 36
  // = 204 before scaling.
  EXPECT_EQ(avatar->geometry().bottom() + 1, Theme::current().px(168 + 36));
  shots(QStringLiteral("studio_banner"));
}

TEST_F(Groups, StudioLocksWhileAPictureUploads) {
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Картинки"));
  const QString avatar = QStringLiteral("0123456789abcdef0123456789abcdef");
  // One picture id serves as avatar and cover, so both remove buttons are there from the start and
  // a later check can tell whether the cover survived.
  runTask(groups(*a).configure(id, Json{{"face", GroupFace{{0x336699}, avatar, std::nullopt, avatar}.toJson()}}));
  bool asked = false;
  // Answers like a cancelled dialog and notes that it was asked, so a swatch that reacts while
  // locked is noticed.
  GroupStudio::chooseColor() = [&](QWidget*, QColor) -> QCoro::Task<std::optional<QColor>> {
    asked = true;
    co_return std::nullopt;
  };
  ws->controller().open(GroupStudioPage{id}, true);
  auto* studio = page<GroupStudio>();
  ASSERT_TRUE(studio);
  EXPECT_EQ(studio->colors(), std::vector<quint32>{0x336699});
  EXPECT_TRUE(button(QStringLiteral("studio.removeAvatar"))->isVisible());
  EXPECT_TRUE(button(QStringLiteral("studio.removeCover"))->isVisible());

  // The first argument chooses the picture: false is the avatar, true the cover. Both count as
  // uploading now, and either one keeps the studio locked.
  studio->setProgress(false, 0.4);
  studio->setProgress(true, -1);
  EXPECT_TRUE(studio->locked());
  EXPECT_FALSE(studio->banner()->data().avatarTap);
  EXPECT_FALSE(studio->banner()->data().coverTap);
  shots(QStringLiteral("studio_uploading"));
  // Steps under 0.02 are not shown; the end always is.
  studio->setProgress(false, 0.41);
  EXPECT_EQ(studio->banner()->data().avatarProgress, 0.4);
  studio->setProgress(false, 0.42);
  EXPECT_EQ(studio->banner()->data().avatarProgress, 0.42);
  // From 0.995 to 1 is less than a step, yet the full bar has to appear.
  studio->setProgress(false, 0.995);
  studio->setProgress(false, 1);
  EXPECT_EQ(studio->banner()->data().avatarProgress, 1);
  studio->setProgress(true, 0.005);
  EXPECT_EQ(studio->banner()->data().coverProgress, 0.005);
  const QString patch = QStringLiteral("/api/groups/%1").arg(id);
  // The group was already configured above, so the requests are counted and compared instead of
  // being expected to be none.
  const qsizetype before = sent("PATCH", patch).size();
  // Each of these is checked to be disabled and then clicked all the same. The colours, the rights
  // and the number of requests below show that the clicks had no effect.
  for (const char* name : {"studio.save", "studio.swatch0", "studio.admins", "studio.photos", "studio.open",
                           "studio.removeAvatar", "studio.removeCover", "studio.noColor", "studio.rotate"}) {
    QAbstractButton* b = button(QString::fromLatin1(name));
    EXPECT_FALSE(b->isEnabled()) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  spin(30);
  EXPECT_FALSE(asked);
  EXPECT_EQ(studio->colors(), std::vector<quint32>{0x336699});
  EXPECT_EQ(studio->policy(), GroupPolicy{});
  EXPECT_EQ(sent("PATCH", patch).size(), before);
  // Showing the code changes nothing in the group, so it works even during the uploads.
  click(QStringLiteral("studio.qr"));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QLabel*>(QStringLiteral("studio.qrLink")) != nullptr; }));
  answer(false);
  noDialog();
  // Empty progress ends an upload. Both have to be ended before the studio unlocks.
  studio->setProgress(false, std::nullopt);
  studio->setProgress(true, std::nullopt);
  ASSERT_FALSE(studio->locked());

  // Unlocked, a tap on the banner's avatar changes the avatar: with one set, the sheet asks.
  ASSERT_TRUE(studio->banner()->data().avatarTap);
  ASSERT_TRUE(studio->banner()->data().coverTap);
  // The avatar reaches 36 px below the cover, so a small area just under the middle of the cover's
  // lower edge lies within it.
  const QRect bannerAvatar(studio->banner()->width() / 2 - 10, studio->banner()->coverRect().bottom(), 20, 20);
  QTest::mouseClick(studio->banner(), Qt::LeftButton, {}, bannerAvatar.center());
  BottomSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = window.findChild<BottomSheet*>()) != nullptr && sheet->isVisible(); }));
  // The studio is locked while the question is open, and closing the sheet without an answer
  // unlocks it again.
  EXPECT_TRUE(studio->locked());
  sheet->close();
  ASSERT_TRUE(waitUntil([&] { return !studio->locked(); }));

  // The status says success but the body is no chat, so the removal counts as failed and the
  // button to remove the cover stays.
  server.answerOn("PATCH", QStringLiteral("/api/groups/%1").arg(id), 200, Json("no chat"), 1);
  click(QStringLiteral("studio.removeCover"));
  ASSERT_TRUE(waitUntil([&] { return studio->banner()->data().message.has_value() && !studio->locked(); }));
  EXPECT_EQ(studio->banner()->data().message, QStringLiteral("Сервер прислал непонятный ответ"));
  EXPECT_TRUE(button(QStringLiteral("studio.removeCover"))->isVisible());
  shots(QStringLiteral("studio_error"));
  // The message lasts 6000 ms on the test clock: at 5999 it is still there, and at 6001 it has to
  // go.
  clock.advance(5999);
  spin(10);
  EXPECT_TRUE(studio->banner()->data().message.has_value());
  clock.advance(2);
  ASSERT_TRUE(waitUntil([&] { return !studio->banner()->data().message.has_value(); }));

  click(QStringLiteral("studio.removeAvatar"));
  ASSERT_TRUE(waitUntil([&] { return !window.findChild<QAbstractButton*>(QStringLiteral("studio.removeAvatar"))->isVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return !b->chats->byId(id)->face.avatar.has_value(); }));
  // Only the avatar is dropped; the cover with the same picture id and the colour stay as they
  // were.
  EXPECT_EQ(b->chats->byId(id)->face.cover, avatar);
  EXPECT_EQ(b->chats->byId(id)->face.bg, std::vector<quint32>{0x336699});
}

TEST(GroupPictures, KindsAndVideoMime) {
  // The kind is read from the first bytes, not from a file name. A RIFF header alone is not
  // enough: bytes 8 to 11 must say WEBP, so the WAVE case has no kind. Entries with zero bytes are
  // given their length of 12, as a plain literal would end at the first zero. The mime type is
  // video/mp4 for everything except a WebM start with a fifth byte.
  struct Case {
    QByteArray bytes;
    std::optional<GroupPictureKind> kind;
    const char* mime;
  } cases[] = {
      {"GIF89a....", GroupPictureKind::gif, "video/mp4"},
      {"\xFF\xD8\xFF\xE0", GroupPictureKind::image, "video/mp4"},
      {"\x89PNG\r\n", GroupPictureKind::image, "video/mp4"},
      {QByteArray("RIFF\0\0\0\0WEBP", 12), GroupPictureKind::image, "video/mp4"},
      {QByteArray("RIFF\0\0\0\0WAVE", 12), std::nullopt, "video/mp4"},
      {QByteArray("\0\0\0\x18" "ftypisom", 12), GroupPictureKind::video, "video/mp4"},
      {"\x1A\x45\xDF\xA3", GroupPictureKind::video, "video/mp4"},  // four bytes alone are not WebM
      {"\x1A\x45\xDF\xA3\x9F", GroupPictureKind::video, "video/webm"},
      {"hello", std::nullopt, "video/mp4"},
      {"", std::nullopt, "video/mp4"},
  };
  for (const auto& k : cases) {
    // The bytes are printed as hexadecimal digits because most of them are not printable.
    EXPECT_EQ(groupPictureKind(k.bytes), k.kind) << k.bytes.toHex().constData();
    EXPECT_EQ(groupVideoMime(k.bytes), QString::fromLatin1(k.mime)) << k.bytes.toHex().constData();
  }
}

// Pictures from files: a photo becomes the avatar, a picture the cover, and Bob's chat shows
// both; a file that is no picture and an oversized GIF are refused in the banner.
TEST_F(Groups, StudioUploadsPictures) {
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Фото"));
  QTemporaryDir dir;
  // Writes the bytes under the name in the temporary directory and returns the full path. The file
  // is closed when the lambda ends, so the studio reads complete contents.
  auto file = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  };
  QString next;
  // Stands in for the file dialog and returns whatever `next` holds at that moment, so each step
  // sets the path before it clicks.
  groupPictureFile() = [&](QWidget*, const QString&) { return next; };
  ws->controller().open(GroupStudioPage{id}, true);
  auto* studio = page<GroupStudio>();
  ASSERT_TRUE(studio);

  // The first file has the name of a picture but the contents of a text. The second has a real GIF
  // start followed by as many bytes as the limit allows, which makes it 6 bytes too long.
  struct Refused {
    QString path;
    const char* message;
    const char* row;
  } refused[] = {
      {file(QStringLiteral("text.jpg"), "not a picture at all"), "Это не картинка и не видео", "studio.avatar"},
      {file(QStringLiteral("big.gif"), QByteArray("GIF89a") + QByteArray(kGroupAnimationMax, '\0')), "GIF или видео — до 16 МБ",
       "studio.cover"},
  };
  for (const auto& k : refused) {
    next = k.path;
    click(QString::fromLatin1(k.row));
    ASSERT_TRUE(waitUntil([&] { return studio->banner()->data().message.has_value() && !studio->locked(); }));
    EXPECT_EQ(studio->banner()->data().message, QString::fromUtf8(k.message));
    // Moves past the six seconds a message is shown, so the next case cannot pass on the message
    // of this one.
    clock.advance(6001);
    ASSERT_TRUE(waitUntil([&] { return !studio->banner()->data().message.has_value(); }));
  }
  EXPECT_TRUE(sent("PATCH", QStringLiteral("/api/groups/%1").arg(id)).isEmpty());

  // Photos are framed on the crop page first.
  auto confirmCrop = [&] {
    ProfileCropPage* crop = nullptr;
    // The page has to be ready as well as visible before its button is pressed.
    ASSERT_TRUE(waitUntil([&] { return (crop = window.findChild<ProfileCropPage*>()) && crop->isVisible() && crop->ready(); }));
    QTest::mouseClick(crop->doneButton(), Qt::LeftButton);
  };
  next = file(QStringLiteral("photo.png"), test::pngOf(QColor(200, 40, 40), QSize(900, 600)));
  click(QStringLiteral("studio.avatar"));
  confirmCrop();
  ASSERT_TRUE(waitUntil([&] { return studio->_face().avatar.has_value() && !studio->locked(); }));
  // A still photo sets only the picture, not the animated avatar.
  EXPECT_FALSE(studio->_face().avatarAnim);
  next = file(QStringLiteral("cover.png"), test::pngOf(QColor(40, 40, 200), QSize(1600, 500)));
  click(QStringLiteral("studio.cover"));
  // No cover yet: no question, straight to the file.
  confirmCrop();
  ASSERT_TRUE(waitUntil([&] { return studio->_face().cover.has_value() && !studio->locked(); }));
  // Bob's chat has to carry the same picture ids as the studio, which shows that the new look was
  // saved for everyone and not only drawn locally.
  ASSERT_TRUE(waitUntil([&] {
    const auto chat = b->chats->byId(id);
    return chat && chat->face.avatar == studio->_face().avatar && chat->face.cover == studio->_face().cover;
  }));
  // The stored avatar is the centred square at 640 pixels.
  const QByteArray stored = runTask(a->media->fetchPublic(*studio->_face().avatar));
  const QImage still = QImage::fromData(stored);
  EXPECT_EQ(still.size(), QSize(640, 640));
  shots(QStringLiteral("studio_pictures"));

  // With an avatar set, the sheet asks first; removing drops it.
  click(QStringLiteral("studio.avatar"));
  BottomSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = window.findChild<BottomSheet*>()) != nullptr && sheet->isVisible(); }));
  // The rows of the sheet are areas of one widget, so the click goes to the middle of the one with
  // this text.
  QTest::mouseClick(sheet->rows(), Qt::LeftButton, {}, sheet->rows()->rowRect(QStringLiteral("Убрать аватарку")).center());
  ASSERT_TRUE(waitUntil([&] { return !b->chats->byId(id)->face.avatar.has_value(); }));
  // Removing the avatar must leave the cover in place.
  EXPECT_TRUE(b->chats->byId(id)->face.cover.has_value());
}

// A picture change that fails for a reason of the program's own (here a reply without the
// picture's id) says so in the studio's words, never in the internal text.
TEST_F(Groups, StudioPictureFailuresSayWhatDidNotChange) {
  const qint64 id = group(*a, {b.get()}, QStringLiteral("Сбой"));
  QTemporaryDir dir;
  const QString photo = dir.filePath(QStringLiteral("photo.png"));
  {
    // The inner block closes the file before the studio opens it, so all bytes are on disk by
    // then.
    QFile f(photo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(test::pngOf(QColor(200, 40, 40), QSize(900, 600)));
  }
  groupPictureFile() = [&](QWidget*, const QString&) { return photo; };
  // The upload seems to succeed, but the reply has no id. No count is given, so the answer holds
  // for both cases below.
  server.answerOn("POST", QStringLiteral("/api/media"), 200, Json{{"size", 1}});
  ws->controller().open(GroupStudioPage{id}, true);
  auto* studio = page<GroupStudio>();
  ASSERT_TRUE(studio);
  const struct {
    const char* row;
    const char* message;
  } cases[] = {{"studio.avatar", "Аватарка не сменилась"}, {"studio.cover", "Фон не сменился"}};
  for (const auto& c : cases) {
    click(QString::fromLatin1(c.row));
    ProfileCropPage* crop = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (crop = window.findChild<ProfileCropPage*>()) && crop->isVisible() && crop->ready(); }));
    QTest::mouseClick(crop->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return studio->banner()->data().message.has_value() && !studio->locked(); })) << c.row;
    EXPECT_EQ(studio->banner()->data().message, QString::fromUtf8(c.message));
    // One picture of the message is enough. The page is scrolled to its top first, since the
    // banner with the text stands there.
    if (std::string(c.row) == "studio.avatar") {
      // The banner with the message at the top of the page.
      for (auto* area : studio->findChildren<QScrollArea*>()) area->verticalScrollBar()->setValue(0);
      shots(QStringLiteral("studio_picture_failed"));
    }
    clock.advance(6001);
    ASSERT_TRUE(waitUntil([&] { return !studio->banner()->data().message.has_value(); }));
  }
  // No upload gave an id, so no change of the group may have been sent.
  EXPECT_TRUE(sent("PATCH", QStringLiteral("/api/groups/%1").arg(id)).isEmpty());
}

// A member's crown reaching above the row is drawn over what lies above it, not cut at the
// row's edge.
TEST_F(Groups, AMembersCrownIsNotCutAtItsRow) {
  const qint64 id = group(*a, {b.get(), c.get()}, QStringLiteral("Короны"));
  ProfileStyle crown;
  crown.frame = QStringLiteral("crown");
  crown.colors = {0xFFB300};
  // Their published style, as the server hands it to Alice.
  for (test::ChatClient* x : {b.get(), c.get()}) {
    // The style is put on the server as well as into Alice's list of users below, so fetching the
    // user again brings the same crown.
    server.area<testserver::Accounts>().users.at(x->id()).pictures["style"] = crown.toJson();
    auto user = runTask(a->client->users().get(x->id()));
    ASSERT_TRUE(user);
    user->style = crown;
    a->client->users().put(*user);
  }
  ws->controller().open(GroupInfoPage{id}, true);
  auto* view = page<GroupInfoView>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(waitUntil([&] { return view->memberRow(b->id()) && view->memberRow(c->id()); }));
  QApplication::processEvents();
  for (test::ChatClient* x : {b.get(), c.get()}) {
    GroupPersonRow* row = view->memberRow(x->id());
    auto* avatar = row->findChild<Avatar*>();
    ASSERT_TRUE(avatar);
    // The row may be drawn before the style arrives, so the picture is taken only once the avatar
    // has the frame.
    ASSERT_TRUE(waitUntil([&] { return avatar->face().style.frame == crown.frame; }));
    QApplication::processEvents();
    // Positions are mapped to the window and the whole window is grabbed: the crown leaves the
    // row, and an image of the row alone would not show the part in question.
    const QRect box(avatar->mapTo(&window, QPoint(0, 0)), avatar->size());
    const int rowTop = row->mapTo(&window, QPoint(0, 0)).y();
    const double reach = AvatarPainter::reach(crown, avatar->width()).top();
    // The crown has to be higher than the gap between the avatar's top and the row's top.
    // Otherwise it would end inside the row and there would be nothing to see above it.
    ASSERT_GT(reach, box.top() - rowTop);
    const QImage shot = window.grab().toImage();
    const double k = shot.devicePixelRatio();
    // Counts golden pixels in the strip between the crown's highest point and the row's top,
    // across the avatar's width. The crown's colour has red 255 and blue 0, a difference of 255,
    // while greys have a difference near 0, so 80 separates the two.
    int gold = 0;
    for (int y = int((box.top() - reach) * k); y < int(rowTop * k); ++y)
      for (int px = int(box.left() * k); px < int((box.right() + 1) * k); ++px) {
        const QColor colour = shot.pixelColor(px, y);
        gold += colour.red() - colour.blue() > 80;
      }
    EXPECT_GT(gold, 3) << x->id();
  }
  shots(QStringLiteral("member_crowns"));
}

}  // namespace
