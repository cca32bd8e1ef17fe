// The composer's slash commands against the test server's administration routes.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "chat/composer.h"
#include "chat/rich_text_field.h"
#include "chat/server_commands.h"
#include "chat_screen.h"
#include "chats_fixture.h"
#include "look_shots.h"
#include "server_admin.h"
#include "server_media.h"
#include "theme/animation.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;
using testserver::AdminArea;

// Drives one chat screen at a time for either of the two clients A and B. Commands go in as key
// presses in the real message field, and results are read back from visible widgets found by
// object name or from the requests the test server recorded.
class ServerCommandsTest : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    TwoClients::SetUp();
    a->withMedia();
  }
  void TearDown() override {
    // The screen was built on one of the base fixture's clients, so it has to go before the base
    // takes those clients down.
    screen.reset();
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  // Replaces any earlier screen, so a reference returned before is dead after the next call. It
  // waits for the thread to load, so that a test starts typing into a conversation that is ready.
  Screen& open(ChatClient& who) {
    screen = std::make_unique<Screen>(who, chat);
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  AdminArea& admin() { return server.area<AdminArea>(); }
  // Types the text and presses Enter.
  void command(const QString& text) {
    auto* field = screen->window.findChild<RichTextField*>(QStringLiteral("composer.field"));
    field->setFocus();
    // Each character travels as the text of an event with an unknown key code, so no character
    // needs a key of its own. Return is sent separately as a real key because it triggers the
    // send.
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    QTest::keyClick(field, Qt::Key_Return);
    // An emptied field shows that the composer took the line, whether as a command or as a
    // message.
    EXPECT_TRUE(field->toPlainText().isEmpty());
  }
  // The title of the dialog on top, once one with a title shows.
  QString dialogTitle() {
    // Hidden titles are skipped, and if several are visible the last one found wins. The result is
    // empty when no dialog shows, which is what closeDialog() waits for.
    QString out;
    for (auto* l : screen->window.findChildren<QLabel*>(QStringLiteral("dialog.title")))
      if (l->isVisible()) out = l->text();
    return out;
  }
  // A dialog may hold its text in a text field or in a label under the same object name, so both
  // kinds are tried, the text field first.
  QString dialogText() {
    for (auto* t : screen->window.findChildren<QPlainTextEdit*>(QStringLiteral("dialog.text")))
      if (t->isVisible()) return t->toPlainText();
    for (auto* l : screen->window.findChildren<QLabel*>(QStringLiteral("dialog.text")))
      if (l->isVisible()) return l->text();
    return {};
  }
  bool waitDialog(const QString& title) {
    return waitUntil([&] { return dialogTitle() == title; });
  }
  void closeDialog() {
    screen->click(QStringLiteral("dialog.close"));
    EXPECT_TRUE(waitUntil([&] { return dialogTitle().isEmpty(); }));
  }
  // A missing label and a hidden one both give an empty string, so waiting for non-empty text also
  // waits for the label to appear.
  QString label(const QString& name) {
    auto* l = screen->window.findChild<QLabel*>(name);
    return l && l->isVisible() ? l->text() : QString();
  }
  // Counts by prefix: "/api/admin/clear/" takes in the preview, the confirmation and the status
  // polls alike.
  int requestsTo(const QString& prefix) {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.path().startsWith(prefix)) ++n;
    return n;
  }
  // A stored file of A's, uploaded now.
  void upload(int size) {
    ChatsModel::MediaArgs args;
    args.bytes = QByteArray(size, 'x');
    args.name = QStringLiteral("f.bin");
    auto sent = runTask(a->chats->sendMedia(chat, args));
    // The task alone is not enough: the file counts as uploaded once its message has a non-zero
    // id, for which up to 20 seconds are allowed.
    ASSERT_TRUE(waitUntil([&] { return sent->id != 0; }, 20000));
  }
  // A is the owner: the first account of the server.
  ChatClient& ownerClient() { return a->id() < b->id() ? *a : *b; }
  ChatClient& otherClient() { return a->id() < b->id() ? *b : *a; }

  std::unique_ptr<Screen> screen;
};

TEST_F(ServerCommandsTest, HelpInAnyCaseAndNeverSentWhileALongerWordIsAMessage) {
  openBoth();
  Screen& s = open(*a);
  // The first form checks upper case, the second leading spaces and words after the command. Both
  // must open the same list.
  for (const QString& text : {QStringLiteral("/HELP"), QStringLiteral("  /help extra words")}) {
    command(text);
    ASSERT_TRUE(waitDialog(QStringLiteral("Команды Pelk"))) << text.toStdString();
    EXPECT_TRUE(dialogText().startsWith(QStringLiteral("/help — этот список\n\n/memory")));
    closeDialog();
  }
  command(QStringLiteral("/helpme"));
  EXPECT_TRUE(waitUntil([&] { return texts(*b->chats, chat).contains(QStringLiteral("/helpme")); }));
  // "/HELP" was typed before "/helpme", so once the later text has reached B, the absence of the
  // earlier one means that it was not sent as a message.
  EXPECT_FALSE(texts(*b->chats, chat).contains(QStringLiteral("/HELP")));
  EXPECT_TRUE(dialogTitle().isEmpty());
  (void)s;
}

TEST_F(ServerCommandsTest, MemoryShowsTheServersFigures) {
  upload(3000);
  open(ownerClient());
  struct Case {
    AdminArea::DiskFree form;
    qint64 free;
    QString shown;
  };
  // The sizes use steps of 1024: 5 << 30 bytes is exactly 5.00 ГБ, and 1536 / 1024 gives 1.5 КБ.
  // The middle case has no figure at all and must show words instead of a zero.
  for (const Case& c : {Case{AdminArea::DiskFree::whole, 5LL << 30, QStringLiteral("5.00 ГБ")},
                        Case{AdminArea::DiskFree::absent, 0, QStringLiteral("не удалось определить")},
                        Case{AdminArea::DiskFree::fraction, 1536, QStringLiteral("1.5 КБ")}}) {
    admin().diskFreeForm = c.form;
    admin().diskFree = c.free;
    command(QStringLiteral("/memory"));
    ASSERT_TRUE(waitDialog(QStringLiteral("Память сервера")));
    qint64 used = 0;
    // The expected total comes from the blobs the server really holds, not from the 3000 bytes
    // uploaded, so the check doesn't depend on how a file is stored.
    for (const auto& [id, bytes] : testserver::media(server).blobs) used += bytes.size();
    const QStringList lines = dialogText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 6) << dialogText().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Медиа на сервере: ") + formatBytes(used));
    EXPECT_EQ(lines[1], QStringLiteral("Файлов: ") + QString::number(testserver::media(server).blobs.size()));
    EXPECT_EQ(lines[2], QStringLiteral("Лимит хранения медиа: 10.00 ГБ"));
    EXPECT_EQ(lines[3], QStringLiteral("Свободно на диске: ") + c.shown);
    EXPECT_EQ(lines[4], QStringLiteral("Резерв для работы сервера: 1.00 ГБ"));
    if (c.form == AdminArea::DiskFree::whole) {
      shotsInEveryLook(*screen, QStringLiteral("command_memory"));
    }
    closeDialog();
  }
}

TEST_F(ServerCommandsTest, ClearGoesThroughConfirmationToTheEndOfTheJob) {
  // Five files of 1000 to 1004 bytes, 5010 together. The count of five returns in the preview, the
  // progress and the final figures.
  for (int i = 0; i < 5; ++i) upload(1000 + i);
  Screen& s = open(ownerClient());
  const QString today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));

  // Cancelling sends no confirmation.
  command(QStringLiteral("/clear ") + today + QLatin1Char('-') + today);
  ASSERT_TRUE(waitDialog(QStringLiteral("Удалить серверные копии?")));
  EXPECT_TRUE(dialogText().startsWith(QStringLiteral("Период: ") + today + QStringLiteral("–") + today +
                                      QStringLiteral(", по времени этого устройства.\n\n5 файлов · ")));
  s.click(QStringLiteral("dialog.no"));
  // The short wait gives a wrongly sent confirmation time to arrive before the list is checked.
  pelk::testing::spin(100);
  EXPECT_TRUE(admin().confirms.isEmpty());
  EXPECT_EQ(testserver::media(server).blobs.size(), 5u);
  // One day is 24 hours (23 or 25 on a day the clock changes).
  Json body;
  // The loop keeps the body of the last preview request, and at this point one "/clear" has been
  // typed.
  for (const auto& r : server.requests())
    if (r.path() == QStringLiteral("/api/admin/clear/preview")) body = *r.json();
  // The same date at both ends still has to cover a whole day: 24 × 3,600,000 = 86,400,000 ms
  // between the two bounds.
  const qint64 span = body["until"].get<qint64>() - body["from"].get<qint64>();
  EXPECT_TRUE(span == 24 * 3600000LL || span == 23 * 3600000LL || span == 25 * 3600000LL) << span;

  // One status poll will fail after the confirmation. The dialog must then admit that the job may
  // still be running, instead of reporting the clearing as failed.
  admin().failPolls = 1;
  command(QStringLiteral("/clear ") + today + QLatin1Char('-') + today);
  ASSERT_TRUE(waitDialog(QStringLiteral("Удалить серверные копии?")));
  shotsInEveryLook(s, QStringLiteral("command_clear_confirm"));
  s.click(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return !label(QStringLiteral("clear.error")).isEmpty(); }));
  EXPECT_EQ(label(QStringLiteral("clear.error")),
            QStringLiteral("Нет связи с сервером. Очистка могла продолжиться; проверь состояние."));
  EXPECT_EQ(dialogTitle(), QStringLiteral("Очистка серверных копий"));
  // Checking by hand asks for the state of the same job. The answer, 2 of 5, clears the error, and
  // polling carries on from there without a second confirmation.
  s.click(QStringLiteral("clear.check"));
  ASSERT_TRUE(waitUntil([&] { return label(QStringLiteral("clear.figures")).startsWith(QStringLiteral("Удалено: 2 из 5")); }));
  EXPECT_TRUE(label(QStringLiteral("clear.error")).isEmpty());
  shotsInEveryLook(s, QStringLiteral("command_clear_progress"));
  // The next polls come a second after each answer until the job is done.
  ASSERT_TRUE(waitDialog(QStringLiteral("Очистка завершена")));
  const QStringList figures = label(QStringLiteral("clear.figures")).split(QLatin1Char('\n'));
  ASSERT_EQ(figures.size(), 3);
  EXPECT_EQ(figures[0], QStringLiteral("Удалено: 5 из 5"));
  EXPECT_TRUE(figures[1].startsWith(QStringLiteral("Объём: ")) && figures[1].endsWith(QStringLiteral(" КБ")));
  EXPECT_EQ(figures[2], QStringLiteral("Не удалось удалить: 0"));
  EXPECT_EQ(label(QStringLiteral("clear.note")), QStringLiteral("Место на диске освободится после уплотнения хранилища."));
  EXPECT_TRUE(testserver::media(server).blobs.empty());
  shotsInEveryLook(s, QStringLiteral("command_clear_done"));
  // The count is taken just before closing. The wait of 1300 ms is longer than the one-second
  // pause between polls, so a poll still scheduled after the close would raise the count.
  const int polls = requestsTo(QStringLiteral("/api/admin/clear/"));
  s.click(QStringLiteral("clear.close"));
  pelk::testing::spin(1300);
  EXPECT_EQ(requestsTo(QStringLiteral("/api/admin/clear/")), polls);
}

TEST_F(ServerCommandsTest, PeriodsWithoutFilesOrWithoutSenseAskNothing) {
  open(ownerClient());
  struct Case {
    QString text;
    QString title;
    QString text0;
  };
  // The cases are a command without dates, a period whose end lies before its start, and a valid
  // period from long before any upload.
  for (const Case& c : {Case{QStringLiteral("/clear"), QStringLiteral("Период очистки"), QStringLiteral("Напиши, например:")},
                        Case{QStringLiteral("/clear 18.10.2026-01.10.2026"), QStringLiteral("Период очистки"), QStringLiteral("Напиши, например:")},
                        Case{QStringLiteral("/clear 01.01.2001-02.01.2001"), QStringLiteral("Очистка медиа"),
                             QStringLiteral("В этом периоде нет серверных копий медиа.")}}) {
    command(c.text);
    ASSERT_TRUE(waitDialog(c.title)) << c.text.toStdString();
    EXPECT_TRUE(dialogText().startsWith(c.text0));
    closeDialog();
  }
  // The first two cases are turned down before any request. The valid period alone needs a
  // preview, because just the server can tell that it holds no files.
  EXPECT_EQ(requestsTo(QStringLiteral("/api/admin/clear/preview")), 1);
  EXPECT_TRUE(admin().confirms.isEmpty());
}

TEST_F(ServerCommandsTest, AnyoneButTheOwnerIsRefusedByTheServer) {
  open(otherClient());
  command(QStringLiteral("/memory"));
  ASSERT_TRUE(waitDialog(QStringLiteral("Команда не выполнена")));
  // The refusal arrives as a dialog with its own explanation, unlike a malformed answer, which
  // ends in the bar.
  EXPECT_EQ(dialogText(), QStringLiteral("Команда доступна только владельцу сервера"));
}

// Mended: the job id went into the status path as it came, so "../" or "?" sent the
// authorised request elsewhere.
TEST_F(ServerCommandsTest, TheJobIdIsOneEscapedSegment) {
  upload(100);
  Screen& s = open(ownerClient());
  const QString today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));
  // The prepared job id would lead to the memory route if it were pasted into the path unchanged.
  server.answerOn("POST", QStringLiteral("/api/admin/clear/confirm"), 200, Json{{"job", "../memory?x=1"}});
  command(QStringLiteral("/clear ") + today + QLatin1Char('-') + today);
  ASSERT_TRUE(waitDialog(QStringLiteral("Удалить серверные копии?")));
  s.click(QStringLiteral("dialog.yes"));
  // The error label marks the moment when the status request has been made and has failed, so the
  // recorded paths can be examined.
  ASSERT_TRUE(waitUntil([&] { return !label(QStringLiteral("clear.error")).isEmpty(); }));
  QList<QByteArray> raw;
  for (const auto& r : server.requests())
    if (r.rawPath.startsWith("/api/admin/")) raw << r.rawPath;
  // The raw path shows the escaping: the slash must arrive as %2F and the question mark as %3F,
  // which keeps the id within one segment and leaves no query.
  EXPECT_TRUE(raw.contains("/api/admin/clear/..%2Fmemory%3Fx%3D1")) << raw.join(' ').toStdString();
  EXPECT_EQ(requestsTo(QStringLiteral("/api/admin/memory")), 0);
  s.click(QStringLiteral("clear.close"));

  // An empty id is a malformed answer: a bar, and the page lives on.
  server.clearAnswers();
  server.answerOn("POST", QStringLiteral("/api/admin/clear/confirm"), 200, Json{{"job", ""}});
  command(QStringLiteral("/clear ") + today + QLatin1Char('-') + today);
  ASSERT_TRUE(waitDialog(QStringLiteral("Удалить серверные копии?")));
  s.click(QStringLiteral("dialog.yes"));
  EXPECT_TRUE(waitUntil([&] { return s.bar().startsWith(QStringLiteral("Команда не выполнена: ")); }));
}

// Mended: a malformed answer or a missing connection escaped the composer's send.
TEST_F(ServerCommandsTest, AMalformedAnswerEndsInABar) {
  Screen& s = open(ownerClient());
  // "used" holds a word where a number belongs, so the answer is valid JSON that still can't be
  // read as memory figures.
  server.answerOn("GET", QStringLiteral("/api/admin/memory"), 200, Json{{"used", "много"}});
  command(QStringLiteral("/memory"));
  EXPECT_TRUE(waitUntil([&] { return s.bar().startsWith(QStringLiteral("Команда не выполнена: ")); }));
  EXPECT_TRUE(dialogTitle().isEmpty());
}

TEST_F(ServerCommandsTest, NothingShowsOnceTheConversationIsClosed) {
  Screen& s = open(ownerClient());
  server.setStalled(true);
  command(QStringLiteral("/memory"));
  // The request must be waiting at the server before the page is replaced; otherwise the test
  // would not cover an answer that comes late.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  s.window.setPage(new QWidget);  // the conversation closes, the window stays
  server.setStalled(false);
  // Leaves time for the released answer to arrive. The title is looked up in the window, which
  // outlives the conversation, so a dialog opened too late would be found.
  pelk::testing::spin(300);
  EXPECT_TRUE(dialogTitle().isEmpty());
}

}  // namespace
}  // namespace pelk::test
