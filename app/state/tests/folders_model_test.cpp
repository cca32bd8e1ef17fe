// Pins and chat folders in the sealed "chats" blob: reading and writing, membership and
// order, the limits, two devices changing them at once, and an unreadable document.
#include "state/chat_folders_model.h"
#include "stickers_fixture.h"

namespace pelk::testing {
namespace {

// The defaults describe a direct chat with nothing unread, so a case spells out only the fields
// its outcome depends on.
ChatDto chat(qint64 id, const char* kind = "direct", qint64 unread = 0) {
  ChatDto c;
  c.id = id;
  c.kind = QString::fromLatin1(kind);
  c.unread = unread;
  return c;
}

TEST(ChatFolder, JsonMembershipAndEquality) {
  const ChatFolder bare = ChatFolder::fromJson(Json{{"id", "a"}, {"name", "  Работа  "}});
  EXPECT_EQ(bare.name, QStringLiteral("Работа"));
  EXPECT_TRUE(bare.chats.isEmpty());
  EXPECT_FALSE(bare.allPrivate || bare.allGroups || bare.unreadOnly);
  // Writing skips what is unset: false flags and an empty chat list leave no key, and the name
  // goes out trimmed.
  EXPECT_EQ(bare.toJson(), (Json{{"id", "a"}, {"name", "Работа"}}));

  // Bad values are dropped without failing the folder: "x" is no chat id, and the number 1 does
  // not count as true for "groups".
  const ChatFolder f = ChatFolder::fromJson(
      Json{{"id", "b"}, {"chats", {9, "x", 2}}, {"private", true}, {"unread", true}, {"groups", 1}});
  EXPECT_EQ(f.chats, (QSet<qint64>{9, 2}));
  EXPECT_FALSE(f.allGroups);
  // The unread flag narrows every other rule. Chat 1 gets in as a direct chat only once it has
  // unread messages; group 9 is listed by id, yet drops out at zero unread; group 8 has unread
  // messages but is neither listed nor covered, as "groups" is off.
  struct Case {
    ChatDto chat;
    bool in;
  } cases[] = {{chat(1, "direct", 0), false}, {chat(1, "direct", 3), true}, {chat(9, "group", 2), true},
               {chat(8, "group", 2), false}, {chat(9, "group", 0), false}};
  for (const auto& c : cases) EXPECT_EQ(f.has(c.chat), c.in) << c.chat.id << " " << c.chat.unread;

  ChatFolder same = f;
  // The ids go in in another order, since neither equality nor the hash may depend on it.
  same.chats = QSet<qint64>{2, 9};
  EXPECT_EQ(same, f);
  EXPECT_EQ(qHash(same), qHash(f));
  EXPECT_NE(f.copyWith({.name = QStringLiteral("x")}), f);
}

TEST(ChatFoldersDocument, BadListsFailTheRead) {
  std::vector<qint64> pins{1};
  std::vector<ChatFolder> folders;
  // A "pinned" that is not a list throws, and the caller's pins must keep their old value.
  EXPECT_THROW(ChatFoldersModel::read(Json{{"pinned", "7"}}, pins, folders), FormatError);
  EXPECT_EQ(pins, std::vector<qint64>{1});
  // Inside a proper list, wrong elements are only skipped: "x" among the pins and 1 among the
  // folders.
  ChatFoldersModel::read(Json{{"pinned", {3, "x", 4}}, {"folders", {1, {{"id", "f"}}}}}, pins, folders);
  EXPECT_EQ(pins, (std::vector<qint64>{3, 4}));
  ASSERT_EQ(folders.size(), 1u);
  // A document that is not an object reads as empty and clears both outputs.
  ChatFoldersModel::read(Json::array(), pins, folders);
  EXPECT_TRUE(pins.empty() && folders.empty());
}

using Folders = BlobFixture;

TEST_F(Folders, TwoDevicesChangingAtOnceBothSurvive) {
  Profile& one = device(QStringLiteral("vera"));
  Profile& two = device(QStringLiteral("vera"));
  // Both models load before either saves, so they start from the same stored version and the later
  // write is stale.
  ChatFoldersModel a(*one.client), b(*two.client);
  runTask(a.load());
  runTask(b.load());

  ChatFolder work{.id = ChatFoldersModel::newFolderId(), .name = QStringLiteral("Работа"), .chats = {}};
  auto first = a.saveFolder(work);
  auto second = b.togglePin(5);
  runTask(std::move(first));
  runTask(std::move(second));
  // Three is one accepted write, one refused and its repeat.
  EXPECT_GE(puts(QStringLiteral("chats")), 3);  // one of them met a 409 and retried

  // A fresh model shows what the server holds: the repeat must add its change to the other
  // device's document, not replace it.
  ChatFoldersModel check(*one.client);
  runTask(check.load());
  EXPECT_EQ(check.pinned(), std::vector<qint64>{5});
  ASSERT_EQ(check.folders().size(), 1u);
  EXPECT_EQ(check.folders()[0], work);
}

TEST_F(Folders, ASaveAnsweredAfterTheModelIsGoneTouchesNothing) {
  Profile& p = device(QStringLiteral("vera"));
  auto model = std::make_unique<ChatFoldersModel>(*p.client);
  runTask(model->load());
  server.setStalled(true);
  auto pin = launch(model->togglePin(5));
  // The request has to reach the server before the model goes, or the task would not be waiting on
  // an answer.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  model.reset();
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return pin->done; }));
  EXPECT_TRUE(pin->failedWith<StateError>()) << pin->errorText().toStdString();

  // The server took the document all the same.
  ChatFoldersModel check(*p.client);
  runTask(check.load());
  EXPECT_EQ(check.pinned(), std::vector<qint64>{5});
}

TEST_F(Folders, OperationsLimitsAndOrder) {
  Profile& p = device(QStringLiteral("vera"));
  ChatFoldersModel m(*p.client);
  runTask(m.load());
  for (const char* name : {"a", "b", "c"}) {
    runTask(m.saveFolder(ChatFolder{.id = QString::fromLatin1(name), .name = QString::fromLatin1(name), .chats = {}}));
  }
  // An index past the end means last: a, b, c becomes b, c, a, and deleting c leaves b, a.
  runTask(m.moveFolder(QStringLiteral("a"), 10));
  runTask(m.toggleInFolder(QStringLiteral("b"), 4));
  runTask(m.deleteFolder(QStringLiteral("c")));
  ASSERT_EQ(m.folders().size(), 2u);
  EXPECT_EQ(m.folders()[0].id, QStringLiteral("b"));
  EXPECT_EQ(m.folders()[0].chats, QSet<qint64>{4});
  EXPECT_EQ(m.folders()[1].id, QStringLiteral("a"));

  runTask(m.togglePin(3));
  runTask(m.togglePin(7));
  std::vector<qint64> order;
  const std::vector<ChatDto> chats = {chat(1), chat(3), chat(5), chat(7)};
  for (const ChatDto* c : m.ordered(chats)) order.push_back(c->id);
  // The latest pin comes first, then the unpinned chats in their given order.
  EXPECT_EQ(order, (std::vector<qint64>{7, 3, 1, 5}));

  // Eight more pins on top of 3 and 7 reach the limit of 10.
  for (qint64 id = 10; id < 18; ++id) runTask(m.togglePin(id));
  const int before = puts(QStringLiteral("chats"));
  try {
    runTask(m.togglePin(99));
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.message(), QStringLiteral("Закрепить можно до 10 чатов — сначала открепите какой-нибудь"));
  }
  // The limit is checked before anything is sent.
  EXPECT_EQ(puts(QStringLiteral("chats")), before);
  // Unpinning still works at the limit.
  runTask(m.togglePin(3));
  EXPECT_FALSE(m.isPinned(3));

  // Ten folders join a and b, making the allowed 12; equal names are fine because the ids differ.
  for (int i = 0; i < 10; ++i) {
    runTask(m.saveFolder(ChatFolder{.id = QStringLiteral("n%1").arg(i), .name = QStringLiteral("n"), .chats = {}}));
  }
  EXPECT_THROW(runTask(m.saveFolder(ChatFolder{.id = QStringLiteral("x"), .name = QStringLiteral("x"), .chats = {}})),
               ApiError);
  EXPECT_EQ(m.folders().size(), 12u);
}

TEST_F(Folders, FiveConflictsGiveTheErrorAndAnUnreadableDocumentIsKept) {
  Profile& vera = device(QStringLiteral("vera"));
  ChatFoldersModel m(*vera.client);
  runTask(m.load());
  refuseAll(QStringLiteral("chats"));
  try {
    runTask(m.togglePin(1));
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), QStringLiteral("conflict"));
    EXPECT_EQ(e.message(), QStringLiteral("Не удалось сохранить: папки постоянно меняет другое устройство"));
  }
  // Each attempt is one PUT, and the fifth refusal ends the retries.
  EXPECT_EQ(puts(QStringLiteral("chats")), 5);
  // A pin that was never stored must not show locally.
  EXPECT_TRUE(m.pinned().empty());
  server.clearAnswers();

  // A document sealed by another account: not read, not written over.
  Profile& gleb = device(QStringLiteral("gleb"));
  store(gleb, QStringLiteral("chats"), Json{{"v", 1}, {"pinned", {1}}});
  // Vera's vault cannot open what was sealed for gleb.
  blob(vera, QStringLiteral("chats")) = blob(gleb, QStringLiteral("chats"));
  const QByteArray kept = blob(vera, QStringLiteral("chats")).blob;
  // The load itself does not throw; the refusal comes with the first change, before the stored
  // bytes are touched.
  runTask(m.load());
  EXPECT_THROW(runTask(m.togglePin(2)), StateError);
  EXPECT_EQ(blob(vera, QStringLiteral("chats")).blob, kept);
}

}  // namespace
}  // namespace pelk::testing
