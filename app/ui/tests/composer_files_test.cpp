// Files into a conversation: the clipboard, drops and the caption dialog, with two real
// clients on the test server; and what a closed composer shows.
#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "providers/fmt.h"
#include "chat/composer.h"
#include "chat/composer_media.h"
#include "chat/native_file_drop.h"
#include "chat/rich_text_field.h"
#include "chat_screen.h"
#include "chats_fixture.h"
#include "png_bytes.h"
#include "clock.h"
#include "state/groups_model.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// The fixture holds one Screen at a time in front of either client. field(), state(), drop() and
// confirm() all go through that screen, so a test must have built one, by open() or directly,
// before it uses them.
class ComposerFiles : public TwoClients {
 protected:
  void SetUp() override {
    // Motion is a static setting that outlives the fixture, so it is set before anything is drawn
    // and TearDown() turns it back.
    Motion::setReduced(true);
    peerName = QStringLiteral("bobby");
    TwoClients::SetUp();
    a->withMedia();
    b->withMedia();
    openBoth();
  }
  void TearDown() override {
    // The screen was built on one of the clients, so it goes before the base class takes the
    // clients down.
    screen.reset();
    // The clipboard belongs to the whole process: without this, a later test could paste what this
    // one left there.
    QGuiApplication::clipboard()->clear();
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  Screen& open(ChatClient& who, qint64 id) {
    // The new screen is built before the assignment destroys the old one, so for a moment both
    // exist. A reference from an earlier open() is dangling after this line.
    screen = std::make_unique<Screen>(who, id);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. If the thread never
    // loads, the test is marked as failed but goes on with the page as it is.
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(id).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  RichTextField* field() { return screen->window.findChild<RichTextField*>(QStringLiteral("composer.field")); }
  ComposerState& state() { return ComposerState::of(*screen->page); }
  // Writes into the fixture's temporary directory, replacing a file of the same name. The QFile
  // closes on return, so the bytes are flushed before the caller puts the path into a drop or onto
  // the clipboard.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = files.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // Drags the data onto the page and drops it there; whether the page took the drag.
  bool drop(const QMimeData& data) {
    ChatView* page = screen->page;
    const QPoint at = page->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Starts the drag as refused, so that isAccepted() at the end tells what the page decided and
    // not what state the event was created in.
    enter.ignore();
    QApplication::sendEvent(page, &enter);
    // The drop is sent even when the page refused the drag, and the return value speaks of the
    // drag alone. A caller that cares about the drop's outcome has to look at the screen or the
    // thread.
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(page, &dropped);
    return enter.isAccepted();
  }
  void drop(const QList<QUrl>& urls) {
    // The data lives on the stack and is gone when this returns, so the page has to take the
    // addresses out of it while it handles the events.
    QMimeData data;
    data.setUrls(urls);
    drop(data);
  }
  // Waits for the caption dialog and sends from it.
  void confirm(const QString& shot = {}) {
    // A failed ASSERT leaves just this helper, not the test. The test then goes on and usually
    // fails at the count it checks after received().
    ASSERT_TRUE(waitUntil([&] { return screen->has(QStringLiteral("caption.dialog")); }));
    if (!shot.isEmpty()) screen->shot(shot);
    // The dialog can be there before its button may be pressed, so the button is looked up on
    // every poll and clicked once it is enabled.
    ASSERT_TRUE(waitUntil([&] {
      auto* send = screen->window.findChild<QAbstractButton*>(QStringLiteral("caption.send"));
      return send && send->isEnabled();
    }));
    screen->click(QStringLiteral("caption.send"));
  }
  // The media messages B holds from A, oldest first.
  std::vector<ChatMessagePtr> received(size_t count) {
    // Collects afresh on every poll, passing over messages that have no id yet or carry no media.
    // On a timeout it returns what it has, so callers assert the size before they index.
    std::vector<ChatMessagePtr> out;
    EXPECT_TRUE(waitUntil(
        [&] {
          out.clear();
          for (const auto& m : b->chats->thread(chat).messages) {
            if (m->id != 0 && m->content && m->content->media()) out.push_back(m);
          }
          // At least count, not exactly: a surplus message also ends the wait and then shows up in
          // the caller's ASSERT_EQ on the size.
          return out.size() >= count;
        },
        60000));
    return out;
  }
  QTemporaryDir files;
  std::unique_ptr<Screen> screen;
};

TEST_F(ComposerFiles, APastedPictureGoesThroughTheCaptionDialogAsAPhoto) {
  Screen& s = open(*a, chat);
  // No delete is needed: the clipboard takes ownership of the data in setMimeData().
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/png"), pngOf(Qt::blue, QSize(64, 48)));
  QGuiApplication::clipboard()->setMimeData(data);
  field()->setFocus();
  QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
  confirm(QStringLiteral("caption_dialog"));
  const auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->content->type(), QStringLiteral("photo"));
  // The clipboard carried bytes without a file name, so this name comes from the application. It
  // ends in .jpg although the bytes pasted were PNG.
  EXPECT_EQ(got[0]->content->media()->name, QStringLiteral("Картинка.jpg"));
  EXPECT_EQ(got[0]->content->media()->w, 64);
  EXPECT_TRUE(field()->toPlainText().isEmpty());

  // Text on the clipboard is pasted as text.
  QGuiApplication::clipboard()->setText(QStringLiteral("просто текст"));
  QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field()->toPlainText(), QStringLiteral("просто текст"));
  (void)s;
}

TEST_F(ComposerFiles, ElevenPastedPhotosMakeAnAlbumOfTenAndOneWithTheReply) {
  runTask(b->chats->sendText(chat, QStringLiteral("пришли фото")));
  // Waits for the id as well as for the message, because the reply is checked against question->id
  // further down.
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 1 && a->chats->thread(chat).messages[0]->id; }));
  ChatMessagePtr question = a->chats->thread(chat).messages[0];
  open(*a, chat);
  ComposerState::of(*screen->page).startReply(question);
  QList<QUrl> urls;
  for (int i = 0; i < 11; ++i) {
    // Every picture gets its own width, 8 for p0 up to 18 for p10, so the loop below can check the
    // order by the picture itself as well as by its name.
    urls << QUrl::fromLocalFile(write(QStringLiteral("p%1.png").arg(i), pngOf(Qt::green, QSize(8 + i, 8))));
  }
  auto* data = new QMimeData;
  data->setUrls(urls);
  QGuiApplication::clipboard()->setMimeData(data);
  field()->setFocus();
  QTest::keyClick(field(), Qt::Key_V, Qt::ControlModifier);
  confirm();
  const auto got = received(11);
  ASSERT_EQ(got.size(), 11u);
  // The first message's album value is the reference. Messages 0 to 9 must carry the same string,
  // while message 10, the one over the ten, must have no album key at all.
  const Json album = got[0]->content->extra()["album"];
  ASSERT_TRUE(album.is_string());
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(got[i]->content->media()->name, QStringLiteral("p%1.jpg").arg(i));
    EXPECT_EQ(got[i]->content->media()->w, 8 + i);
    EXPECT_EQ(got[i]->content->extra().contains("album"), i < 10) << i;
    if (i < 10) {
      EXPECT_EQ(got[i]->content->extra()["album"], album);
    }
    // The reply goes with the first picture alone: index 0 holds the question's id, and indexes 1
    // to 10 hold none, including the one outside the album.
    EXPECT_EQ(got[i]->content->reply(), i == 0 ? std::optional<qint64>(question->id) : std::nullopt) << i;
  }
}

// The attach sheet opens whole where the user sees it: from the window's bottom edge when the
// window fits the desktop, and from the desktop's edge when the window reaches below it.
TEST_F(ComposerFiles, TheAttachSheetOpensWholeOnScreen) {
  const struct {
    const char* shot;
    QSize size;
  } windows[] = {{"attach_sheet_800x1000", {800, 1000}}, {"attach_sheet_420x560", {420, 560}}};
  // Two window sizes in two themes at two scales make eight rounds, and the trace names the round
  // that failed.
  for (const auto& w : windows) {
    for (const bool dark : {false, true}) {
      for (const double scale : {1.0, 1.5}) {
        SCOPED_TRACE(std::string(w.shot) + (dark ? " night " : " day ") + std::to_string(scale));
        // Scale and theme are set before the screen exists, so the page is laid out with them from
        // the start.
        Theme::current().setScale(scale);
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        screen = std::make_unique<Screen>(*a, chat, w.size);
        Screen& s = *screen;
        ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).loaded; }));
        const QRect desktop = s.window.screen()->availableVirtualGeometry();
        // From the desktop's top left corner, the window's size alone decides whether it reaches
        // below. On a desktop 800 high, for instance, the window of 1000 hangs over the edge and
        // the one of 560 does not.
        s.window.move(desktop.topLeft());
        QApplication::processEvents();
        s.click(QStringLiteral("composer.attach"));
        BottomSheet* sheet = nullptr;
        // The assignment inside the condition is meant: the wait ends when the lookup gives a
        // sheet, and the pointer is kept for the checks below.
        ASSERT_TRUE(waitUntil([&] { return (sheet = s.shown<BottomSheet>(QStringLiteral("composer.attachSheet"))); }));
        // Every row and the margin under the last one, on the desktop and in the window.
        MenuRows* rows = sheet->rows();
        const QRect whole(rows->mapToGlobal(QPoint(0, 0)), rows->size() + QSize(0, Theme::current().px(12)));
        const QRect window(s.window.mapToGlobal(QPoint(0, 0)), s.window.size());
        EXPECT_TRUE(desktop.contains(whole)) << whole.bottom() << " below " << desktop.bottom();
        EXPECT_TRUE(window.contains(whole)) << whole.bottom() << " below " << window.bottom();
        EXPECT_FALSE(rows->rowRect(QStringLiteral("Файл напрямую")).isEmpty());
        // A window the desktop holds keeps the sheet on its bottom edge.
        if (desktop.contains(window)) EXPECT_EQ(whole.bottom(), window.bottom());
        s.shot(QString::fromLatin1(w.shot));
        s.window.findChild<OverlayHost*>()->closeTop();
        // The next round changes the scale and the theme before it builds its own screen, so this
        // one is destroyed first and does not have to follow the change.
        screen.reset();
      }
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

TEST_F(ComposerFiles, DroppedFilesKeepTheirOrderAndAFolderSendsNothing) {
  Screen& s = open(*a, chat);
  // The names are out of alphabetical order on purpose of the check: c, a, b would come out as a,
  // b, c if anything on the way sorted them.
  const QList<QUrl> three = {QUrl::fromLocalFile(write(QStringLiteral("c.txt"), "ccc")),
                             QUrl::fromLocalFile(write(QStringLiteral("a.pdf"), "%PDF-1.4 a")),
                             QUrl::fromLocalFile(write(QStringLiteral("b.bin"), QByteArray(100, 'b')))};
  drop(three);
  confirm();
  const auto got = received(3);
  ASSERT_EQ(got.size(), 3u);
  QStringList names;
  for (const auto& m : got) names << m->content->media()->name;
  EXPECT_EQ(names, (QStringList{"c.txt", "a.pdf", "b.bin"}));
  EXPECT_EQ(runTask(b->media->fetch(*got[1]->content->media())), QByteArray("%PDF-1.4 a"));

  // A folder among the files: nothing is handed on.
  const int before = int(a->chats->thread(chat).messages.size());
  // The folder is the temporary directory itself. The text file beside it is readable, yet it must
  // not be sent either: one folder refuses the whole drop.
  drop({QUrl::fromLocalFile(write(QStringLiteral("d.txt"), "d")), QUrl::fromLocalFile(files.path())});
  // The message in the bar is the sign that the drop has been dealt with. Checking for a missing
  // dialog or an unchanged thread before it would pass simply by being early.
  ASSERT_TRUE(waitUntil([&] {
    return s.bar() == QStringLiteral("Не удалось прочитать файлы. Папки целиком пока не поддерживаются.");
  }));
  EXPECT_FALSE(s.has(QStringLiteral("caption.dialog")));
  EXPECT_EQ(int(a->chats->thread(chat).messages.size()), before);
}

// A picture dragged out of a web page comes with its address, which names no file here: the
// picture the drag carries is sent; an address alone sends nothing and says why.
TEST_F(ComposerFiles, APictureFromAWebPageIsSentAndALinkAloneSaysWhy) {
  Screen& s = open(*a, chat);
  const QUrl remote(QStringLiteral("https://pictures.example/cat.png"));
  struct Case {
    const char* name;
    std::function<void(QMimeData&)> fill;
    QSize size;
  };
  QImage drawn(52, 36, QImage::Format_RGB32);
  drawn.fill(Qt::darkGreen);
  // The two sizes differ, so a photo that arrives can be matched to the case that sent it. The
  // lambdas refer to remote and drawn, which outlive the loop.
  const Case cases[] = {
      {"encoded beside the address", [&](QMimeData& d) {
         d.setUrls({remote});
         d.setData(QStringLiteral("image/png"), pngOf(Qt::red, QSize(40, 30)));
       }, QSize(40, 30)},
      {"an image alone", [&](QMimeData& d) { d.setImageData(drawn); }, QSize(52, 36)},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QMimeData data;
    c.fill(data);
    EXPECT_TRUE(drop(data));
    confirm();
    // B's thread keeps the photo from the round before, so the expected count grows with each case
    // and the new photo is the last one.
    const auto got = received(++count);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(got.back()->content->type(), QStringLiteral("photo"));
    EXPECT_EQ(got.back()->content->media()->w, c.size.width());
    EXPECT_EQ(got.back()->content->media()->h, c.size.height());
  }

  const int before = int(a->chats->thread(chat).messages.size());
  QMimeData link;
  link.setUrls({remote});
  // The page takes the drag although nothing will be sent, since the refusal with its reason comes
  // after the drop. Plain text, below, is turned down at the drag already.
  EXPECT_TRUE(drop(link));
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QString::fromUtf8(NativeFileDrop::kOnlyLinks); }));
  EXPECT_FALSE(s.has(QStringLiteral("caption.dialog")));
  EXPECT_EQ(int(a->chats->thread(chat).messages.size()), before);
  s.shot(QStringLiteral("drop_link_only"));
  // Plain text is no drop at all: the hint never shows.
  QMimeData text;
  text.setText(QStringLiteral("просто текст"));
  EXPECT_FALSE(drop(text));
}

TEST_F(ComposerFiles, ALargeDroppedFileIsReadByRangesWhileItUploads) {
  open(*a, chat);
  const qint64 size = 40LL << 20;
  QByteArray big(size, '\0');
  // The file is 41,943,040 bytes of zeros with a mark at the start of each 4096-byte block: block
  // 1 holds 1, block 255 holds 255, and block 256 starts again at 0. Blocks that swap places
  // within the same 1 MiB therefore change the content compared at the end.
  for (qint64 i = 0; i < size; i += 4096) big[i] = char(i / 4096);
  const QString path = write(QStringLiteral("big.dat"), big);
  drop({QUrl::fromLocalFile(path)});
  ASSERT_TRUE(waitUntil([&] { return screen->has(QStringLiteral("caption.dialog")); }));
  confirm();
  const auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->content->media()->size, size);
  EXPECT_EQ(runTask(b->media->fetch(*got[0]->content->media()), 120000), big);
}

// A clip made here by the ffmpeg command: 6 s of 960 × 540 at 5 frames a second,
// intra-only, with a tone, so it is large for its length.
QByteArray makeClip(const QString& dir) {
  // Every way to fail gives an empty array: no command found, no finish in time, a non-zero exit
  // code or a file that won't open. The caller skips its test on an empty clip.
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) return {};
  const QString path = QDir(dir).filePath(QStringLiteral("made.mov"));
  QProcess p;
  p.start(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=960x540:rate=5:duration=6", "-f", "lavfi",
                   "-i", "sine=frequency=440:sample_rate=44100:duration=6", "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt",
                   "yuvj420p", "-c:a", "pcm_s16le", path});
  if (!p.waitForFinished(120000) || p.exitCode() != 0) return {};
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A dropped clip prepared at 480p, then the same clip as the original: what Bob receives.
TEST_F(ComposerFiles, AClipGoesAt480pAndAsTheOriginal) {
  const QByteArray clip = makeClip(files.path());
  if (clip.isEmpty()) GTEST_SKIP() << "no ffmpeg command here to make the clip";
  Screen& s = open(*a, chat);
  auto chooseQuality = [&](const QString& label) {
    // The choice waits until the drop-down is enabled and the size label has stopped saying that
    // the file is being read. An ASSERT failing in here leaves the lambda, not the test.
    ASSERT_TRUE(waitUntil([&] {
      auto* box = s.shown<QComboBox>(QStringLiteral("caption.quality"));
      auto* size = s.shown<QLabel>(QStringLiteral("caption.size"));
      return box && box->isEnabled() && size && !size->text().startsWith(QStringLiteral("Читаю"));
    }, 60000));
    auto* box = s.shown<QComboBox>(QStringLiteral("caption.quality"));
    const int index = box->findText(label);
    ASSERT_GE(index, 0);
    box->setCurrentIndex(index);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the signal is sent by hand to stand for the click.
    emit box->activated(index);
    QApplication::processEvents();
  };

  drop({QUrl::fromLocalFile(write(QStringLiteral("прогулка.mov"), clip))});
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("caption.dialog")); }));
  chooseQuality(QStringLiteral("480p · меньше размер"));
  auto* main = s.window.findChild<QAbstractButton*>(QStringLiteral("caption.send"));
  ASSERT_TRUE(waitUntil([&] { return main->isEnabled(); }));
  // The same button serves two steps. With 480p chosen it first prepares the clip, and it sends
  // only after its text has changed to the one awaited further down.
  EXPECT_EQ(main->text(), QStringLiteral("Подготовить"));
  main->click();
  // The preparing state, in each look while it lasts.
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("caption.progress")); }, 60000));
  // The checks in this loop need the preparation to be still running: the drop-down must be found
  // disabled in all four looks.
  for (const bool dark : {false, true}) {
    for (const double scale : {1.0, 1.5}) {
      Theme::current().setScale(scale);
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      QApplication::processEvents();
      s.shot(QStringLiteral("caption_preparing"));
      // The open dialog follows the look: in the 420-wide window every line stays inside it,
      // and the disabled drop-down takes the look's colours.
      auto* dialog = s.window.findChild<QWidget*>(QStringLiteral("caption.dialog"));
      ASSERT_TRUE(dialog);
      for (QLabel* l : dialog->findChildren<QLabel*>()) {
        if (!l->isVisible()) continue;
        // Takes the label's right edge in the dialog's coordinates, so a label nested in other
        // widgets is measured properly too.
        EXPECT_LE(l->mapTo(dialog, QPoint(l->width(), 0)).x(), dialog->width()) << l->text().toStdString();
      }
      QComboBox* box = nullptr;
      // Inside this loop b is a drop-down and hides the fixture's client of the same name. Hidden
      // ones are passed over.
      for (QComboBox* b : dialog->findChildren<QComboBox*>(QStringLiteral("caption.quality"))) {
        if (b->isVisible()) box = b;
      }
      ASSERT_TRUE(box && !box->isEnabled());
      // Lightness runs from 0 to 255, so below 128 counts as dark, and that answer must equal the
      // theme's flag: true at night, false by day.
      EXPECT_EQ(box->palette().color(QPalette::Disabled, QPalette::Button).lightness() < 128, dark);
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  // Looks the button up again on each poll instead of trusting the earlier pointer, and waits for
  // the text too, as being enabled alone does not tell preparing from sending.
  ASSERT_TRUE(waitUntil([&] {
    main = s.window.findChild<QAbstractButton*>(QStringLiteral("caption.send"));
    return main && main->isEnabled() && main->text() == QStringLiteral("Отправить");
  }, 120000));
  auto* size = s.shown<QLabel>(QStringLiteral("caption.size"));
  ASSERT_TRUE(size);
  const QString prepared = size->text();
  EXPECT_TRUE(prepared.endsWith(QStringLiteral(" · готово"))) << prepared.toStdString();
  main->click();

  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  auto media = *got[0]->content->media();
  EXPECT_EQ(got[0]->content->type(), QStringLiteral("video"));
  EXPECT_EQ(media.mime, QStringLiteral("video/mp4"));
  EXPECT_EQ(media.name, QStringLiteral("прогулка.mp4"));
  // The height sets the limit: 960 × 480 / 540 is 853.3, and the even number below it is 852.
  EXPECT_EQ(media.w.value_or(0), 852);  // 960 × 540 into 854 × 480, sides even
  EXPECT_EQ(media.h.value_or(0), 480);
  EXPECT_NEAR(media.dur.value_or(0), 6.0, 0.5);
  EXPECT_LT(media.size, clip.size());
  EXPECT_EQ(runTask(b->media->fetch(media), 120000).size(), media.size);

  // The original goes unchanged.
  drop({QUrl::fromLocalFile(write(QStringLiteral("как есть.mov"), clip))});
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("caption.dialog")); }));
  chooseQuality(QStringLiteral("Оригинал · без сжатия"));
  ASSERT_TRUE(waitUntil([&] {
    main = s.window.findChild<QAbstractButton*>(QStringLiteral("caption.send"));
    return main && main->isEnabled() && main->text() == QStringLiteral("Отправить");
  }));
  main->click();
  // The prepared clip from before is still in the thread, so two are awaited and the original is
  // at index 1.
  got = received(2);
  ASSERT_EQ(got.size(), 2u);
  media = *got[1]->content->media();
  EXPECT_EQ(media.mime, QStringLiteral("video/quicktime"));
  EXPECT_EQ(media.name, QStringLiteral("как есть.mov"));
  EXPECT_EQ(media.w.value_or(0), 960);
  EXPECT_EQ(media.h.value_or(0), 540);
  EXPECT_NEAR(media.dur.value_or(0), 6.0, 0.5);
  // Byte for byte the file that was dropped, whereas the prepared clip is compared by its size
  // alone.
  EXPECT_EQ(runTask(b->media->fetch(media), 120000), clip);
}

// Adds a group that A creates with B in it. A's model, ga, mutes B and changes the policy, and the
// tests then look at what B's composer does about it.
class ComposerGroup : public ComposerFiles {
 protected:
  void SetUp() override {
    ComposerFiles::SetUp();
    ga = &a->withGroups();
    b->withGroups();
    auto bob = runTask(a->client->users().get(b->id()));
    group = runTask(ga->create(QStringLiteral("Клуб"), {*bob}));
    // B learns of the group through the server, so its thread can't be opened until the chat has
    // turned up in B's own list.
    ASSERT_TRUE(waitUntil([&] { return b->chats->byId(group).has_value(); }));
    runTask(a->chats->openThread(group));
    runTask(b->chats->openThread(group));
  }
  // Empty when the label is missing or hidden, which is how the tests recognise a composer that is
  // open for writing.
  QString closedText() {
    auto* l = screen->window.findChild<QLabel*>(QStringLiteral("composer.closed"));
    return l && l->isVisible() ? l->text() : QString();
  }
  GroupsModel* ga = nullptr;
  qint64 group = 0;
};

TEST_F(ComposerGroup, ClosedComposerTextsAndFilesRefusedToWhoMayNotPost) {
  Screen& s = open(*b, group);
  EXPECT_TRUE(closedText().isEmpty());
  const qint64 now = Clock::current().nowMs();
  struct Case {
    qint64 until;
    QString text;
  };
  const qint64 soon = now + 60000;
  // Three days ahead is certain to fall on another day, so the expected text names the day and the
  // time. The mute of one minute expects the time alone.
  const qint64 later = now + 3LL * 24 * 3600 * 1000;
  const std::vector<Case> cases = {
      {GroupsModel::kForever, QStringLiteral("Вас заглушили в этой группе")},
      {later, QStringLiteral("Вас заглушили до ") + Fmt::dayHeader(later) + QStringLiteral(", ") + Fmt::time(later)},
  };
  for (const auto& c : cases) {
    runTask(ga->silence(group, b->id(), c.until));
    ASSERT_TRUE(waitUntil([&] { return closedText() == c.text; })) << c.text.toStdString();
  }
  s.shot(QStringLiteral("composer_closed"));
  // In the last minute before midnight, soon falls on the next day: at 23:59:30 it is 00:00:30.
  // The text without a day would then be the wrong one to expect, so the step is left out.
  if (Fmt::sameDay(soon, now)) {
    runTask(ga->silence(group, b->id(), soon));
    ASSERT_TRUE(waitUntil([&] { return closedText() == QStringLiteral("Вас заглушили до ") + Fmt::time(soon); }));
  }
  // The chat is still one to send to, but a dropped file is refused here as well.
  ASSERT_TRUE(b->chats->canSend(group));
  drop({QUrl::fromLocalFile(write(QStringLiteral("doc.pdf"), "%PDF"))});
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Сюда пока нельзя отправить файлы"); }));
  EXPECT_FALSE(s.has(QStringLiteral("caption.dialog")));

  // Zero lifts the mute. It goes first, so that the closed text awaited next has the writers
  // policy as its reason.
  runTask(ga->silence(group, b->id(), 0));
  runTask(ga->configure(group, Json{{"policy", {{"writers", "admins"}}}}));
  ASSERT_TRUE(waitUntil([&] { return closedText() == QStringLiteral("Писать здесь могут только админы"); }));
}

TEST_F(ComposerGroup, PhotosOffRefusesPicturesButNotDocuments) {
  runTask(ga->configure(group, Json{{"policy", {{"photos", false}}}}));
  // The drop is judged on B's side, so the new policy has to reach B before the page is opened.
  ASSERT_TRUE(waitUntil([&] { return !b->chats->byId(group)->policy.photos; }));
  Screen& s = open(*b, group);
  drop({QUrl::fromLocalFile(write(QStringLiteral("photo.jpg"), pngOf(Qt::red, QSize(4, 4))))});
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Фото и видео в этой группе выключены"); }));
  drop({QUrl::fromLocalFile(write(QStringLiteral("doc.pdf"), "%PDF-1.4"))});
  confirm();
  // received() reads what A sent to B in their own chat. Here B sends into the group, so A's copy
  // of the group is searched instead.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : a->chats->thread(group).messages) {
      if (m->content && m->content->media() && m->content->media()->name == QStringLiteral("doc.pdf")) return true;
    }
    return false;
  }, 30000));
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

// Each main state of the composer in day and night, at 100 % and 150 %.
TEST_F(ComposerGroup, ShotsOfTheComposerStates) {
  runTask(b->chats->sendText(group, QStringLiteral("Встречаемся в семь")));
  ASSERT_TRUE(waitUntil([&] { return !a->chats->thread(group).messages.empty() && a->chats->thread(group).messages.back()->id; }));
  for (const bool dark : {false, true}) {
    for (const double scale : {1.0, 1.5}) {
      Theme::current().setScale(scale);
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      {
        Screen& s = open(*a, group);
        field()->clear();
        field()->setFocus();
        // The text goes in as one key event per character, so the field sees it being typed and
        // can offer names for "@b". Key_unknown with the text attached carries letters that have
        // no key code of their own here.
        for (const QChar ch : QStringLiteral("Отлично, @b")) QTest::sendKeyEvent(QTest::Click, field(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
        ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("composer.mentions")); }));
        s.shot(QStringLiteral("composer_mentions"));
        field()->clear();
        ComposerState::of(*s.page).startEdit(a->chats->thread(group).messages.front());
        // The edited text wraps onto two lines: the field grows to show both, none scrolled away.
        const auto fitsItsText = [&] {
          return field()->height() == field()->sizeHint().height() && field()->verticalScrollBar()->maximum() == 0;
        };
        ASSERT_TRUE(waitUntil(fitsItsText)) << field()->height() << " of " << field()->sizeHint().height();
        s.shot(QStringLiteral("composer_edit_group"));
        // Leaves the edit, so that the characters typed next make a new text and not a change to
        // the message.
        QTest::keyClick(field(), Qt::Key_Escape);
        for (const QChar ch : QStringLiteral("жирная ссылка")) QTest::sendKeyEvent(QTest::Click, field(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
        field()->selectAll();
        QTest::keyClick(field(), Qt::Key_B, Qt::ControlModifier);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 10), field()->mapToGlobal(QPoint(20, 10)));
        // Sent to the viewport, because a scroll area receives its mouse and context menu events
        // there.
        QApplication::sendEvent(field()->viewport(), &menu);
        ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("desktop-format-menu")); }));
        s.shot(QStringLiteral("format_menu"));
        s.click(QStringLiteral("format.0"));  // bold off again from the menu
        QTest::keyClick(field(), Qt::Key_K, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("link.dialog")); }));
        auto* address = s.window.findChild<QLineEdit*>(QStringLiteral("link.address"));
        // This address is not accepted: the dialog stays open for the shot, and the same line then
        // takes the second address, which closes it.
        address->setText(QStringLiteral("ftp://e.org"));
        s.click(QStringLiteral("link.add"));
        s.shot(QStringLiteral("link_dialog"));
        address->setText(QStringLiteral("e.org/path"));
        s.click(QStringLiteral("link.add"));
        ASSERT_TRUE(waitUntil([&] { return !s.has(QStringLiteral("link.dialog")); }));
        EXPECT_TRUE(waitUntil([&] { return state().input().wireText() == QStringLiteral("[жирная ссылка](https://e.org/path)"); }))
            << state().input().wireText().toStdString();
        // Every mark at once, as the field draws them.
        state().input().loadWire(QStringLiteral(
            "**жирный** __курсив__ ++линия++ ~~зачёркнутый~~ `код` ||скрытый|| [ссылка](https://e.org) и 👍"));
        ASSERT_TRUE(waitUntil(fitsItsText)) << field()->height() << " of " << field()->sizeHint().height();
        s.shot(QStringLiteral("composer_formatted"));
        state().input().clear();
        s.click(QStringLiteral("composer.attach"));
        ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("composer.attachSheet")); }));
        s.shot(QStringLiteral("attach_sheet"));
        s.window.findChild<OverlayHost*>()->closeTop();
        drop({QUrl::fromLocalFile(write(QStringLiteral("a.png"), pngOf(Qt::darkCyan, QSize(300, 200)))),
              QUrl::fromLocalFile(write(QStringLiteral("отчёт.pdf"), "%PDF-1.4"))});
        ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("caption.dialog")); }));
        s.shot(QStringLiteral("caption_dialog"));
        // Cancelled, so neither file is sent and the next look finds the group's thread as this
        // one did.
        s.click(QStringLiteral("caption.cancel"));
      }
      {
        runTask(ga->silence(group, b->id(), GroupsModel::kForever));
        Screen& s = open(*b, group);
        ASSERT_TRUE(waitUntil([&] { return closedText() == QStringLiteral("Вас заглушили в этой группе"); }));
        s.shot(QStringLiteral("composer_closed"));
        // Lifted again, so that the next look starts with B free to write and the mute is a real
        // change each time.
        runTask(ga->silence(group, b->id(), 0));
        screen.reset();
      }
    }
  }
  // The theme object is shared by the tests of this process, so the scale and the day look are put
  // back for those that follow.
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

}  // namespace
}  // namespace pelk::test
