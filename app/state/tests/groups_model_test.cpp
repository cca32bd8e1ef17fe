// Group life through the test server with three clients: every operation, its service
// message, the rights each member sees, and the refusals.
#include "chats_fixture.h"
#include "server_groups.h"
#include "state/groups_model.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

struct Member {
  std::unique_ptr<ChatClient> c;
  GroupsModel* groups = nullptr;
};

class Groups : public ChatsFixture {
 protected:
  void SetUp() override {
    ChatsFixture::SetUp();
    a = join(pa, QStringLiteral("anna"));
    b = join(pb, QStringLiteral("boris"));
    c = join(pc, QStringLiteral("vera"));
  }
  void TearDown() override {
    for (Member* m : {&a, &b, &c}) {
      if (m->c) m->c->close();
    }
  }
  Member join(Profile& p, const QString& name) {
    Member m;
    m.c = signUp(p, name);
    m.groups = &m.c->withGroups();
    return m;
  }
  UserPublic user(const Member& m) { return m.c->client->me()->user; }
  std::optional<QString> roleOf(const GroupDto& g, qint64 userId) {
    for (const auto& m : g.members) {
      if (m.user.id == userId) return m.role;
    }
    return std::nullopt;
  }
  // Waits until the member's thread of the chat shows the text.
  bool sees(Member& m, qint64 chat, const QString& text) {
    if (!m.c->chats->hasThread(chat) || !m.c->chats->thread(chat).loaded) runTask(m.c->chats->openThread(chat));
    return waitUntil([&] { return texts(*m.c->chats, chat).contains(text); }, 10000);
  }

  Profile pa, pb, pc;
  Member a, b, c;
};

TEST_F(Groups, TitleRuleRefusesWithoutARequest) {
  const int before = server.requests().size();
  struct Case {
    QString title;
    const char* message;
  } cases[] = {{QStringLiteral("   "), "Название не может быть пустым"},
               {QString(65, QLatin1Char('x')), "Название — не длиннее 64 знаков"}};
  for (const auto& t : cases) {
    try {
      runTask(a.groups->create(t.title, {}));
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.code(), QStringLiteral("bad_request"));
      EXPECT_EQ(e.message(), QString::fromUtf8(t.message));
    }
  }
  EXPECT_EQ(server.requests().size(), before);
  const qint64 id = runTask(a.groups->create(QString(64, QLatin1Char('y')), {}));
  EXPECT_EQ(runTask(a.groups->load(id)).title, QString(64, QLatin1Char('y')));
}

TEST_F(Groups, ALoadAnsweredAfterTheModelIsGoneTouchesNothing) {
  const qint64 id = runTask(a.groups->create(QStringLiteral("Поздний ответ"), {}));
  auto late = std::make_unique<GroupsModel>(*a.c->client, a.c->chats);
  server.setStalled(true);
  auto load = pelk::testing::launch(late->load(id));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  late.reset();
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return load->done; }));
  EXPECT_TRUE(load->failedWith<StateError>()) << load->errorText().toStdString();
  EXPECT_EQ(runTask(a.groups->load(id)).title, QStringLiteral("Поздний ответ"));
}

TEST_F(Groups, LifeOfAGroupWithThreeMembers) {
  const QString anna = user(a).displayName, boris = user(b).displayName, vera = user(c).displayName;
  const qint64 id = runTask(a.groups->create(QStringLiteral("  Клуб "), {user(b)}));
  ASSERT_TRUE(waitUntil([&] { return b.c->chats->byId(id).has_value(); }));
  const QString created = anna + QStringLiteral(" создаёт группу «Клуб»");
  EXPECT_TRUE(sees(a, id, created));
  EXPECT_TRUE(sees(b, id, created));

  runTask(a.groups->addMembers(id, {user(c)}));
  ASSERT_TRUE(waitUntil([&] { return c.c->chats->byId(id).has_value(); }));
  const QString added = anna + QStringLiteral(" добавляет в группу: ") + vera;
  for (Member* m : {&a, &b, &c}) EXPECT_TRUE(sees(*m, id, added));
  EXPECT_EQ(a.groups->info(id)->members.size(), 3u);

  // Boris becomes an admin; a member cannot change roles, an admin cannot silence the owner.
  runTask(a.groups->setRole(id, b.c->id(), QStringLiteral("admin")));
  EXPECT_EQ(roleOf(runTask(b.groups->load(id)), b.c->id()), QStringLiteral("admin"));
  EXPECT_THROW(runTask(c.groups->setRole(id, c.c->id(), QStringLiteral("admin"))), ApiError);
  EXPECT_THROW(runTask(b.groups->silence(id, a.c->id(), GroupsModel::kForever)), ApiError);

  // Boris silences Vera for an hour: her summary says so and her post is refused.
  const qint64 until = Clock::current().nowMs() + 3600000;
  runTask(b.groups->silence(id, c.c->id(), until));
  const GroupDto seen = runTask(c.groups->load(id));
  for (const auto& m : seen.members) EXPECT_EQ(m.silencedUntil, m.user.id == c.c->id() ? until : 0);
  ASSERT_TRUE(waitUntil([&] { return c.c->chats->byId(id)->silencedUntil == until; }));
  EXPECT_FALSE(c.c->chats->byId(id)->canPost());
  EXPECT_TRUE(a.c->chats->byId(id)->canPost());
  const int stored = area().count(id);
  try {
    runTask(c.c->chats->sendText(id, QStringLiteral("можно?")));
  } catch (...) {
  }
  EXPECT_EQ(area().count(id), stored);
  EXPECT_NE(c.c->chats->thread(id).messages.back()->status, MsgStatus::sent);

  // Lifted: she writes again and everyone reads it.
  runTask(b.groups->silence(id, c.c->id(), 0));
  ASSERT_TRUE(waitUntil([&] { return c.c->chats->byId(id)->silencedUntil == 0; }));
  runTask(c.c->chats->sendText(id, QStringLiteral("снова пишу")));
  EXPECT_TRUE(sees(a, id, QStringLiteral("снова пишу")));

  // Ban: the service message reaches Vera before she is out; the chat leaves her list.
  runTask(a.groups->ban(id, user(c)));
  const QString banned = anna + QStringLiteral(" блокирует в группе: ") + vera;
  EXPECT_TRUE(sees(b, id, banned));
  ASSERT_TRUE(waitUntil([&] { return !c.c->chats->byId(id).has_value(); }));
  ASSERT_EQ(a.groups->info(id)->bans.size(), 1u);
  EXPECT_THROW(runTask(c.groups->join(*a.groups->info(id)->invite)), ApiError);

  runTask(a.groups->unban(id, c.c->id()));
  EXPECT_TRUE(a.groups->info(id)->bans.empty());
  EXPECT_EQ(runTask(c.groups->join(*a.groups->info(id)->invite)), id);
  ASSERT_TRUE(waitUntil([&] { return c.c->chats->byId(id).has_value(); }));

  // Boris leaves: his list, thread and cache forget the group; the others read why.
  runTask(b.groups->leave(id));
  EXPECT_FALSE(b.c->chats->byId(id).has_value());
  EXPECT_FALSE(b.groups->info(id).has_value());
  EXPECT_TRUE(sees(a, id, boris + QStringLiteral(" выходит из группы")));
  EXPECT_EQ(runTask(a.groups->load(id)).members.size(), 2u);
}

// A message read by one other member keeps its double tick on the sender's side: the mark
// comes in real time and, after the sender's program starts again, with the chat list,
// however little the third member has read; a later message nobody read stays unread.
TEST_F(Groups, AMessageReadByOneMemberStaysReadForItsSenderAfterARestart) {
  const qint64 id = runTask(a.groups->create(QStringLiteral("Отметки"), {user(b), user(c)}));
  for (Member* m : {&b, &c}) ASSERT_TRUE(waitUntil([&] { return m->c->chats->byId(id).has_value(); }));
  runTask(b.c->chats->openThread(id));
  runTask(b.c->chats->sendText(id, QStringLiteral("прочтите")));
  const qint64 read = b.c->chats->thread(id).lastServerId();
  ASSERT_TRUE(sees(a, id, QStringLiteral("прочтите")));
  runTask(a.c->chats->markRead(id));
  ASSERT_TRUE(waitUntil([&] { return b.c->chats->byId(id)->peerLastReadId == read; }));
  runTask(b.c->chats->sendText(id, QStringLiteral("а это нет")));
  const qint64 unread = b.c->chats->thread(id).lastServerId();

  b.c->client.reset();  // the program ends without signing out
  testing::spin(50);
  b.c = restart(pb);
  EXPECT_EQ(b.c->chats->byId(id)->peerLastReadId, read);
  EXPECT_LT(b.c->chats->byId(id)->peerLastReadId, unread);
}

}  // namespace
}  // namespace pelk::test
