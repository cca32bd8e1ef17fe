/*
 * Exercises the parsing of reader lists, the wording of a read time and the dialog that shows
 * both. The plain tests call parseReaders and readerTimeText directly. The ReadersFlow tests open
 * the dialog from client A against the test server, with client B reading the message or with
 * answers fixed for the readers route. Answers arrive through the event loop, so a test waits for
 * the dialog's state to become list, empty or failed before it looks at the labels. Both flows
 * first wait until the sent message has an id above zero, because the route is built from it.
 */
#include <QApplication>
#include <QPushButton>
#include <QToolButton>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

#include "chat/message_readers.h"
#include "run_task.h"
#include "state/tests/chats_fixture.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

TEST(Readers, ParsesRepliesAndRefusesMalformedOnes) {
  // The number 5.0 is accepted as id 5 because it has no fraction, while 4.5 below is refused. A
  // null time and a missing one both become nullopt, but 0 is a real time, so absence must not be
  // tested by comparing with zero.
  const auto r = parseReaders(Json::parse(R"({"readers":[{"userId":4,"name":"Боб","at":0},{"userId":5.0,"name":"Ева","at":null},{"userId":6,"name":"Ян"}]})"));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (MessageReader{4, "Боб", 0}));
  EXPECT_EQ(r[1], (MessageReader{5, "Ева", std::nullopt}));
  EXPECT_EQ(r[2].at, std::nullopt);
  EXPECT_TRUE(parseReaders(Json::parse(R"({"readers":[]})")).empty());
  EXPECT_TRUE(parseReaders(Json::parse(R"({})")).empty());
  // One wrong entry refuses the whole answer: the list with a good reader followed by one without
  // an id throws instead of returning the first alone. A missing list counts as empty, as checked
  // above, but a top level that is an array is an error.
  for (const char* bad : {R"({"readers":{}})", R"({"readers":"x"})", R"({"readers":[1]})",
                          R"({"readers":[{"userId":"4","name":"x"}]})", R"({"readers":[{"userId":4}]})",
                          R"({"readers":[{"userId":4,"name":7}]})", R"({"readers":[{"userId":4.5,"name":"x"}]})",
                          R"({"readers":[{"userId":4,"name":"ok"},{"name":"no id"}]})", R"([1,2])"}) {
    EXPECT_THROW(parseReaders(Json::parse(bad)), FormatError) << bad;
  }
}

TEST(Readers, TimeTexts) {
  // The expected text goes through toLocalTime as well, so this comparison does not depend on the
  // machine's time zone.
  EXPECT_EQ(readerTimeText(0), "Прочитано " + QDateTime::fromMSecsSinceEpoch(0).toLocalTime().toString("dd.MM.yyyy, HH:mm:ss"));
  EXPECT_TRUE(readerTimeText(0).contains("1970"));
  EXPECT_EQ(readerTimeText(std::nullopt), "Прочитано · время не сохранено в старой версии");
}

namespace {

class ReadersFlow : public pelk::test::TwoClients {
 protected:
  // Pictures are taken without the dialog's fade.
  void SetUp() override {
    // Set before the base class builds the clients and put back after it has torn them down; the
    // switch is static and would otherwise carry over into later tests.
    Motion::setReduced(true);
    TwoClients::SetUp();
  }
  void TearDown() override {
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  // A window with the overlay layer, as the program's root has.
  struct Window {
    // Members are initialised in declaration order, so root must stay above host: the constructor
    // hands its address to the OverlayHost.
    QWidget root;
    OverlayHost* host;
    Window() : host(new OverlayHost(&root)) {
      root.resize(800, 700);
      // The host gets its size by hand, after the resize to 800 by 700; nothing in this struct
      // makes it follow a later resize of root.
      host->setGeometry(root.rect());
      root.show();
    }
  };
  ReadersView* openDialog(Window& w, const ChatMessage& m) {
    // The task is spawned and not run to its end, so the test can go on to inspect and close the
    // dialog it opens.
    spawn(showMessageReaders(&w.root, *a->client, m), "test");
    ReadersView* view = nullptr;
    // The lambda stores what it finds, so view is set once the wait succeeds. After a timeout the
    // failure is recorded and null is returned; ASSERT_TRUE can't be used here, as it needs a
    // function returning void.
    EXPECT_TRUE(waitUntil([&] { return (view = w.root.findChild<ReadersView*>()) != nullptr; }));
    return view;
  }
  // Day and night at 100 % and 150 %.
  void shots(Window& w, const QString& name) {
    QDir().mkpath(PELK_UI_SHOTS_DIR);
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        // Delivers the layout and paint events posted by the change of theme and scale before the
        // widgets are grabbed.
        QApplication::processEvents();
        // The scale goes into the name as a percentage: night at 1.5 gives
        // readers_list_night_150.png.
        EXPECT_TRUE(w.root.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/%1_%2_%3.png")
                                           .arg(name, dark ? QStringLiteral("night") : QStringLiteral("day"))
                                           .arg(int(scale * 100))));
      }
    }
    // The theme outlives this fixture, so scale and colours go back to 100 % and day for the tests
    // that follow.
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
  }
};

}  // namespace

// B reads A's message; A's dialog lists B with the time the mark reached it.
TEST_F(ReadersFlow, PeerReadsAndTheDialogListsThem) {
  openBoth();
  runTask(a->chats->sendText(chat, "прочти меня"));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.front()->id > 0; }));
  const ChatMessagePtr mine = a->chats->thread(chat).messages.front();

  Window w;
  ReadersView* view = openDialog(w, *mine);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->findChild<QLabel*>("readers.title")->text(), "Прочтение сообщения");
  ASSERT_TRUE(waitUntil([&] { return view->state() == ReadersView::State::empty; }));
  EXPECT_TRUE(view->findChild<QLabel*>("readers.empty")->isVisible());

  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  runTask(b->chats->markRead(chat));
  // Waits until the log holds the mark, so the dialog opened next can't ask too early.
  ASSERT_TRUE(waitUntil([&] { return !area().chats[chat].readLog.empty(); }));
  view->closeButton()->click();
  // findChild would return the old dialog as long as it is in the tree, so it must be gone before
  // the next one is looked for.
  ASSERT_TRUE(waitUntil([&] { return !w.root.findChild<ReadersView*>(); }));

  view = openDialog(w, *mine);
  ASSERT_TRUE(waitUntil([&] { return view->state() == ReadersView::State::list; }));
  ASSERT_EQ(view->readers().size(), 1u);
  EXPECT_EQ(view->readers()[0].userId, b->id());
  EXPECT_EQ(view->readers()[0].name, "bob display");
  ASSERT_TRUE(view->readers()[0].at);
  EXPECT_GE(*view->readers()[0].at, before - 1000);
  const auto times = view->findChildren<QLabel*>("readers.time");
  ASSERT_EQ(times.size(), 1);
  EXPECT_EQ(times[0]->text(), readerTimeText(view->readers()[0].at));
  shots(w, "readers_list");
}

// Fixed answers: null times, zero time, malformed shapes, a 500 and "Повторить".
TEST_F(ReadersFlow, FixedAnswersAndRetry) {
  openBoth();
  runTask(a->chats->sendText(chat, "hi"));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.front()->id > 0; }));
  const ChatMessagePtr mine = a->chats->thread(chat).messages.front();
  const QString path = readersRoute(chat, mine->id);
  Window w;

  server.answerOn("GET", path, 200, Json::parse(R"({"readers":[{"userId":77,"name":"Старый","at":null},{"userId":78,"name":"Эпоха","at":0}]})"), 1);
  ReadersView* view = openDialog(w, *mine);
  ASSERT_TRUE(waitUntil([&] { return view->state() == ReadersView::State::list; }));
  const auto times = view->findChildren<QLabel*>("readers.time");
  ASSERT_EQ(times.size(), 2);
  EXPECT_EQ(times[0]->text(), "Прочитано · время не сохранено в старой версии");
  // The zero time is midnight UTC on 1 January 1970, which is still 31 December 1969 west of
  // Greenwich, so either date is right.
  EXPECT_TRUE(times[1]->text().contains("01.01.1970") || times[1]->text().contains("31.12.1969"));
  // With root 700 pixels high the list may take at most 0.55 * 700 = 385.
  EXPECT_LE(view->list()->height(), int(0.55 * w.root.height()));
  view->closeButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !w.root.findChild<ReadersView*>(); }));

  server.answerOn("GET", path, 200, Json::parse(R"({"readers":[{"userId":77,"name":"Ок"},{"userId":"x","name":"Плохой"}]})"), 1);
  view = openDialog(w, *mine);
  ASSERT_TRUE(waitUntil([&] { return view->state() == ReadersView::State::failed; }));
  // An answer that can't be parsed gives this general sentence, whereas the 500 below shows the
  // message the server sent.
  EXPECT_EQ(view->errorText(), "Не удалось получить прочтения");
  EXPECT_TRUE(view->readers().empty()) << "no partial list";

  server.answerOn("GET", path, 500, Json{{"code", "server_error"}, {"message", "Сервер устал"}}, 1);
  view->retryButton()->click();
  // Checked without a wait: the click itself must switch to pending, before the event loop can
  // bring the answer.
  EXPECT_EQ(view->state(), ReadersView::State::pending);
  ASSERT_TRUE(waitUntil([&] { return view->state() == ReadersView::State::failed; }));
  EXPECT_EQ(view->errorText(), "Сервер устал");
  shots(w, "readers_failed");

  // With the server stalled the request stays open, so pending can be seen to last through 50 ms
  // of event loop.
  server.setStalled(true);
  view->retryButton()->click();
  EXPECT_EQ(view->state(), ReadersView::State::pending);
  pelk::testing::spin(50);
  EXPECT_EQ(view->state(), ReadersView::State::pending);
  server.setStalled(false);
  // No fixed answer is set for this last retry, and B never marked the chat as read, so the
  // server's own list is empty.
  ASSERT_TRUE(waitUntil([&] { return view->state() == ReadersView::State::empty; }));
}
