// Shares from the system: Alice's window takes them from a real queue folder into a chat
// with Bob on the test server; a scripted channel gives the native side's other answers.
#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include "chat/composer_media.h"
#include "chat/incoming_share.h"
#include "home_fixture.h"
#include "platform/share_queue.h"
#include "state/groups_model.h"
#include "state/message_markup.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// Drives the share gate of Alice's window from end to end: a share is queued, the gate is told to
// check, and the dialogs it opens are operated by object name. Results are read from Bob's thread,
// the queue's remaining ids and the bars shown. The fixture puts its own queue in as the gate's
// channel and restores the previous one at the end. Shares that are sent, cancelled or reported as
// gone leave the queue, while a refused chat or a changed account keeps them there. The group
// fixture adds a chat whose rules restrict what can be shared.
const QString kRefused = QStringLiteral("В этот чат сейчас нельзя отправить выбранные файлы или сообщение. Выбери другой чат.");
const QString kFailed = QStringLiteral("Не удалось принять отправку. Открой Pelk ещё раз, чтобы повторить.");

// The native side as a script: the next answers of "pending" and the acknowledged ids.
class ScriptedShares : public ShareChannel {
 public:
  std::vector<std::function<QVariant()>> answers;
  QStringList acked;
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override {
    if (method == QLatin1String("ack")) {
      acked << args.value(QStringLiteral("id")).toString();
      co_return QVariant();
    }
    // With no script left the reply is an invalid QVariant, which the gate takes as nothing
    // waiting.
    if (answers.empty()) co_return QVariant();
    // The answer is taken off the list before it runs, so one that throws is used up too and the
    // next call does not meet it again.
    auto next = answers.front();
    answers.erase(answers.begin());
    co_return next();
  }
};

class IncomingShare : public test::HomeFixture {
 protected:
  void SetUp() override {
    // Done before the base set-up builds the window, so a check made during start-up already asks
    // this queue.
    old = IncomingShareGate::useChannel(&queue);
    HomeFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this test the
    // lines below would use clients that may not exist.
    if (HasFatalFailure()) return;
    chat = openChatWithBob();
    // Bob's thread has to be open because received() reads the messages from his side.
    runTask(b->chats->openThread(chat));
    ASSERT_TRUE(waitUntil([&] { return gate() != nullptr; }));
  }
  void TearDown() override {
    // The hook is global and a test's lambda captures its locals by reference; left in place, it
    // would reach into a finished test.
    ComposerMediaHooks::current().confirmSend = nullptr;
    HomeFixture::TearDown();
    // Restored only after the base tear-down, so the gate has a live channel for as long as the
    // window can use it.
    IncomingShareGate::useChannel(old);
  }
  IncomingShareGate* gate() const { return ws ? ws->findChild<IncomingShareGate*>() : nullptr; }
  // Missing and hidden widgets both give nullptr, so shown() means visible, not merely created.
  template <typename T = QWidget>
  T* find(const QString& name) const {
    T* w = window.findChild<T*>(name);
    return w && w->isVisible() ? w : nullptr;
  }
  bool shown(const QString& name) const { return find(name) != nullptr; }
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = files.filePath(name);
    QFile f(path);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The file is closed by the destructor of f on return, so callers get the path of a fully
    // written file.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // The picker's row of a chat.
  QAbstractButton* rowOf(qint64 id) const {
    // The rows share one object name, so the chat is told apart by the chatId property. A hidden
    // row counts as not offered.
    for (auto* row : window.findChildren<QAbstractButton*>(QStringLiteral("share.row"))) {
      if (row->isVisible() && row->property("chatId").toLongLong() == id) return row;
    }
    return nullptr;
  }
  void pick(qint64 id) {
    ASSERT_TRUE(waitUntil([&] { return rowOf(id) != nullptr; }));
    QTest::mouseClick(rowOf(id), Qt::LeftButton);
  }
  void click(const QString& name) {
    // Waits for enabled as well as visible, since a click on a disabled button has no effect and
    // the test would fail later, at a less telling place.
    ASSERT_TRUE(waitUntil([&] {
      auto* b = find<QAbstractButton>(name);
      return b && b->isEnabled();
    })) << name.toStdString();
    QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton);
  }
  // Bob's messages from Alice in the chat, oldest first.
  std::vector<ChatMessagePtr> received(qint64 in, size_t count) {
    std::vector<ChatMessagePtr> out;
    // Waits for at least count messages, up to 60 seconds, then returns what the last poll found.
    // On a timeout the result is shorter, so callers check the size before indexing.
    EXPECT_TRUE(waitUntil(
        [&] {
          // Each poll starts afresh; without this a message would be collected once per poll.
          out.clear();
          for (const auto& m : b->chats->thread(in).messages) {
            if (m->id != 0 && m->senderId == a->id()) out.push_back(m);
          }
          return out.size() >= count;
        },
        60000));
    return out;
  }

  // Must stay above queue: members are initialised in order of declaration, and queue takes its
  // folder from profile.path().
  QTemporaryDir profile, files;
  ShareQueue queue{ShareQueue::folderIn(profile.path())};
  qint64 chat = 0;
  ShareChannel* old = nullptr;
};

TEST_F(IncomingShare, HandedOverFilesGoThroughThePickerAndTheCaptionDialogToBob) {
  // Holds bold markers and a backslash, both of which would change if the caption were read as
  // markup instead of plain text.
  const QString text = QStringLiteral("**не жирный** C:\\путь");
  const QString pdf = write(QStringLiteral("отчёт.pdf"), "%PDF-1.4 report");
  const QString txt = write(QStringLiteral("заметка.txt"), "note");
  ASSERT_TRUE(queue.enqueue({pdf, txt}, text));
  // Goes through the queue's own signal, where the other tests call check() directly.
  emit queue.handedOver();
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("share.target")); }));
  // With files in the share the label gives their number, even though there is a text as well.
  EXPECT_EQ(find<QLabel>(QStringLiteral("share.text"))->text(), QStringLiteral("Файлов: 2"));
  EXPECT_TRUE(shown(QStringLiteral("share.saved")));
  // The search keeps names that contain the query.
  QTest::keyClicks(find<QLineEdit>(QStringLiteral("share.query")), QStringLiteral(" BO"));
  // The query has a leading blank and capitals, yet Bob's row stays: blanks around it and letter
  // case do not count. The saved row goes because it does not match.
  ASSERT_TRUE(waitUntil([&] { return !shown(QStringLiteral("share.saved")) && rowOf(chat); }));

  pick(chat);
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("caption.dialog")); }));
  // The chat is already open behind the caption dialog, before anything is sent.
  EXPECT_EQ(ws->controller().openChatId().value_or(0), chat);
  click(QStringLiteral("caption.send"));
  const auto got = received(chat, 2);
  ASSERT_EQ(got.size(), 2u);
  // One message per file, in the order they were queued; the caption is checked on the first.
  EXPECT_EQ(got[0]->content->media()->name, QStringLiteral("отчёт.pdf"));
  EXPECT_EQ(got[1]->content->media()->name, QStringLiteral("заметка.txt"));
  // The caption arrives as the text that was shared: no bold, the backslash kept.
  const auto parts = parseMessageText(got[0]->content->text());
  ASSERT_EQ(parts.size(), 1);
  EXPECT_EQ(parts[0].text, text);
  EXPECT_TRUE(parts[0].formats.isEmpty());
  EXPECT_TRUE(waitUntil([&] { return queue.ids().isEmpty() && !gate()->busy(); }));
}

TEST_F(IncomingShare, TwoTextSharesFollowEachOtherAndACancelDropsOne) {
  ASSERT_TRUE(queue.enqueue({}, QStringLiteral("смотри *это* \\o/")));
  ASSERT_TRUE(queue.enqueue({}, QStringLiteral("второй")));
  gate()->check();
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("share.target")); }));
  EXPECT_EQ(find<QLabel>(QStringLiteral("share.text"))->text(), QStringLiteral("смотри *это* \\o/"));
  pick(chat);
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("share.textDialog")); }));
  auto* field = find<QPlainTextEdit>(QStringLiteral("share.field"));
  EXPECT_EQ(field->toPlainText(), QStringLiteral("смотри *это* \\o/"));
  // Only blanks: nothing to send.
  field->setPlainText(QStringLiteral("  \n "));
  EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("share.send"))->isEnabled());
  field->setPlainText(QStringLiteral("смотри *это* \\o/"));
  click(QStringLiteral("share.send"));
  const auto got = received(chat, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(plainMessageText(got[0]->content->text()), QStringLiteral("смотри *это* \\o/"));
  // A single part means the asterisks were not read as formatting, which would have split the
  // text.
  EXPECT_EQ(parseMessageText(got[0]->content->text()).size(), 1);

  // The second follows without anything done; cancelled, it is gone for good.
  ASSERT_TRUE(waitUntil([&] {
    auto* label = find<QLabel>(QStringLiteral("share.text"));
    return label && label->text() == QStringLiteral("второй");
  }));
  click(QStringLiteral("share.cancel"));
  ASSERT_TRUE(waitUntil([&] { return queue.ids().isEmpty() && !gate()->busy(); }));
  gate()->check();
  // An absence cannot be waited for, so the event loop runs a little to give an unwanted picker
  // time to appear.
  pelk::testing::spin(50);
  EXPECT_FALSE(shown(QStringLiteral("share.target")));
  EXPECT_EQ(received(chat, 1).size(), 1u);
}

TEST_F(IncomingShare, AFileGoneSinceQueueingIsShownAndDropped) {
  const QString path = write(QStringLiteral("ушёл.pdf"), "%PDF");
  ASSERT_TRUE(queue.enqueue({path}));
  // Removed between queueing and the check, so enqueue() succeeds and the loss is only found when
  // the gate takes the share.
  QFile::remove(path);
  gate()->check();
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("dialog.text")); }));
  EXPECT_EQ(find<QLabel>(QStringLiteral("dialog.text"))->text(), QStringLiteral("Файл «ушёл.pdf» больше недоступен."));
  // A plain notice with one button: there is nothing to choose, and closing it drops the share.
  EXPECT_FALSE(shown(QStringLiteral("dialog.no")));
  click(QStringLiteral("dialog.yes"));
  EXPECT_TRUE(waitUntil([&] { return queue.ids().isEmpty(); }));
}

// Files of the threshold size and more reach the send path as a ranged source, without a path.
TEST_F(IncomingShare, ALargeSharedFileIsReadInPieces) {
  std::vector<OutgoingItemPtr> seen;
  // Stands in for the caption dialog. Keeping the item pointers lets the test look at them after
  // the hook has returned, and nullopt is the answer of a dialog closed without sending.
  ComposerMediaHooks::current().confirmSend = [&](QWidget*, std::vector<OutgoingItemPtr> items,
                                                   QString) -> QCoro::Task<std::optional<CaptionResult>> {
    seen = items;
    co_return std::nullopt;
  };
  // Exactly the threshold, so this checks the boundary itself: a file of that size already gets a
  // source, while the one-byte file is held as bytes.
  QByteArray big(kIncomingSourceThreshold, 'z');
  ASSERT_TRUE(queue.enqueue({write(QStringLiteral("big.bin"), big), write(QStringLiteral("small.bin"), "s")}));
  big.clear();
  gate()->check();
  pick(chat);
  // Closed without sending still consumes the share.
  ASSERT_TRUE(waitUntil([&] { return queue.ids().isEmpty(); }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0]->source.has_value());
  EXPECT_FALSE(seen[0]->bytes.has_value());
  EXPECT_EQ(seen[0]->size(), kIncomingSourceThreshold);
  EXPECT_FALSE(seen[0]->path.has_value());
  EXPECT_TRUE(seen[1]->bytes.has_value());
  EXPECT_FALSE(seen[1]->path.has_value());
}

TEST_F(IncomingShare, ASignInToAnotherAccountKeepsTheShare) {
  ASSERT_TRUE(queue.enqueue({}, QStringLiteral("не сюда")));
  gate()->check();
  ASSERT_TRUE(waitUntil([&] { return rowOf(chat) != nullptr; }));
  // The account changes while the picker is open, so the choice below comes from a list made for
  // Alice and must not lead to a send as Bob.
  session.attach(b->client.get());
  pick(chat);
  ASSERT_TRUE(waitUntil([&] { return !gate()->busy(); }));
  EXPECT_FALSE(shown(QStringLiteral("share.textDialog")));
  // Still queued, unlike after a cancel, so the share can be offered again.
  EXPECT_EQ(queue.ids().size(), 1);
  session.attach(a->client.get());
}

// The chat choice and the text dialog, each opened in every look.
TEST_F(IncomingShare, ShotsOfTheDialogs) {
  for (const bool dark : {false, true}) {
    for (const double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      // At 1.5 the window is 1600 wide, about 1067 unscaled units against 1280 at 1.0, so the
      // dialogs are also shown with less room.
      window.resize(scale > 1 ? QSize(1600, 1000) : QSize(1280, 800));
      const QString look = QString(dark ? "_night" : "_day") + (scale > 1 ? "_150" : "_100");
      ASSERT_TRUE(queue.enqueue({}, QStringLiteral("Посмотри, какая подборка статей о том, как устроены сквозное "
                                                   "шифрование и обмен ключами между устройствами")));
      gate()->check();
      ASSERT_TRUE(waitUntil([&] { return rowOf(chat) != nullptr; }));
      shot(QStringLiteral("share"), QStringLiteral("target") + look);
      pick(chat);
      ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("share.textDialog")); }));
      shot(QStringLiteral("share"), QStringLiteral("text") + look);
      click(QStringLiteral("share.textCancel"));
      // The cancelled share must be gone before the next look, or the next check would find two.
      ASSERT_TRUE(waitUntil([&] { return queue.ids().isEmpty() && !gate()->busy(); }));
      ws->controller().home();
      pelk::testing::spin(50);
    }
  }
}

// The native side's other answers.
TEST_F(IncomingShare, AnswersOfTheNativeSide) {
  ScriptedShares script;
  IncomingShareGate::useChannel(&script);
  struct Case {
    const char* what;
    // A function rather than a value, so that a case can throw as well as answer.
    std::function<QVariant()> answer;
    std::function<void()> user;  // what the user does once it settles
    QStringList acked;
    // Empty means that no bar may appear at all.
    QString bar;
  };
  auto map = [](QVariantMap m) { return [m] { return QVariant(m); }; };
  // Where the user is shown a dialog and closes it, the id is acknowledged. A missing handler
  // stays silent; the other failures show the general message and acknowledge nothing.
  const std::vector<Case> cases = {
      {"error from the native side",
       map({{"id", "e1"}, {"error", "Нет места на диске"}}),
       [&] {
         ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("dialog.text")); }));
         EXPECT_EQ(find<QLabel>(QStringLiteral("dialog.title"))->text(), QStringLiteral("Не удалось принять файлы"));
         EXPECT_EQ(find<QLabel>(QStringLiteral("dialog.text"))->text(), QStringLiteral("Нет места на диске"));
         click(QStringLiteral("dialog.yes"));
       },
       {"e1"}, {}},
      {"no files and no text: the text dialog opens empty",
       map({{"id", "t1"}}),
       [&] {
         pick(chat);
         ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("share.textDialog")); }));
         EXPECT_TRUE(find<QPlainTextEdit>(QStringLiteral("share.field"))->toPlainText().isEmpty());
         EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("share.send"))->isEnabled());
         click(QStringLiteral("share.textCancel"));
       },
       {"t1"}, {}},
      {"no handler", [] () -> QVariant { throw ChannelMissing(QStringLiteral("pelk/share")); }, nullptr, {}, {}},
      {"native failure", [] () -> QVariant { throw ChannelError(QStringLiteral("io"), QStringLiteral("сбой")); }, nullptr,
       {}, kFailed},
      {"no id", map({{"text", "без id"}}), nullptr, {}, kFailed},
      {"a file that cannot be read",
       map({{"id", "f1"}, {"files", QVariantList{QVariantMap{{"name", "x.pdf"}, {"path", "/nonexistent/x.pdf"}}}}}),
       [&] { pick(chat); }, {}, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases expect the same text, so a bar left from the previous one would let the next
    // pass without showing its own.
    for (auto* bar : window.findChildren<TransientBar*>()) bar->close();
    ASSERT_TRUE(waitUntil([&] { return bars().isEmpty(); }));
    script.acked.clear();
    script.answers = {c.answer};
    gate()->check();
    if (c.user) c.user();
    // Not being busy is not enough, as it also holds before the gate has started; the emptied
    // script shows that the answer was really fetched.
    ASSERT_TRUE(waitUntil([&] { return !gate()->busy() && script.answers.empty(); }));
    pelk::testing::spin(20);
    EXPECT_EQ(script.acked, c.acked);
    if (c.bar.isEmpty()) {
      EXPECT_TRUE(bars().isEmpty()) << bars().join(QLatin1Char('|')).toStdString();
    } else {
      EXPECT_TRUE(waitUntil([&] { return bars().contains(c.bar); }));
    }
  }
  // The script is a local of this test, so the queue goes back in before it is destroyed and the
  // gate never holds a dead channel.
  IncomingShareGate::useChannel(&queue);
}

class IncomingShareGroup : public IncomingShare {
 protected:
  void SetUp() override {
    IncomingShare::SetUp();
    if (HasFatalFailure()) return;
    gb = &b->withGroups();
    a->withGroups();
    auto alice = runTask(b->client->users().get(a->id()));
    group = runTask(gb->create(QStringLiteral("Клуб"), {*alice}));
    // Bob creates the group, so Alice's model learns of it only later; the picker can offer it
    // from then on.
    ASSERT_TRUE(waitUntil([&] { return a->chats->byId(group).has_value(); }));
  }
  GroupsModel* gb = nullptr;
  qint64 group = 0;
};

TEST_F(IncomingShareGroup, PicturesAreRefusedWherePhotosAreOffAndSilencedChatsAreNotOffered) {
  runTask(gb->configure(group, Json{{"policy", {{"photos", false}}}}));
  // The choice is judged by Alice's own copy of the policy, so the check has to wait until the
  // change reaches her.
  ASSERT_TRUE(waitUntil([&] { return !a->chats->byId(group)->policy.photos; }));
  const QString pdf = write(QStringLiteral("a.pdf"), "%PDF-1.4");
  // One picture among the files is enough to refuse the whole share; the PDF is not sent alone.
  ASSERT_TRUE(queue.enqueue({pdf, write(QStringLiteral("b.jpg"), "jpeg")}));
  gate()->check();
  pick(group);
  ASSERT_TRUE(waitUntil([&] { return bars().contains(kRefused); }));
  ASSERT_TRUE(waitUntil([&] { return !gate()->busy(); }));
  // A refusal keeps the share in the queue, whereas the cancel further down removes it.
  EXPECT_EQ(queue.ids().size(), 1);
  EXPECT_FALSE(shown(QStringLiteral("caption.dialog")));
  // Offered again at the next check; cancelled, dropped.
  gate()->check();
  ASSERT_TRUE(waitUntil([&] { return rowOf(group) != nullptr; }));
  click(QStringLiteral("share.cancel"));
  ASSERT_TRUE(waitUntil([&] { return queue.ids().isEmpty() && !gate()->busy(); }));

  // Two documents pass.
  ASSERT_TRUE(queue.enqueue({pdf, write(QStringLiteral("c.pdf"), "%PDF-1.5")}));
  gate()->check();
  pick(group);
  click(QStringLiteral("caption.send"));
  runTask(b->chats->openThread(group));
  EXPECT_EQ(received(group, 2).size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return queue.ids().isEmpty() && !gate()->busy(); }));

  // A silenced member is not offered the group, though the chat accepts requests.
  runTask(gb->silence(group, a->id(), GroupsModel::kForever));
  ASSERT_TRUE(waitUntil([&] { return !a->chats->byId(group)->canPost(); }));
  // Shows that canSend() alone would let the group through: the picker has to ask canPost() too.
  ASSERT_TRUE(a->chats->canSend(group));
  ASSERT_TRUE(queue.enqueue({}, QStringLiteral("текст")));
  gate()->check();
  // Bob's row is awaited first, so the list is known to be filled and the missing group row below
  // means something.
  ASSERT_TRUE(waitUntil([&] { return rowOf(chat) != nullptr; }));
  EXPECT_EQ(rowOf(group), nullptr);
  EXPECT_FALSE(shareAllowedIn(*a->chats, *a->chats->byId(group), {}));
  click(QStringLiteral("share.cancel"));
}

}  // namespace
