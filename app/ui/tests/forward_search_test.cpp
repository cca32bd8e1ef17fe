// Forwarding and the in-conversation search through their dialogs, two real clients on the
// test server.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "chat/chat_search.h"
#include "chat/forward_dialog.h"
#include "chat/rich_text_field.h"
#include "chat_screen.h"
#include "chats_fixture.h"
#include "look_shots.h"
#include "server_media.h"
#include "state/message_actions.h"
#include "theme/animation.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// One Screen at a time stands for the window of the client opened last. The widget helpers below
// read through it, so open() has to come before them; fromB() and forwardedAtB() look only at the
// chat models and work without a window.
class ForwardSearchTest : public TwoClients {
 protected:
  // Reduced motion is switched on before the base set-up and off after the base teardown, so it
  // covers the whole life of the clients and of the window.
  void SetUp() override {
    Motion::setReduced(true);
    TwoClients::SetUp();
  }
  // The screen was built on a client, so it goes before the base class takes the clients down.
  void TearDown() override {
    screen.reset();
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  // Replaces the previous screen and returns once the thread is loaded and pending events have
  // run. The wait is an EXPECT because an ASSERT needs a function returning void.
  Screen& open(ChatClient& who) {
    screen = std::make_unique<Screen>(who, chat);
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  // Null means that nothing by that name is on show, which tests use both to wait for a dialog and
  // to check that a control is gone.
  template <typename W = QWidget>
  W* shown(const QString& name) {
    return screen->shown<W>(name);
  }
  // A missing label and an empty one both read as an empty string, so one wait on a non-empty text
  // covers the label appearing and being filled.
  QString label(const QString& name) {
    auto* l = shown<QLabel>(name);
    return l ? l->text() : QString();
  }
  // B's messages as A holds them, once delivered, in order.
  std::vector<ChatMessagePtr> fromB(int count) {
    // The list is rebuilt at each poll; without the clear() a message would be added again every
    // time the condition is tried. Messages with id 0 or without content are passed over, and more
    // than `count` may come back.
    std::vector<ChatMessagePtr> out;
    EXPECT_TRUE(waitUntil([&] {
      out.clear();
      for (const auto& m : a->chats->thread(chat).messages)
        if (m->senderId == b->id() && m->id != 0 && m->content) out.push_back(m);
      return int(out.size()) >= count;
    }, 20000));
    return out;
  }
  // Picks a row of the forward list by its name.
  void choose(const QString& name) {
    // The rows share one object name, so visibility and text tell them apart. It returns right
    // after the click, so the pointers collected before it are not touched again.
    for (auto* row : screen->window.findChildren<QPushButton*>(QStringLiteral("forward.row"))) {
      if (row->isVisible() && row->text() == name) {
        row->click();
        return;
      }
    }
    // This marks the test as failed but lets it run on, so the later checks still report what the
    // dialog showed.
    ADD_FAILURE() << "no row " << name.toStdString();
  }
  // Only visible rows count, so the list can be compared with what the query leaves on screen.
  QStringList rows() {
    QStringList out;
    for (auto* row : screen->window.findChildren<QPushButton*>(QStringLiteral("forward.row")))
      if (row->isVisible()) out << row->text();
    return out;
  }
  // Copies B received from A carrying the forwarded mark.
  std::vector<ChatMessagePtr> forwardedAtB() {
    // This looks once and does not wait; callers poll it until the expected number of copies has
    // arrived.
    std::vector<ChatMessagePtr> out;
    for (const auto& m : b->chats->thread(chat).messages)
      if (m->senderId == a->id() && m->id != 0 && forwardedLabel(m->content)) out.push_back(m);
    return out;
  }

  // Null until open() is called.
  std::unique_ptr<Screen> screen;
};

// Three messages are forwarded while the server refuses the file in the middle. The run has to
// stop there with one handed over, and pressing the same button again has to go on from the
// second, not from the start.
TEST_F(ForwardSearchTest, ARefusalStopsTheRunAndContinueResumesAtTheFailedOne) {
  openBoth();
  runTask(b->chats->sendText(chat, QStringLiteral("первое")));
  ChatsModel::MediaArgs file;
  file.bytes = QByteArray(500, 'f');
  file.name = QStringLiteral("отчёт.pdf");
  file.mime = QStringLiteral("application/pdf");
  // B sends the file and A forwards it, so both are set up for media before the first media
  // message.
  b->withMedia();
  a->withMedia();
  runTask(b->chats->sendMedia(chat, file));
  runTask(b->chats->sendText(chat, QStringLiteral("третье")));
  const auto three = fromB(3);
  Screen& s = open(*a);
  // The refusal hits the file only: the text before it still goes through, which is why the dialog
  // stops at 1 of 3.
  testserver::media(server).forwardStatus = 403;
  testserver::media(server).forwardCode = QStringLiteral("forbidden");

  // The callback holds `queued` by reference and is still called while the task runs, so the list
  // is declared before the task and outlives it.
  std::vector<qint64> queued;
  auto running = forwardMessages(*s.page, three, [&](qint64 id) { queued.push_back(id); });
  // The task ends only with the dialog, so the test waits for the dialog to appear and drives it,
  // and collects the task at the end.
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("forward.query")) != nullptr; }));
  EXPECT_EQ(label(QStringLiteral("forward.preview")), QStringLiteral("Выбрано сообщений: 3"));
  shotsInEveryLook(s, QStringLiteral("forward_choosing"));
  choose(QStringLiteral("bob display"));
  shown<QCheckBox>(QStringLiteral("forward.hideAuthor"))->setChecked(true);
  s.click(QStringLiteral("forward.send"));
  ASSERT_TRUE(waitUntil([&] { return !label(QStringLiteral("forward.error")).isEmpty(); }, 20000));
  EXPECT_EQ(label(QStringLiteral("forward.error")), QStringLiteral("Копия недоступна"));
  EXPECT_EQ(label(QStringLiteral("forward.progress")), QStringLiteral("Обработано 1 из 3"));
  EXPECT_EQ(shown<QPushButton>(QStringLiteral("forward.send"))->text(), QStringLiteral("Продолжить"));
  EXPECT_EQ(shown(QStringLiteral("forward.change")), nullptr);  // the target is fixed
  EXPECT_FALSE(shown<QCheckBox>(QStringLiteral("forward.hideAuthor"))->isEnabled());
  // Only the first id was reported; the refused message must not count as handed over.
  EXPECT_EQ(queued, std::vector<qint64>{three[0]->id});
  shotsInEveryLook(s, QStringLiteral("forward_stopped"));

  // Status 0 lifts the refusal, so the second press meets a server that accepts the file.
  testserver::media(server).forwardStatus = 0;
  s.click(QStringLiteral("forward.send"));
  // Waiting on the ids before the task makes a stuck run print its error and progress texts.
  ASSERT_TRUE(waitUntil([&] { return queued.size() == 3; }, 30000))
      << queued.size() << " queued; " << label(QStringLiteral("forward.error")).toStdString() << "; "
      << label(QStringLiteral("forward.progress")).toStdString();
  runTask(std::move(running), 30000);
  EXPECT_EQ(shown(QStringLiteral("forward.dialog")), nullptr);
  // Exactly three ids in the order chosen: a run restarted from the beginning would have reported
  // the first one twice.
  EXPECT_EQ(queued, (std::vector<qint64>{three[0]->id, three[1]->id, three[2]->id}));
  EXPECT_TRUE(s.bar().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return forwardedAtB().size() == 3; }, 20000));
  // The author was hidden, so the mark names nobody.
  for (const auto& m : forwardedAtB()) EXPECT_EQ(forwardedLabel(m->content), QStringLiteral("Пересланное сообщение"));
  const auto copies = forwardedAtB();
  EXPECT_EQ(copies[0]->content->text(), QStringLiteral("первое"));
  EXPECT_EQ(copies[1]->content->media()->name, QStringLiteral("отчёт.pdf"));
  EXPECT_EQ(copies[2]->content->text(), QStringLiteral("третье"));
}

// A message the server turns down does not stop the run, unlike the refused file copy in the test
// above: all five are worked through, the dialog goes away, and the bar then tells how many did
// not arrive.
TEST_F(ForwardSearchTest, FailedDeliveriesAreCountedInTheBarAfterTheRun) {
  openBoth();
  for (int i = 1; i <= 5; ++i) runTask(b->chats->sendText(chat, QStringLiteral("м%1").arg(i)));
  const auto five = fromB(5);
  Screen& s = open(*a);
  // The path names the chat and not the sender, so the two refusals are set up only after B's five
  // messages have arrived; earlier they could have been spent on B's own sends.
  server.answerOn("POST", QStringLiteral("/api/chats/%1/messages").arg(chat), 400,
                  Json{{"code", "bad_request"}, {"message", "Сервер не принял"}}, 2);
  auto running = forwardMessages(*s.page, five);
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("forward.query")) != nullptr; }));
  choose(QStringLiteral("bob display"));
  // With the server holding the request, the running state stays still long enough to be checked.
  server.setStalled(true);
  s.click(QStringLiteral("forward.send"));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; }));
  EXPECT_EQ(label(QStringLiteral("forward.progress")), QStringLiteral("Обработано 0 из 5"));
  s.window.findChild<PelkDialog*>(QStringLiteral("forward.dialog"))->close();  // no closing during a run
  EXPECT_NE(shown(QStringLiteral("forward.dialog")), nullptr);
  shotsInEveryLook(s, QStringLiteral("forward_running"));
  server.setStalled(false);
  runTask(std::move(running), 30000);
  EXPECT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Не отправлено: 2 из 5. Повторите отправку в выбранном чате."); }))
      << s.bar().toStdString();
}

// Checks that the chat list narrows with the typed text. The rows are read right after setText()
// without a wait, so the filter has to act within that call.
TEST_F(ForwardSearchTest, TheChatListFollowsTheQuery) {
  openBoth();
  Screen& s = open(*a);
  runTask(b->chats->sendText(chat, QStringLiteral("привет")));
  const auto one = fromB(1);
  auto running = forwardMessages(*s.page, one);
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("forward.query")) != nullptr; }));
  // A single message is previewed by its own text; the count appears when several are chosen.
  EXPECT_EQ(label(QStringLiteral("forward.preview")), QStringLiteral("привет"));
  struct Case {
    QString query;
    QStringList rows;
  };
  // An empty query gives both chats with the saved messages first. Spaces around the query and
  // letter case do not matter: "  ИЗБ " still finds "Избранное".
  for (const Case& c : {Case{QString(), {QStringLiteral("Избранное"), QStringLiteral("bob display")}},
                        Case{QStringLiteral("  ИЗБ "), {QStringLiteral("Избранное")}},
                        Case{QStringLiteral("bob"), {QStringLiteral("bob display")}},
                        Case{QStringLiteral("нет такого"), {}}}) {
    shown<QLineEdit>(QStringLiteral("forward.query"))->setText(c.query);
    EXPECT_EQ(rows(), c.rows) << c.query.toStdString();
  }
  s.click(QStringLiteral("forward.cancel"));
  runTask(std::move(running));
}

TEST_F(ForwardSearchTest, SavingToSavedMessagesShowsNothingOnSuccess) {
  openBoth();
  runTask(b->chats->sendText(chat, QStringLiteral("сохрани меня")));
  const auto one = fromB(1);
  Screen& s = open(*a);
  // The last argument sends the message straight to the saved messages, so no dialog is opened and
  // nothing has to be clicked.
  runTask(forwardMessage(*s.page, one.front(), true), 20000);
  const qint64 saved = runTask(a->chats->openSaved());
  EXPECT_TRUE(waitUntil([&] { return texts(*a->chats, saved).contains(QStringLiteral("сохрани меня")); }));
  // A bar that comes late gets time to appear; without the pause the check for an empty bar would
  // prove little.
  pelk::testing::spin(100);
  EXPECT_TRUE(s.bar().isEmpty());
}

class ChatSearchTest : public ForwardSearchTest {
 protected:
  // B sends the texts in bursts; A has not opened the chat, so it will load only the newest page.
  void history(const QStringList& texts) {
    // Bursts of 50 in flight; the server orders them as they come.
    for (int from = 0; from < texts.size(); from += 50) {
      // The launched sends are kept until the whole burst is done, and only then does the next
      // begin. The last burst may be shorter: 120 texts go as 50, 50 and 20.
      std::vector<std::shared_ptr<testing::Launched>> burst;
      for (int i = from; i < std::min<int>(texts.size(), from + 50); ++i)
        burst.push_back(testing::launch(b->chats->sendText(chat, texts[i])));
      ASSERT_TRUE(waitUntil([&] {
        for (const auto& l : burst)
          if (!l->done) return false;
        return true;
      }, 60000));
    }
    // A send that is done may still have failed, so each message's status is checked as well.
    for (const auto& m : b->chats->thread(chat).messages) ASSERT_EQ(m->status, MsgStatus::sent) << m->error.value_or(QString()).toStdString();
  }
  QString status() { return label(QStringLiteral("search.status")); }
  QListWidget* results() { return shown<QListWidget>(QStringLiteral("search.results")); }
  // An absent result list and an empty one both give an empty answer.
  QStringList resultTexts() {
    QStringList out;
    if (auto* l = results())
      for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
    return out;
  }
  // The filter chips share one object name and are told apart by their text; a name no visible
  // chip has clicks nothing.
  void filter(const QString& name) {
    for (auto* chip : screen->window.findChildren<QPushButton*>(QStringLiteral("search.filter")))
      if (chip->isVisible() && chip->text() == name) chip->click();
  }
};

// The searched texts are planted at places 10, 30 and 520 of 1000, far behind the newest page, so
// finding them shows that older pages were really read.
TEST_F(ChatSearchTest, TheWholeHistoryIsReadPageByPageAndSearched) {
  QStringList texts;
  for (int i = 0; i < 1000; ++i) texts << QStringLiteral("сообщение %1").arg(i);
  texts[10] = QStringLiteral("Счет за март");
  texts[520] = QStringLiteral("Счет за апрель");
  texts[30] = QStringLiteral("видел ежик");
  history(texts);
  Screen& s = open(*a);
  // The realtime channel may have brought the newest messages; the history is not read yet.
  EXPECT_LT(a->chats->thread(chat).messages.size(), 1000u);
  auto running = searchChat(*s.page, chat);
  ASSERT_TRUE(waitUntil([&] { return status().contains(QStringLiteral("Проверено")); }));
  // The count grows by pages while the history is read.
  QSet<QString> seen;
  ASSERT_TRUE(waitUntil([&] {
    // The set drops repeats, so its size is the number of different status texts seen, the final
    // one included.
    seen.insert(status());
    return !status().contains(QStringLiteral("Проверено"));
  }, 90000));
  // Every message the history held is checked (the read history stays in the model).
  const size_t held = a->chats->thread(chat).messages.size();
  EXPECT_GT(held, 500u);
  EXPECT_EQ(status(), QStringLiteral("Найдено: %1").arg(held));
  EXPECT_GE(seen.size(), 5);
  bool counting = false;
  for (const QString& st : seen) counting = counting || st.contains(QStringLiteral("Проверено сообщений: "));
  EXPECT_TRUE(counting);

  struct Case {
    QString query;
    QStringList found;
  };
  // Letter case is ignored and "ё" equals "е", so "ЁЖИК" finds "видел ежик". The words of a query
  // are matched separately: "счёт март" finds "Счет за март" although another word stands between
  // them.
  for (const Case& c : {Case{QStringLiteral("ЁЖИК"), {QStringLiteral("видел ежик")}},
                        Case{QStringLiteral("счёт март"), {QStringLiteral("Счет за март")}},
                        Case{QStringLiteral("сообщение 999"), {QStringLiteral("сообщение 999")}},
                        Case{QStringLiteral("нет такого"), {}}}) {
    shown<QLineEdit>(QStringLiteral("search.query"))->setText(c.query);
    EXPECT_EQ(resultTexts(), c.found) << c.query.toStdString();
  }
  EXPECT_EQ(label(QStringLiteral("search.empty")), QStringLiteral("Ничего не найдено"));
  shown<QLineEdit>(QStringLiteral("search.query"))->setText(QStringLiteral("Счет"));
  shotsInEveryLook(s, QStringLiteral("search_results"));
  // The newest first; a tap returns that message.
  ASSERT_EQ(resultTexts(), (QStringList{QStringLiteral("Счет за апрель"), QStringLiteral("Счет за март")}));
  // Item 1 is the second row, the older of the two. visualItemRect() is in the viewport's
  // coordinates, so the click goes to the viewport and not to the list.
  const QRect first = results()->visualItemRect(results()->item(1));
  QTest::mouseClick(results()->viewport(), Qt::LeftButton, {}, first.center());
  const ChatMessagePtr picked = runTask(std::move(running));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->content->text(), QStringLiteral("Счет за март"));
}

// The file is sent before 120 texts, so it lies beyond the newest page and can be found only once
// the older pages are readable.
TEST_F(ChatSearchTest, FilesFilterAFailedPageAndRetry) {
  b->withMedia();
  QStringList texts;
  for (int i = 0; i < 120; ++i) texts << QStringLiteral("т%1").arg(i);
  ChatsModel::MediaArgs file;
  file.bytes = QByteArray(300, 'd');
  file.name = QStringLiteral("старый.pdf");
  file.mime = QStringLiteral("application/pdf");
  runTask(b->chats->sendMedia(chat, file), 20000);
  history(texts);
  Screen& s = open(*a);
  // Every older page fails until the server recovers.
  server.answerOn("GET", QStringLiteral("/api/chats/%1/messages").arg(chat), 500,
                  Json{{"code", "server_error"}, {"message", "сбой"}});
  auto running = searchChat(*s.page, chat);
  ASSERT_TRUE(waitUntil([&] { return !label(QStringLiteral("search.error")).isEmpty(); }, 20000));
  EXPECT_EQ(label(QStringLiteral("search.error")), QStringLiteral("Не удалось прочитать всю историю. Найденное уже доступно."));
  // The 50 messages loaded with the thread stay searchable although reading further back failed.
  EXPECT_EQ(status(), QStringLiteral("Найдено: 50"));
  filter(QStringLiteral("Файлы"));
  // The newest 50 are all texts, so the files filter leaves nothing until the retry reaches the
  // oldest message.
  EXPECT_TRUE(resultTexts().isEmpty());
  server.clearAnswers();
  s.click(QStringLiteral("search.retry"));
  ASSERT_TRUE(waitUntil([&] { return resultTexts().size() == 1; }, 20000));
  EXPECT_TRUE(waitUntil([&] { return status() == QStringLiteral("Найдено: 1"); }));
  EXPECT_TRUE(label(QStringLiteral("search.error")).isEmpty());

  // Another account: the dialog stops working on the old thread.
  a->chats->clear();
  EXPECT_TRUE(waitUntil([&] { return status() == QStringLiteral("Чат больше недоступен"); }));
  EXPECT_TRUE(resultTexts().isEmpty());
  s.click(QStringLiteral("search.close"));
  // Closing without a choice ends the task with a null message.
  EXPECT_EQ(runTask(std::move(running)), nullptr);
}

TEST_F(ChatSearchTest, TypingRightAfterOpeningGoesIntoTheSearch) {
  runTask(b->chats->sendText(chat, QStringLiteral("Счет за март")));
  // Opened first: a thread nobody opened may never hold the message.
  Screen& s = open(*a);
  fromB(1);
  // A widget gets the keyboard focus only in the active window, and the rest of the test depends
  // on focus.
  QApplication::setActiveWindow(&s.window);
  auto* composer = s.window.findChild<RichTextField*>(QStringLiteral("composer.field"));
  ASSERT_TRUE(composer);
  composer->setFocus();
  ASSERT_TRUE(waitUntil([&] { return composer->hasFocus(); }));
  // Opened from the keyboard and from the header's button, typing goes to the query.
  for (bool button : {false, true}) {
    SCOPED_TRACE(button ? "button" : "keyboard");
    if (button) s.click(QStringLiteral("chat.search"));
    else QTest::keyClick(composer, Qt::Key_F, Qt::ControlModifier);
    QLineEdit* query = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (query = shown<QLineEdit>(QStringLiteral("search.query"))) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return query->hasFocus(); }));
    // Key by key to whatever holds the keyboard, with the text each key gives.
    for (const QChar ch : QStringLiteral("март"))
      QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
    EXPECT_EQ(query->text(), QStringLiteral("март"));
    EXPECT_TRUE(composer->toPlainText().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return resultTexts() == QStringList{QStringLiteral("Счет за март")}; }));
    if (button) shotsInEveryLook(s, QStringLiteral("search_typed"));
    // A new look builds the sheet again; the cursor stays in the query.
    EXPECT_TRUE(shown<QLineEdit>(QStringLiteral("search.query"))->hasFocus());
    s.click(QStringLiteral("search.close"));
    // The old sheet has to be gone from the window, not just hidden, before the next round looks
    // up the query field by the same name.
    ASSERT_TRUE(waitUntil([&] { return !s.window.findChild<QWidget*>(QStringLiteral("search.dialog")); }));
    composer->setFocus();
  }
}

}  // namespace
}  // namespace pelk::test
