// The composer with two real clients on the test server, driven through its widgets.
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "chat/composer.h"
#include "chat/composer_media.h"
#include "chat/mention_suggestions.h"
#include "chat/rich_text_field.h"
#include "appearance/appearance.h"
#include "providers/runtime_scope.h"
#include "chat_screen.h"
#include "fixed_runtime.h"
#include "look_shots.h"
#include "chats_fixture.h"
#include "state/message_markup.h"
#include "theme/animation.h"
#include "widgets/glass_backdrop.h"
#include "widgets/menus.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Drives one client's composer by key presses and clicks, then checks the field, both clients'
// threads and the requests the test server recorded. open() builds the Screen that field(),
// state(), type(), key() and bannerTitle() work on, so it has to run before them. Sending and
// delivery finish later than the key press, so arrived() waits on a thread until the text is
// there. Checks made with no wait straight after a key therefore show what the composer does on
// its own, before the server has answered.
class ComposerTest : public TwoClients {
 protected:
  void SetUp() override {
    // Reduced motion is a process-wide switch, so TearDown turns it back for the tests that
    // follow.
    Motion::setReduced(true);
    peerName = QStringLiteral("bobby");  // a username others can mention
    TwoClients::SetUp();
  }
  void TearDown() override {
    // The screen was built on a client owned by the base fixture, so it has to go before the base
    // tears the clients down.
    screen.reset();
    TwoClients::TearDown();
    ComposerMediaHooks::current() = {};
    Motion::setReduced(false);
  }
  Screen& open(ChatClient& who, QSize size = {420, 720}) {
    // The new Screen is built before the assignment destroys an old one, so a test that reopens
    // the page calls screen.reset() first.
    screen = std::make_unique<Screen>(who, chat, size);
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  RichTextField* field() { return screen->window.findChild<RichTextField*>(QStringLiteral("composer.field")); }
  ComposerState& state() { return ComposerState::of(*screen->page); }
  // Characters go in at the cursor or replace the selection, which is why the edit tests call
  // selectAll() before typing a new text.
  void type(const QString& text) {
    field()->setFocus();
    // Key by key, with the text each key gives (Cyrillic included).
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, field(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(field(), k, mods); }
  // The newest message of a thread once its text is as expected.
  ChatMessagePtr arrived(ChatClient& who, const QString& text) {
    // Stays null if the wait times out: EXPECT only records the failure, so a caller that
    // dereferences the result should assert it first.
    ChatMessagePtr out;
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& m : who.chats->thread(chat).messages) {
        // Messages with id 0 are passed over, so the result has an id fit for a request path or a
        // reply check. There is no break, so of several equal texts the last in the thread wins.
        if (m->id != 0 && m->content && m->content->text() == text) out = m;
      }
      return out != nullptr;
    })) << text.toStdString();
    return out;
  }
  // A missing label and a hidden one both give an empty string, so an empty title means that no
  // banner is on screen.
  QString bannerTitle() {
    auto* l = screen->window.findChild<QLabel*>(QStringLiteral("composer.bannerTitle"));
    return l && l->isVisible() ? l->text() : QString();
  }

  std::unique_ptr<Screen> screen;
};

TEST_F(ComposerTest, TypedTextReachesThePeerAndTheFieldIsEmptyAtOnce) {
  testing::runTask(b->chats->openThread(chat));
  Screen& s = open(*a);
  ASSERT_NE(field(), nullptr);
  EXPECT_FALSE(s.has(QStringLiteral("composer.send")));  // nothing to send yet
  type(QStringLiteral("Привет, Боб"));
  EXPECT_TRUE(s.has(QStringLiteral("composer.send")));
  s.shot(QStringLiteral("composer_typed"));
  key(Qt::Key_Return);
  EXPECT_TRUE(field()->toPlainText().isEmpty());
  arrived(*b, QStringLiteral("Привет, Боб"));

  // Spaces alone send nothing and stay; Shift+Enter is a new line.
  type(QStringLiteral("   "));
  key(Qt::Key_Return);
  // The spaces are still in the field, so it is cleared before the next text, which would
  // otherwise start with them.
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("   "));
  field()->clear();
  type(QStringLiteral("раз"));
  key(Qt::Key_Return, Qt::ShiftModifier);
  type(QStringLiteral("два"));
  s.click(QStringLiteral("composer.send"));
  arrived(*b, QStringLiteral("раз\nдва"));
}

// The server's hint for the empty field follows its announcements at once.
TEST_F(ComposerTest, ThePlaceholderFollowsTheServersHint) {
  FixedRuntime source;
  RuntimeScope scope(&source);
  Screen& s = open(*a);
  s.providers.runtime = &scope;
  // Typing one character and deleting it makes the text change after the scope was put in and
  // leaves the field empty, so the default hint can be checked first.
  type(QStringLiteral("x"));
  key(Qt::Key_Backspace);
  EXPECT_EQ(field()->placeholderText(), QStringLiteral("Написать сообщение…"));
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":2,"values":{"composerHint":"Ваше слово"}})"));
  emit source.changed();
  // No wait here: the new hint has to be in place by the time the signal's emit returns.
  EXPECT_EQ(field()->placeholderText(), QStringLiteral("Ваше слово"));
  // The screen lives until TearDown but scope is a local, so the pointer is dropped before scope
  // goes away.
  s.providers.runtime = nullptr;
}

// With glass panels the composer's box is frosted over a blur of what lies behind it.
TEST_F(ComposerTest, GlassPanelsFrostTheBox) {
  testing::runTask(b->chats->sendText(chat, QStringLiteral("Под стеклом")));
  Screen& s = open(*a);
  Appearance* look = s.providers.appearance();
  ASSERT_TRUE(look);
  look->setGlassPanels(true);
  // The page has to take up the setting first, or the shots would show the box without glass.
  ASSERT_TRUE(waitUntil([&] { return s.page->facts().glass; }));
  type(QStringLiteral("Черновик"));
  test::shotsInEveryLook(s, QStringLiteral("composer_glass"));
  auto* composer = s.page->findChild<Composer*>();
  ASSERT_TRUE(composer);
  auto* glass = composer->findChild<GlassBackdrop*>();
  ASSERT_TRUE(glass);
  EXPECT_GE(glass->grabs(), 1);
  look->setGlassPanels(false);
}

TEST_F(ComposerTest, FormatsMentionsAndARepliesReachThePeerAsMarkup) {
  openBoth();
  runTask(b->chats->sendText(chat, QStringLiteral("вопрос")));
  ChatMessagePtr question = arrived(*a, QStringLiteral("вопрос"));
  Screen& s = open(*a);
  ComposerState::of(*s.page).startReply(question);
  EXPECT_EQ(bannerTitle(), QStringLiteral("Ответ bobby display"));
  type(QStringLiteral("Да, "));
  key(Qt::Key_B, Qt::ControlModifier);  // bold for what follows
  type(QStringLiteral("точно"));
  key(Qt::Key_B, Qt::ControlModifier);
  type(QStringLiteral(" @b"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("composer.mentions")); }));
  s.shot(QStringLiteral("composer_mentions"));
  auto* list = s.window.findChild<MentionSuggestions*>(QStringLiteral("composer.mentions"));
  ASSERT_EQ(list->users().size(), 1);
  EXPECT_EQ(list->users().front().username, QStringLiteral("bobby"));
  // Half a row height down lands in the middle of the first row, the only one here.
  QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(40, list->rowHeight() / 2));
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("Да, точно @bobby "));
  key(Qt::Key_Return);
  // The field showed "Да, точно @bobby " with bold as formatting; on the wire bold becomes **
  // marks and the trailing space is gone.
  ChatMessagePtr got = arrived(*b, QStringLiteral("Да, **точно** @bobby"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content->reply(), question->id);
  EXPECT_TRUE(bannerTitle().isEmpty());
  // Bob was mentioned by id as well.
  bool mentioned = false;
  // Bob's own question went to the same path, so the loop looks through every matching POST, and
  // one that carries his id is enough.
  for (const auto& r : server.requests()) {
    if (r.method != "POST" || r.path() != QStringLiteral("/api/chats/%1/messages").arg(chat)) continue;
    const auto body = r.json();
    if (body && body->contains("mentions")) {
      for (const auto& id : (*body)["mentions"]) mentioned = mentioned || id.get<qint64>() == b->id();
    }
  }
  EXPECT_TRUE(mentioned);
}

TEST_F(ComposerTest, UpEditsTheLastOwnTextAndTheDraftComesBack) {
  openBoth();
  runTask(a->chats->sendText(chat, QStringLiteral("первое")));
  runTask(a->chats->sendText(chat, QStringLiteral("второе")));
  Screen& s = open(*a);
  // A space in the field: Up does nothing.
  type(QStringLiteral(" "));
  key(Qt::Key_Up);
  EXPECT_FALSE(s.page->editing());
  field()->clear();
  key(Qt::Key_Up);
  ASSERT_TRUE(s.page->editing());
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("второе"));
  EXPECT_EQ(bannerTitle(), QStringLiteral("Редактирование"));
  s.shot(QStringLiteral("composer_edit"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(s.page->editing());
  EXPECT_TRUE(field()->toPlainText().isEmpty());

  // A formatted draft is set aside by the edit and restored by Escape and by saving.
  type(QStringLiteral("черновик"));
  field()->selectAll();
  key(Qt::Key_I, Qt::ControlModifier);
  // The wire text keeps the formatting as marks, so comparing it later also catches a draft that
  // came back without its italics.
  const QString draft = state().input().wireText();
  EXPECT_EQ(draft, QStringLiteral("__черновик__"));
  ComposerState::of(*s.page).startEdit(a->chats->thread(chat).messages.front());
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("первое"));
  // A second edit keeps the draft set aside by the first.
  ComposerState::of(*s.page).startEdit(a->chats->thread(chat).messages.back());
  // Two edits were started in a row, so Escape has to bring back "__черновик__" and not "первое",
  // the text the first edit had put in the field.
  key(Qt::Key_Escape);
  EXPECT_EQ(state().input().wireText(), draft);
  key(Qt::Key_Up);  // the field is not empty: no edit
  EXPECT_FALSE(s.page->editing());
  ComposerState::of(*s.page).startEdit(a->chats->thread(chat).messages.back());
  field()->selectAll();
  type(QStringLiteral("второе, исправлено"));
  key(Qt::Key_Return);
  // The draft is back right after Return, without waiting for the edit to reach Bob.
  EXPECT_EQ(state().input().wireText(), draft);
  EXPECT_TRUE(waitUntil([&] {
    auto m = b->chats->thread(chat).messages.back();
    return m->content && m->content->text() == QStringLiteral("второе, исправлено");
  }));
  // "/help" while editing is saved as text.
  ComposerState::of(*s.page).startEdit(a->chats->thread(chat).messages.back());
  field()->selectAll();
  type(QStringLiteral("/help"));
  key(Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] {
    auto m = b->chats->thread(chat).messages.back();
    return m->content && m->content->text() == QStringLiteral("/help");
  }));

  // The draft survives closing the page.
  screen.reset();
  // With the page gone, the draft is read from the client's chats, where it is kept as wire text
  // with its marks.
  EXPECT_EQ(a->chats->draft(chat).value_or(QString()), draft);
  open(*a);
  EXPECT_EQ(state().input().wireText(), draft);
}

TEST_F(ComposerTest, ARefusedEditReopensWithTheNewText) {
  openBoth();
  runTask(a->chats->sendText(chat, QStringLiteral("старый текст")));
  Screen& s = open(*a);
  ChatMessagePtr mine = arrived(*a, QStringLiteral("старый текст"));
  // The path needs the id the server gave, hence arrived() above. The refusal meets the first save
  // only; the second Return below goes through.
  server.answerOn("PUT", QStringLiteral("/api/chats/%1/messages/%2").arg(chat).arg(mine->id),
                  {403, R"({"code":"forbidden","message":"Время на правку вышло"})", "application/json", 1});
  type(QStringLiteral("черновик"));
  key(Qt::Key_Up, Qt::NoModifier);  // not empty: nothing
  field()->clear();
  key(Qt::Key_Up);
  field()->selectAll();
  type(QStringLiteral("новый текст"));
  key(Qt::Key_Return);
  // The edit closes at once, before the refusal arrives; the refusal then has to reopen it with
  // the typed text.
  EXPECT_TRUE(field()->toPlainText().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Время на правку вышло"); }));
  // Compares pointers: the edit reopens on the same message object, which still holds the old
  // text.
  EXPECT_EQ(s.page->editing(), mine);
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("новый текст"));
  EXPECT_EQ(mine->content->text(), QStringLiteral("старый текст"));
  key(Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return mine->content->text() == QStringLiteral("новый текст"); }));
}

TEST_F(ComposerTest, FeedKeysTypeIntoTheFieldAndCommandsRunInsteadOfSending) {
  openBoth();
  Screen& s = open(*a);
  const size_t before = a->chats->thread(chat).messages.size();
  s.page->setFocus();
  // The key goes to the page, not the field: the page has to pass the character on and move the
  // focus there.
  QTest::keyClick(s.page, Qt::Key_X);
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("x"));
  EXPECT_TRUE(field()->hasFocus());
  field()->clear();
  // Upper case and a trailing word still have to find the command.
  type(QStringLiteral("/HELP me"));
  key(Qt::Key_Return);
  EXPECT_TRUE(field()->toPlainText().isEmpty());
  // The command's answer is a dialog; nothing is sent.
  ASSERT_TRUE(waitUntil([&] {
    auto* title = s.shown<QLabel>(QStringLiteral("dialog.title"));
    return title && title->text() == QStringLiteral("Команды Pelk");
  }));
  // Checked only once the dialog is up, so that a message sent along with the command would have
  // had time to appear in the thread.
  EXPECT_EQ(a->chats->thread(chat).messages.size(), before);
}

}  // namespace
}  // namespace pelk::test
