// The notifier between two real clients on the test server: Bob writes or calls, and Alice's
// notifier shows notifications on a recording platform and plays tones on recording players.
#include <gtest/gtest.h>

#include <algorithm>

#include "calls/tests/call_fixture.h"
#include "data/prefs.h"
#include "identity.h"
#include "notify/alarm_rules.h"
#include "notify/notifier.h"
#include "release_list.h"
#include "server_releases.h"
#include "state/groups_model.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

// What a notifier did on its recording platform, players and window hooks.
struct Watched {
  std::shared_ptr<FakeNotifyPlatform> platform = std::make_shared<FakeNotifyPlatform>();
  std::shared_ptr<FakeTones> ding = std::make_shared<FakeTones>();
  std::shared_ptr<FakeTones> siren = std::make_shared<FakeTones>();
  int windowShown = 0;
  std::vector<int> tray;

  std::unique_ptr<Notifier> make(PelkClient* client, CallManager& calls) {
    NotifierDeps deps;
    deps.platform = platform;
    deps.messageTones = ding;
    deps.sirenTones = siren;
    deps.showWindow = [this] { ++windowShown; };
    deps.trayUnread = [this](int n) { tray.push_back(n); };
    auto notifier = std::make_unique<Notifier>(client, calls, std::move(deps));
    runTask(notifier->start());
    return notifier;
  }
  const FakeNotifyPlatform::Toast* toast(qint64 id) const { return platform->shown(id); }
};

class NotifierFlow : public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    if (HasFatalFailure()) return;
    notifier = w.make(a->client.get(), calls);
    notifier->lifecycleChanged(Notifier::Lifecycle::hidden);
  }
  void TearDown() override {
    notifier.reset();
    TwoClients::TearDown();
  }
  // Bob writes in a chat; Alice has it once her notifier has handled it.
  void bobWrites(const QString& text, qint64 in = 0) {
    const qint64 target = in ? in : chat;
    const size_t before = w.platform->toasts.size() + w.ding->plays.size();
    // A chat never opened keeps no thread, and a message that comes before one is made only
    // moves the chat list: make Alice's thread first, so the message lands in it.
    a->chats->thread(target);
    runTask(b->chats->sendText(target, text));
    // Delivery goes through the server and both devices' sealing: slow on a loaded machine.
    ASSERT_TRUE(waitUntil([&] {
      const auto& m = a->chats->thread(target).messages;
      return !m.empty() && m.back()->content && m.back()->content->text() == text;
    }, 40000)) << "Alice: " << texts(*a->chats, target).join(u'|').toStdString()
                << "; Bob: " << texts(*b->chats, target).join(u'|').toStdString();
    // Handling is asynchronous (a user fetch for the title): let it finish.
    waitUntil([&] { return w.platform->toasts.size() + w.ding->plays.size() > before; }, 1500);
  }
  void setRules(const QList<AlarmRule>& rules) { runTask(a->prefs->setAlarmRules(encodeAlarmRules(rules))); }

  Watched w;
  CallManager calls{quietCallDeps()};
  std::unique_ptr<Notifier> notifier;
};

// Behind other windows every message of Bob's becomes Alice's notification under the chat's
// identifier, worded by the preview setting and by mentions.
TEST_F(NotifierFlow, MessagesBehindTheWindowBecomeNotificationsWordedBySettings) {
  struct Case {
    bool preview;
    QString text;
    QString body;
  };
  const std::vector<Case> cases{
      {true, QStringLiteral("привет"), QStringLiteral("привет")},
      {false, QStringLiteral("секрет"), QStringLiteral("Новое сообщение")},
      {true, QStringLiteral("@alice смотри"), QStringLiteral("Вас упомянули: @alice смотри")},
      {false, QStringLiteral("@alice смотри ещё"), QStringLiteral("Вас упомянули")},
  };
  for (const Case& c : cases) {
    runTask(notifier->setPreview(c.preview));
    bobWrites(c.text);
    const auto* toast = w.toast(chat);
    ASSERT_TRUE(toast) << c.text.toStdString();
    EXPECT_EQ(toast->title, QStringLiteral("bob display"));
    EXPECT_EQ(toast->body, c.body) << c.text.toStdString();
    EXPECT_EQ(toast->chatId, chat);
    EXPECT_FALSE(toast->call);
  }
  EXPECT_EQ(w.platform->toasts.size(), cases.size());
  EXPECT_TRUE(w.ding->plays.empty());
  // Switched off: nothing at all.
  runTask(notifier->setMessages(false));
  bobWrites(QStringLiteral("тишина"));
  EXPECT_EQ(w.platform->toasts.size(), cases.size());
  EXPECT_FALSE(a->prefs->notifyMessages());
}

// In front the window gets no notification: a sound for a chat that is not on screen, and
// nothing for the one that is or with sounds off.
TEST_F(NotifierFlow, InFrontOnlyTheMessageSoundPlaysAndNotForTheOpenChat) {
  notifier->lifecycleChanged(Notifier::Lifecycle::resumed);
  bobWrites(QStringLiteral("раз"));
  ASSERT_EQ(w.ding->plays.size(), 1u);
  EXPECT_EQ(w.ding->lastVolume, Notifier::kMessageVolume);
  EXPECT_FALSE(w.ding->plays[0].loop);
  EXPECT_GT(w.ding->stops, 0);

  runTask(a->chats->openThread(chat));
  a->chats->setVisibleChatId(chat);
  bobWrites(QStringLiteral("два"));
  a->chats->setVisibleChatId(std::nullopt);
  runTask(notifier->setSound(false));
  bobWrites(QStringLiteral("три"));
  EXPECT_EQ(w.ding->plays.size(), 1u);
  EXPECT_TRUE(w.platform->toasts.empty());
}

// The unread total of unmuted chats reaches the title and the tray once per change; reading
// the chat takes its notification away.
TEST_F(NotifierFlow, UnreadTotalReachesTitleAndTrayAndReadingClearsTheNotification) {
  ASSERT_TRUE(waitUntil([&] { return notifier->unread() == 0; }));
  EXPECT_EQ(w.platform->title, QStringLiteral("Pelk"));
  ASSERT_EQ(w.tray, std::vector<int>{0});
  bobWrites(QStringLiteral("первое"));
  bobWrites(QStringLiteral("второе"));
  ASSERT_TRUE(waitUntil([&] { return notifier->unread() == 2; }));
  EXPECT_EQ(w.platform->title, QStringLiteral("Pelk (2)"));
  EXPECT_EQ(w.tray, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(w.toast(chat));

  runTask(a->chats->markRead(chat));
  ASSERT_TRUE(waitUntil([&] { return notifier->unread() == 0; }));
  EXPECT_EQ(w.platform->title, QStringLiteral("Pelk"));
  EXPECT_FALSE(w.toast(chat));
  EXPECT_EQ(w.platform->cancels, std::vector<qint64>{chat});

  // A muted chat counts for nothing and stays silent unless Alice is mentioned.
  runTask(a->chats->mute(chat, std::nullopt));
  bobWrites(QStringLiteral("молчу"));
  EXPECT_FALSE(w.toast(chat));
  EXPECT_EQ(notifier->unread(), 0);
  bobWrites(QStringLiteral("@alice срочно"));
  ASSERT_TRUE(w.toast(chat));
  EXPECT_EQ(w.toast(chat)->body, QStringLiteral("Вас упомянули: @alice срочно"));
}

// A group's notification carries the group's title and the author before the text.
TEST_F(NotifierFlow, GroupNotificationsNameTheGroupAndTheAuthor) {
  GroupsModel& groups = b->withGroups();
  a->withGroups();
  auto alice = runTask(b->client->users().get(a->id()));
  ASSERT_TRUE(alice);
  const qint64 group = runTask(groups.create(QStringLiteral("Дача"), {*alice}));
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(group).has_value(); }));
  bobWrites(QStringLiteral("шашлыки в субботу"), group);
  ASSERT_TRUE(w.toast(group));
  EXPECT_EQ(w.toast(group)->title, QStringLiteral("Дача"));
  EXPECT_EQ(w.toast(group)->body, QStringLiteral("bob display: шашлыки в субботу"));
  runTask(notifier->setPreview(false));
  bobWrites(QStringLiteral("@alice ты едешь?"), group);
  EXPECT_EQ(w.toast(group)->body, QStringLiteral("bob display: Вас упомянули"));
}

// A click opens the chat through the home's opener, also when it came before the home.
TEST_F(NotifierFlow, AClickOpensTheChatOnceTheHomeAttaches) {
  bobWrites(QStringLiteral("загляни"));
  ASSERT_TRUE(w.platform->tap(chat));
  EXPECT_EQ(w.windowShown, 1);
  std::vector<qint64> opened;
  notifier->attach([&](qint64 id) { opened.push_back(id); });
  EXPECT_EQ(opened, std::vector<qint64>{chat});
  // The new-version notification only brings the window forward.
  runTask(w.platform->show(QStringLiteral("Вышла версия Pelk 9.9.9"), QString(), Notifier::kUpdateToast, 0));
  ASSERT_TRUE(w.platform->tap(Notifier::kUpdateToast));
  EXPECT_EQ(w.windowShown, 2);
  EXPECT_EQ(opened, std::vector<qint64>{chat});
  notifier->detach();
  bobWrites(QStringLiteral("ещё"));
  ASSERT_TRUE(w.platform->tap(chat));
  notifier->attach([&](qint64 id) { opened.push_back(id); });
  EXPECT_EQ(opened, (std::vector<qint64>{chat, chat}));
}

// Coming back to the window with the chat on screen clears its notification; signing out
// clears all and resets the total.
TEST_F(NotifierFlow, ReturningToTheOpenChatAndSigningOutClearNotifications) {
  bobWrites(QStringLiteral("вернись"));
  ASSERT_TRUE(w.toast(chat));
  runTask(a->chats->openThread(chat));
  a->chats->setVisibleChatId(chat);
  notifier->lifecycleChanged(Notifier::Lifecycle::resumed);
  EXPECT_FALSE(w.toast(chat));
  a->chats->setVisibleChatId(std::nullopt);

  notifier->lifecycleChanged(Notifier::Lifecycle::hidden);
  bobWrites(QStringLiteral("пока"));
  ASSERT_TRUE(w.toast(chat));
  ASSERT_TRUE(waitUntil([&] { return notifier->unread() > 0; }));
  runTask(a->client->logout(false));
  ASSERT_TRUE(waitUntil([&] { return notifier->unread() == 0; }));
  EXPECT_FALSE(w.toast(chat));
  EXPECT_EQ(w.platform->title, QStringLiteral("Pelk"));
}

// A keyword of Bob's sounds the siren at full volume whatever the window, muting and message
// settings; another author, another server or no keyword leave it silent.
TEST_F(NotifierFlow, KeywordAlarmSoundsTheSirenWhateverTheSettings) {
  const QString server = a->client->server() + QStringLiteral("/");
  setRules({{server, a->id(), QStringLiteral("пожар"), std::nullopt},
            {QStringLiteral("https://elsewhere.example"), b->id(), QStringLiteral("пожар"), std::nullopt},
            {server, b->id(), QStringLiteral("  ПОЖАР "), std::nullopt}});
  notifier->lifecycleChanged(Notifier::Lifecycle::resumed);
  runTask(a->chats->mute(chat, std::nullopt));
  runTask(notifier->setMessages(false));
  bobWrites(QStringLiteral("просто так"));
  EXPECT_TRUE(w.siren->plays.empty());
  bobWrites(QStringLiteral("у нас Пожары!"));
  ASSERT_TRUE(waitUntil([&] { return !w.siren->plays.empty(); }));
  EXPECT_EQ(w.siren->plays[0].bytes, CallTones::siren());
  EXPECT_EQ(w.siren->lastVolume, 1.0);
  EXPECT_FALSE(w.siren->plays[0].loop);
  EXPECT_TRUE(w.ding->plays.empty());
  EXPECT_TRUE(w.platform->toasts.empty());

  // The rule's own sound; a stored value that is no JSON silences every rule.
  setRules({{server, b->id(), QStringLiteral("пожар"), QStringLiteral("bell")}});
  bobWrites(QStringLiteral("пожар"));
  ASSERT_TRUE(waitUntil([&] { return w.siren->plays.size() == 2; }));
  EXPECT_EQ(w.siren->plays[1].bytes, CallTones::bell());
  runTask(a->prefs->setAlarmRules(QStringLiteral("{не json")));
  bobWrites(QStringLiteral("пожар"));
  EXPECT_EQ(w.siren->plays.size(), 2u);
}

// A newer version is announced once, only behind the window, and its notification opens no chat.
TEST_F(NotifierFlow, ANewVersionIsAnnouncedOncePerVersionAndNeverInFront) {
  const SigningKeyPair signer = SigningKeyPair::generate();
  UpdatePlace place;
  place.dir = pa.dir.filePath(QStringLiteral("update"));
  place.program = pa.dir.filePath(QStringLiteral("app/pelk"));
  place.start = [](const QString&, const QStringList&, const QString&) { return false; };
  place.quit = [] {};
  UpdateModel updates(UpdateDeps{[this] { return url(); }, [] { return DevCa(); }, [this] { return a->prefs; },
                                 signer.publicKey(), place});
  notifier->setUpdates(&updates);
  const auto publish = [&](const QString& version, const QString& title) {
    const pelk::testing::ReleaseList list{.version = version, .title = title, .notes = QString()};
    for (auto& [name, bytes] : list.files(signer)) server.area<testserver::ReleasesArea>().files[name] = bytes;
  };
  const auto announced = [&] {
    return std::count_if(w.platform->toasts.begin(), w.platform->toasts.end(),
                         [](const auto& t) { return t.id == Notifier::kUpdateToast; });
  };

  publish(QStringLiteral("2.1.0"), QStringLiteral("Быстрее"));
  runTask(updates.check(true));
  ASSERT_TRUE(waitUntil([&] { return announced() == 1; }));
  const auto* toast = w.toast(Notifier::kUpdateToast);
  EXPECT_EQ(toast->title, QStringLiteral("Вышла версия Pelk 2.1.0"));
  EXPECT_EQ(toast->body, QStringLiteral("Быстрее"));
  EXPECT_EQ(toast->chatId, 0);
  ASSERT_TRUE(waitUntil([&] { return a->prefs->updateNotified() == QStringLiteral("2.1.0"); }));
  runTask(updates.check(true));
  pelk::testing::spin(30);
  EXPECT_EQ(announced(), 1);

  // Found in front: counted as announced, never shown.
  notifier->lifecycleChanged(Notifier::Lifecycle::resumed);
  publish(QStringLiteral("2.2.0"), QString());
  runTask(updates.check(true));
  ASSERT_TRUE(waitUntil([&] { return a->prefs->updateNotified() == QStringLiteral("2.2.0"); }));
  notifier->lifecycleChanged(Notifier::Lifecycle::hidden);
  runTask(updates.check(true));
  pelk::testing::spin(30);
  EXPECT_EQ(announced(), 1);

  publish(QStringLiteral("2.3.0"), QString());
  runTask(updates.check(true));
  ASSERT_TRUE(waitUntil([&] { return announced() == 2; }));
  EXPECT_EQ(w.toast(Notifier::kUpdateToast)->body, QStringLiteral("Нажмите, чтобы обновиться"));
  notifier->setUpdates(nullptr);
}

// Calls: Alice's notifier watches Bob's calls to her on virtual time.
class NotifierCalls : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    if (HasFatalFailure()) return;
    notifier = w.make(b->client.get(), *B->calls);
    notifier->lifecycleChanged(Notifier::Lifecycle::hidden);
  }
  void TearDown() override {
    notifier.reset();
    CallTest::TearDown();
  }
  qint64 callToast() const { return chat + Notifier::kCallToast; }
  bool toastGone() { return waitFor([&] { return !w.toast(callToast()); }); }

  Watched w;
  std::unique_ptr<Notifier> notifier;
};

// A call behind the window brings it forward once, shows the ringing notification, and
// takes it away when answered, leaving no missed-call notification.
TEST_F(NotifierCalls, AnIncomingCallShowsItsNotificationUntilAnswered) {
  ring(true);
  ASSERT_TRUE(waitFor([&] { return w.toast(callToast()) != nullptr; }));
  const auto* toast = w.toast(callToast());
  EXPECT_EQ(toast->title, QStringLiteral("alice display"));
  EXPECT_EQ(toast->body, QStringLiteral("Входящий видеозвонок"));
  EXPECT_EQ(toast->chatId, chat);
  EXPECT_TRUE(toast->call);
  EXPECT_EQ(w.windowShown, 1);
  answer();
  EXPECT_TRUE(toastGone());
  EXPECT_EQ(w.windowShown, 1);
  EXPECT_EQ(w.platform->toasts.size(), 1u);
}

// A call that rings out unanswered behind the window leaves a missed-call notification; in
// front it leaves none, and a keyword alarm never sounds during a call.
TEST_F(NotifierCalls, AMissedCallLeavesANotificationOnlyBehindTheWindow) {
  ring();
  ASSERT_TRUE(waitFor([&] { return w.toast(callToast()) != nullptr; }));
  EXPECT_EQ(w.toast(callToast())->body, QStringLiteral("Входящий звонок"));
  runTask(b->prefs->setAlarmRules(encodeAlarmRules({{b->client->server(), a->id(), QStringLiteral("алло"), {}}})));
  // A message that comes before the chat's thread is made only moves the chat list, and on a
  // busy machine the text can reach Bob before the send below returns: make his thread first.
  b->chats->thread(chat);
  runTask(a->chats->sendText(chat, QStringLiteral("алло, ответь")));
  // The call's own record may land after the text, so the text need not be the last message.
  ASSERT_TRUE(waitFor([&] {
    const auto& m = b->chats->thread(chat).messages;
    return std::any_of(m.begin(), m.end(), [](const ChatMessagePtr& x) {
      return x->content && x->content->text() == QStringLiteral("алло, ответь");
    });
  })) << [&] {
    std::string out;
    for (const auto& x : b->chats->thread(chat).messages)
      out += (x->content ? x->content->text().toStdString() : std::string("(none)")) + "; ";
    return out;
  }();
  pelk::testing::spin(50);
  EXPECT_TRUE(w.siren->plays.empty());

  runTask(A->calls->hangup());
  const auto missedToast = [&]() -> const FakeNotifyPlatform::Toast* {
    for (const auto& t : w.platform->toasts) {
      if (t.body == QStringLiteral("Пропущенный звонок")) return &t;
    }
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return missedToast() != nullptr; }));
  EXPECT_EQ(missedToast()->id, callToast());
  EXPECT_EQ(missedToast()->title, QStringLiteral("alice display"));
  EXPECT_FALSE(missedToast()->call);
  EXPECT_EQ(w.toast(callToast())->body, QStringLiteral("Пропущенный звонок"));
  settle();

  // In front: the window comes forward, and nothing is left behind.
  notifier->lifecycleChanged(Notifier::Lifecycle::resumed);
  const size_t before = w.platform->toasts.size();
  const int shown = w.windowShown;
  ring();
  ASSERT_TRUE(waitFor([&] { return w.windowShown == shown + 1; }));
  runTask(A->calls->hangup());
  ASSERT_TRUE(waitFor([&] { return B->phase() == CallPhase::ended; }));
  pelk::testing::spin(50);
  EXPECT_EQ(w.platform->toasts.size(), before);
}

}  // namespace
}  // namespace pelk::test
