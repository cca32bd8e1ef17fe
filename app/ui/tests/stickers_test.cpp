// Stickers with two real clients on the test server: the editor's PNG, the composer's sticker
// page, the sheet of a sticker seen in a chat and adding it to the own collection.
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "chat/composer.h"
#include "chat/message_bubble.h"
#include "chat_screen.h"
#include "look_shots.h"
#include "png_bytes.h"
#include "server_media.h"
#include "widgets/settings_rows.h"
#include "state/stickers_model.h"
#include "stickers/sticker_editor.h"
#include "stickers/sticker_image.h"
#include "stickers/sticker_panel.h"
#include "theme/animation.h"
#include "widgets/controls.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Opaque and far apart, 180 in red and 160 in blue, so a check with a tolerance of 12 cannot take
// one for the other.
const QColor kLeft(200, 30, 40), kRight(20, 60, 200);

// A 300 x 200 picture: red on the left half, blue on the right.
QImage twoHalves() {
  // Wider than tall on purpose. Covering the editor's 300 pixel square scales it by 1.5 to 450 x
  // 300, so 75 pixels are cut off at either side and the colours still meet in the middle.
  QImage image(300, 200, QImage::Format_RGB32);
  image.fill(kLeft);
  QPainter p(&image);
  p.fillRect(150, 0, 150, 200, kRight);
  return image;
}

// Key by key, with the text each key gives (Cyrillic included).
void type(QWidget* field, const QString& text) {
  for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Allows each colour channel to be off by the tolerance, for the smoothing of a scaled picture,
// but wants the alpha to match exactly.
bool near(QColor a, QColor b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && a.alpha() == b.alpha();
}

// The editor alone in a window of the given width; its result once it closes.
struct EditorWindow {
  // Opens the page at the given width and keeps what it reports on closing. The connection holds
  // the address of this object, so the object must stay where it was made.
  explicit EditorWindow(int width, const QByteArray& bytes = pngOf(twoHalves())) {
    page = new StickerEditorPage(bytes);
    QObject::connect(page, &Overlay::finished, [this](const QVariant& v) {
      closed = true;
      result = v;
    });
    page->resize(width, 760);
    page->show();
    QApplication::processEvents();
  }
  ~EditorWindow() {
    // Deletes the page only if it has not finished. A page that has closed is not touched again.
    if (!closed) delete page;
  }
  // Saves as the button does and decodes the result strictly as PNG: bytes in another format, or
  // none, give a null image. Afterwards the page has closed, so anything needed from it must be
  // read before.
  QImage save() {
    page->findChild<QPushButton*>(QStringLiteral("sticker.save"))->click();
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    return QImage::fromData(result.toByteArray(), "PNG");
  }
  StickerCanvas* canvas() const { return page->canvas(); }

  StickerEditorPage* page;
  bool closed = false;
  QVariant result;
};

// Checks single pixels of the saved sticker against places computed from the canvas. The canvas is
// 300 pixels wide and the output 512, so a length in the editor grows by 512 / 300.
TEST(StickerEditor, RendersWhatTheFrameShowsAt512Pixels) {
  Motion::setReduced(true);
  struct Case {
    const char* name;
    bool circle, outline;
    double zoom;
  };
  for (const Case& c : {Case{"square", false, false, 1}, Case{"circle with outline", true, true, 1},
                        Case{"zoomed out", false, false, 0.5}}) {
    SCOPED_TRACE(c.name);
    EditorWindow w(420);
    // The numbers below rest on this side: the zoom centre, the width of the ring and the place of
    // the picture.
    ASSERT_EQ(w.canvas()->side(), 300);
    if (c.circle) QTest::mouseClick(w.page->findChild<QAbstractButton*>(QStringLiteral("segment:Круг")), Qt::LeftButton);
    // The editor opens as a square with the outline on, so the circle is chosen where a case wants
    // it and the outline is switched off where a case has none.
    if (!c.outline) w.page->findChild<SettingsRow*>(QStringLiteral("sticker.outline"))->click();
    // The point is the centre of the 300 pixel canvas, so the picture shrinks in place.
    if (c.zoom != 1) w.canvas()->zoomAt(c.zoom, QPointF(150, 150));
    const QImage out = w.save();
    ASSERT_EQ(out.size(), QSize(512, 512));
    // The corners are outside either shape.
    EXPECT_EQ(out.pixelColor(2, 2).alpha(), 0);
    EXPECT_EQ(out.pixelColor(509, 509).alpha(), 0);
    if (c.zoom < 1) {
      // The picture shrank to a quarter of the square: the rest of the shape is see-through.
      EXPECT_EQ(out.pixelColor(256, 70).alpha(), 0);
      // At half zoom the covering 450 x 300 picture becomes 225 x 150 on the canvas, which is 384
      // x 256 in the output: x from 64 to 448, y from 128 to 384. The point at y 70 lies above it,
      // and this one lies in its red half.
      EXPECT_TRUE(near(out.pixelColor(200, 256), kLeft));
      continue;
    }
    // Covering the square, the picture's halves meet in the middle.
    EXPECT_TRUE(near(out.pixelColor(150, 256), kLeft));
    // 150 and 362 lie 106 pixels to the left and to the right of the middle at 256.
    EXPECT_TRUE(near(out.pixelColor(362, 256), kRight));
    if (c.outline) {
      // A white ring 7 x 512 / 300 (about 12) pixels wide along the circle.
      EXPECT_TRUE(near(out.pixelColor(256, 4), Qt::white));
      EXPECT_TRUE(near(out.pixelColor(256, 9), Qt::white));
      // Rows 4 and 9 are inside the ring of about 12 pixels, row 16 is past it. The column is 250
      // rather than 256 to stay off the seam between the two colours.
      EXPECT_TRUE(near(out.pixelColor(250, 16), kLeft));
    } else {
      // Without the outline the picture itself reaches this row, where the ring would be.
      EXPECT_TRUE(near(out.pixelColor(250, 4), kLeft));
    }
  }
}

TEST(StickerEditor, CaptionIsDrawnOnlyWhenNotBlankAndHoldsFortyCharacters) {
  Motion::setReduced(true);
  // Opens a new editor for every caption, so no state carries over, and gives back the saved
  // picture with the text that the field accepted.
  auto render = [](const QString& caption) {
    EditorWindow w(420);
    auto* edit = w.page->findChild<QLineEdit*>(QStringLiteral("sticker.caption"));
    edit->setFocus();
    type(edit, caption);
    // Read before saving, because saving closes the page and the field with it.
    const QString typed = edit->text();
    return std::pair(w.save(), typed);
  };
  const QImage plain = render(QString()).first;
  // Four spaces must give the very same pixels as no caption at all, not merely a similar picture.
  EXPECT_EQ(render(QStringLiteral("    ")).first, plain);
  const auto [captioned, text] = render(QStringLiteral("Привет"));
  EXPECT_NE(captioned, plain);
  // The caption sits low in the square: the top half is untouched.
  EXPECT_EQ(captioned.copy(0, 0, 512, 256), plain.copy(0, 0, 512, 256));
  // 45 letters are typed one by one and the field keeps the first 40.
  EXPECT_EQ(render(QString(45, QLatin1Char('a'))).second, QString(40, QLatin1Char('a')));
}

TEST(StickerEditor, ANarrowWindowStillGivesA512PixelSticker) {
  Motion::setReduced(true);
  EditorWindow w(420);
  // As a page inside the window it takes any width; alone it would keep its layout's minimum.
  w.page->layout()->setSizeConstraint(QLayout::SetNoConstraint);
  w.page->setMinimumSize(0, 0);
  w.page->resize(20, 760);
  QApplication::processEvents();
  // 20 pixels leave no room for the canvas beside the page's margins, and the side stops at 1
  // instead of reaching zero or less.
  EXPECT_EQ(w.canvas()->side(), 1);
  // The output size does not follow the canvas: even from a side of 1 the sticker has the full 512
  // pixels.
  EXPECT_EQ(w.save().size(), QSize(512, 512));
}

TEST(StickerEditor, SavesOnceAndShowsAFailedEncodingWithoutClosing) {
  Motion::setReduced(true);
  // The encoder is a replaceable function shared by all editors. The real one is kept here, for
  // the second try and to be put back at the end.
  auto saved = StickerEditorPage::encoder();
  int encodings = 0;
  bool fail = true;
  // Refers to locals of this test, so it must not stay installed after the test. While fail is set
  // it throws, as an encoding that goes wrong would; afterwards it hands the picture to the real
  // encoder.
  StickerEditorPage::encoder() = [&](const QImage& image) {
    ++encodings;
    if (fail) throw std::runtime_error("диск полон");
    return saved(image);
  };
  RootWindow window;
  window.resize(480, 760);
  window.show();
  // The task is held while the page is worked on, and its result is collected further down, once
  // the page has closed.
  auto editing = editSticker(window.pages(), pngOf(twoHalves()));
  StickerEditorPage* page = nullptr;
  // The page may appear a few turns of the event loop later, so the search is repeated and the
  // pointer is filled in by the condition itself.
  ASSERT_TRUE(waitUntil([&] { return (page = window.findChild<StickerEditorPage*>()) && page->isVisible(); }));
  auto* ready = page->findChild<QPushButton*>(QStringLiteral("sticker.ready"));
  auto* save = page->findChild<QPushButton*>(QStringLiteral("sticker.save"));
  save->click();
  ASSERT_TRUE(waitUntil([&] {
    auto* bar = window.findChild<TransientBar*>();
    return bar && bar->text() == QStringLiteral("Не получилось: диск полон");
  }));
  // After the failure the page is open and can be used again, so the same page can try once more.
  EXPECT_FALSE(page->busy());
  EXPECT_TRUE(save->isEnabled());
  // "Готово" does the same as the button; a second press while closing does nothing.
  fail = false;
  ready->click();
  // Pressed right after the other button, with no turn of the event loop in between.
  save->click();
  const std::optional<QByteArray> result = runTask(std::move(editing));
  ASSERT_TRUE(result);
  EXPECT_EQ(QImage::fromData(*result).size(), QSize(512, 512));
  // One encoding that failed and one that succeeded. A third would mean that the second press had
  // started its own.
  EXPECT_EQ(encodings, 2);
  StickerEditorPage::encoder() = saved;
}

TEST(StickerEditor, GoingBackGivesNothing) {
  Motion::setReduced(true);
  RootWindow window;
  window.resize(480, 760);
  window.show();
  auto editing = editSticker(window.pages(), pngOf(twoHalves()));
  StickerEditorPage* page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (page = window.findChild<StickerEditorPage*>()) != nullptr; }));
  // Closing without saving still ends the task, with an empty optional in place of the bytes.
  page->close();
  EXPECT_FALSE(runTask(std::move(editing)).has_value());
}

// Two clients, a and b, each with media and a loaded sticker collection, and a screen that is
// built only when a test opens it. The file picker is replaced by one that answers at once from
// the pick member.
class StickersTest : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    // The shared hooks are saved before the base class can fail, since GoogleTest runs TearDown
    // after a failed SetUp too, and TearDown puts these values back.
    oldElements = FeedElements::use(bubbleElements());
    oldPicker = stickerPictureFile();
    TwoClients::SetUp();
    // An ASSERT in the base SetUp leaves only that function. Without this check the loop below
    // would go on to use clients that may not exist.
    if (HasFatalFailure()) return;
    for (ChatClient* c : {a.get(), b.get()}) {
      // Media comes before the stickers, because the model is built with a pointer to the media
      // service.
      c->withMedia();
      c->client->setStickers(std::make_unique<StickersModel>(*c->client, c->media.get()));
      runTask(stickers(*c).load());
    }
    ASSERT_TRUE(folder.isValid());
    picture = folder.filePath(QStringLiteral("cat.png"));
    ASSERT_TRUE(twoHalves().save(picture));
    // Notes the title it was asked with and returns pick. An empty pick stands for a cancelled
    // dialog, so a test sets pick before it clicks.
    stickerPictureFile() = [this](QWidget*, const QString& title) {
      pickerTitle = title;
      return pick;
    };
  }
  void TearDown() override {
    // The screens refer to the clients and so must go before the base class takes the clients
    // down.
    sa.reset();
    sb.reset();
    TwoClients::TearDown();
    stickerPictureFile() = oldPicker;
    FeedElements::use(oldElements);
    Motion::setReduced(false);
  }
  // The client returns a general interface. The cast holds because SetUp installed a StickersModel
  // on both clients.
  static StickersModel& stickers(ChatClient& c) { return *static_cast<StickersModel*>(c.client->stickers()); }
  // Returns the owning pointer by reference, so that open() can put a new screen into it.
  std::unique_ptr<Screen>& screenOf(ChatClient& who) { return &who == a.get() ? sa : sb; }
  Screen& open(ChatClient& who) {
    auto& s = screenOf(who);
    // Opening again replaces this client's earlier screen, so references to the old one end here.
    s = std::make_unique<Screen>(who, chat, QSize(460, 760));
    s->providers.media = [&who] { return who.media.get(); };
    // Waits for the thread, as a screen whose messages have not loaded yet has nothing to look at.
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *s;
  }
  // Opens the composer's panel on its sticker page.
  StickerPanel* stickerPage(Screen& s) {
    s.click(QStringLiteral("composer.emoji"));
    // Stays null if the tab does not turn up. The function then returns null, and the caller's
    // ASSERT ends the test.
    QAbstractButton* tab = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      tab = s.window.findChild<QAbstractButton*>(QStringLiteral("composer.tab.stickers"));
      return tab && tab->isVisible();
    }));
    if (!tab) return nullptr;
    tab->click();
    auto* panel = s.window.findChild<StickerPanel*>();
    // Waiting for a first tile works for an empty collection too, since a loaded panel has the
    // tile that makes a sticker.
    EXPECT_TRUE(waitUntil([&] { return panel->isVisible() && !panel->tiles().isEmpty(); }));
    return panel;
  }
  // The stickers that arrived in a thread, oldest first.
  std::vector<MediaRef> stickerMessages(ChatClient& who) {
    // Takes messages that have a positive id, the type sticker and media. The references are
    // copied out, so they stay good while the thread changes.
    std::vector<MediaRef> out;
    for (const auto& m : who.chats->thread(chat).messages) {
      if (m->id > 0 && m->content && m->content->type() == QLatin1String("sticker") && m->content->media())
        out.push_back(*m->content->media());
    }
    return out;
  }
  QString bar(Screen& s) { return s.bar(); }

  FeedElements oldElements;
  std::function<QString(QWidget*, const QString&)> oldPicker;
  QTemporaryDir folder;
  QString picture, pick, pickerTitle;
  std::unique_ptr<Screen> sa, sb;
};

// Follows one sticker from a picture file through the editor and the panel to the other person's
// collection. The look is captured at the stages on the way.
TEST_F(StickersTest, MadeInTheEditorSentFromThePanelAndAddedByThePeer) {
  openBoth();
  Screen& s = open(*a);
  StickerPanel* panel = stickerPage(s);
  ASSERT_TRUE(panel);
  EXPECT_EQ(s.window.findChild<QAbstractButton*>(QStringLiteral("composer.tab.emoji"))->text(), QStringLiteral("Смайлики"));
  // An empty collection: only the tile that makes a sticker.
  ASSERT_EQ(panel->tiles().size(), 1);
  EXPECT_EQ(panel->tiles().front()->toolTip(), QStringLiteral("Сделать стикер из картинки"));
  shotsInEveryLook(s, QStringLiteral("stickers_empty"));

  // Set before the click, because the replaced picker returns it immediately.
  pick = picture;
  panel->tiles().front()->click();
  StickerEditorPage* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = s.window.findChild<StickerEditorPage*>()) && editor->isVisible(); }));
  EXPECT_EQ(pickerTitle, QStringLiteral("Картинка для стикера"));
  QTest::mouseClick(editor->findChild<QAbstractButton*>(QStringLiteral("segment:Круг")), Qt::LeftButton);
  type(editor->findChild<QLineEdit*>(QStringLiteral("sticker.caption")), QStringLiteral("Мяу"));
  // A desktop hint: the mouse moves the picture, the wheel zooms.
  EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("sticker.hint"))->text(),
            QStringLiteral("Двигайте картинку мышью и приближайте колёсиком"));
  shotsInEveryLook(s, QStringLiteral("stickers_editor"));
  editor->findChild<QPushButton*>(QStringLiteral("sticker.save"))->click();

  // The new sticker goes out at once and stands first in the panel.
  ASSERT_TRUE(waitUntil([&] { return stickerMessages(*b).size() == 1; }, 20000));
  // Taken from Bob's side, before he has a screen open, so it is what really came through the
  // server.
  const MediaRef sent = stickerMessages(*b).front();
  EXPECT_EQ(sent.mime, QStringLiteral("image/png"));
  EXPECT_EQ(sent.w, 512);
  ASSERT_EQ(stickers(*a).items().size(), 1u);
  // The collection and the message name the same media, so the sticker was uploaded once and used
  // for both.
  EXPECT_EQ(stickers(*a).items().front().media.id, sent.id);
  ASSERT_TRUE(waitUntil([&] { return panel->tiles().size() == 2; }));
  // Tile 0 is the one that makes a sticker, so the first sticker is tile 1. The tile appears
  // before its picture has loaded, hence the separate wait for the image.
  auto* tileImage = panel->tiles()[1]->findChild<StickerImage*>();
  ASSERT_TRUE(waitUntil([&] { return tileImage->state() == StickerImage::State::shown; }));
  shotsInEveryLook(s, QStringLiteral("stickers_panel"));

  // Tapping it sends it again.
  panel->tiles()[1]->click();
  ASSERT_TRUE(waitUntil([&] { return stickerMessages(*b).size() == 2; }, 20000));
  // The same media id as the first time: sending again from the panel uploads nothing new.
  EXPECT_EQ(stickerMessages(*b).back().id, sent.id);

  // Bob sees the sticker drawn in his chat and adds it from its sheet.
  Screen& bob = open(*b);
  StickerImage* bubbleImage = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* w : bob.page->findChildren<StickerImage*>())
      if (w->isVisible() && w->state() == StickerImage::State::shown) bubbleImage = w;
    return bubbleImage != nullptr;
  }, 20000));
  shotsInEveryLook(bob, QStringLiteral("stickers_received"));
  // The click goes to the list, not to the image, so the centre of the image is first turned into
  // the list's coordinates.
  const QPoint at = bubbleImage->mapTo(bob.list(), bubbleImage->rect().center());
  QTest::mouseClick(bob.list(), Qt::LeftButton, {}, at);
  QWidget* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = bob.window.findChild<QWidget*>(QStringLiteral("sticker.sheet"))) && sheet->isVisible(); }));
  auto* add = sheet->findChild<QPushButton*>(QStringLiteral("sticker.add"));
  ASSERT_TRUE(add && add->isVisible());
  shotsInEveryLook(bob, QStringLiteral("stickers_sheet"));
  add->click();
  auto* owned = sheet->findChild<QLabel*>(QStringLiteral("sticker.owned"));
  // The button gives way to the label once the sticker has been added, which takes a trip to the
  // server.
  ASSERT_TRUE(waitUntil([&] { return owned->isVisible() && !add->isVisible(); }, 20000));
  EXPECT_EQ(owned->text(), QStringLiteral("Этот стикер — в ваших стикерах"));
  ASSERT_EQ(stickers(*b).items().size(), 1u);
  const Sticker copy = stickers(*b).items().front();
  EXPECT_EQ(copy.from, sent.id);
  // Adding makes a copy with a media id of its own; the from field keeps the id of the sticker it
  // was made from.
  EXPECT_NE(copy.media.id, sent.id);
  shotsInEveryLook(bob, QStringLiteral("stickers_added"));

  // A restarted session of Bob's reads the copy from the server.
  StickersModel again(*b->client, b->media.get());
  runTask(again.load());
  ASSERT_EQ(again.items().size(), 1u);
  // Asks with the id of the original although the copy has another one, which is how a received
  // sticker is recognised as owned.
  EXPECT_TRUE(again.has(sent.id));
}

TEST_F(StickersTest, CancellingThePickerOrTheEditorMakesNothing) {
  openBoth();
  Screen& s = open(*a);
  StickerPanel* panel = stickerPage(s);
  ASSERT_TRUE(panel);
  // An empty path is what a cancelled file dialog gives.
  pick.clear();
  panel->tiles().front()->click();
  // The title is the sign that the picker was really asked; without it the click might not have
  // been handled yet.
  ASSERT_TRUE(waitUntil([&] { return pickerTitle == QStringLiteral("Картинка для стикера"); }));
  pick = picture;
  panel->tiles().front()->click();
  StickerEditorPage* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = s.window.findChild<StickerEditorPage*>()) && editor->isVisible(); }));
  editor->close();
  // That nothing happens cannot be waited for, so a sticker made by mistake gets 100 ms to show up
  // before the checks.
  pelk::testing::spin(100);
  EXPECT_TRUE(stickers(*a).items().empty());
  EXPECT_TRUE(stickerMessages(*a).empty());
  EXPECT_EQ(panel->tiles().size(), 1);
}

TEST_F(StickersTest, ServerRefusalIsShownAsItsMessage) {
  openBoth();
  Screen& s = open(*a);
  StickerPanel* panel = stickerPage(s);
  ASSERT_TRUE(panel);
  // Set once the panel has loaded and before saving, so the upload of the new sticker is what
  // meets this answer.
  server.answerOn("POST", QStringLiteral("/api/media"), 413, Json{{"code", "too_large"}, {"message", "Файл слишком большой"}});
  pick = picture;
  panel->tiles().front()->click();
  StickerEditorPage* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = s.window.findChild<StickerEditorPage*>()) && editor->isVisible(); }));
  editor->findChild<QPushButton*>(QStringLiteral("sticker.save"))->click();
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Файл слишком большой"); }, 20000));
  // A refused upload must leave nothing half done: no sticker in the collection and no message in
  // the chat.
  EXPECT_TRUE(stickers(*a).items().empty());
  EXPECT_TRUE(stickerMessages(*a).empty());
}

TEST_F(StickersTest, RightClickOffersToRemoveAndOnlyRemovingRemoves) {
  openBoth();
  // Made through the model before the screen opens, so the panel starts with it. scaled() without
  // an aspect mode stretches the 300 x 200 picture to the full square.
  runTask(stickers(*a).create(pngOf(twoHalves().scaled(512, 512))));
  Screen& s = open(*a);
  StickerPanel* panel = stickerPage(s);
  ASSERT_TRUE(panel);
  ASSERT_EQ(panel->tiles().size(), 2);
  auto rightClick = [&] {
    // The tile is looked up at every call, as the panel may have built new ones since the last.
    QWidget* tile = panel->tiles()[1];
    // The context menu event is made by hand and needs both positions, the one within the tile and
    // the one on the screen.
    QContextMenuEvent e(QContextMenuEvent::Mouse, tile->rect().center(), tile->mapToGlobal(tile->rect().center()));
    QApplication::sendEvent(tile, &e);
    QWidget* title = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      title = s.window.findChild<QLabel*>(QStringLiteral("dialog.title"));
      return title && title->isVisible();
    }));
    // The pointer came from a search for a QLabel, so casting it back is valid. A missing dialog
    // gives an empty string.
    return title ? static_cast<QLabel*>(title)->text() : QString();
  };
  EXPECT_EQ(rightClick(), QStringLiteral("Убрать стикер?"));
  shotsInEveryLook(s, QStringLiteral("stickers_remove"));
  s.click(QStringLiteral("dialog.no"));
  // Time for a removal started by mistake to show before the counts are checked.
  pelk::testing::spin(100);
  EXPECT_EQ(stickers(*a).items().size(), 1u);
  EXPECT_EQ(panel->tiles().size(), 2);

  rightClick();
  s.click(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return panel->tiles().size() == 1; }));
  // Gone from the collection on the server too.
  StickersModel again(*a->client, a->media.get());
  runTask(again.load());
  EXPECT_TRUE(again.items().empty());
}

TEST_F(StickersTest, AStickerThatCannotBeFetchedShowsABrokenPicture) {
  openBoth();
  runTask(stickers(*a).create(pngOf(twoHalves().scaled(512, 512))));
  // Sent through the chat model with the media's JSON, so no panel or screen of the sender is
  // needed.
  runTask(a->chats->sendSticker(chat, stickers(*a).items().front().media.toJson()));
  ASSERT_TRUE(waitUntil([&] { return stickerMessages(*b).size() == 1; }, 20000));
  // Switched on after the message has arrived and before Bob's screen opens, so the message is
  // there and the fetch of its picture meets the 404.
  server.area<testserver::MediaArea>().goneStatus = 404;
  Screen& bob = open(*b);
  StickerImage* image = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* w : bob.page->findChildren<StickerImage*>())
      if (w->isVisible() && w->state() == StickerImage::State::failed) image = w;
    return image != nullptr;
  }, 20000));
  shotsInEveryLook(bob, QStringLiteral("stickers_broken"));
}

TEST_F(StickersTest, BeforeTheFirstLoadThePanelShowsOnlyProgress) {
  // A model that has not been loaded, unlike the one SetUp gave the client, shown in a panel
  // outside any screen.
  StickersModel fresh(*a->client, a->media.get());
  StickerPanel panel(&fresh, {});
  panel.resize(400, 300);
  panel.show();
  QApplication::processEvents();
  // Not even the tile that makes a sticker: a collection that is not known yet looks different
  // from an empty one.
  EXPECT_TRUE(panel.tiles().isEmpty());
  EXPECT_TRUE(panel.findChild<QWidget*>(QStringLiteral("stickers.loading"))->isVisible());
  runTask(fresh.load());
  // Once loaded, the empty collection shows its one tile and the progress goes away.
  ASSERT_TRUE(waitUntil([&] { return panel.tiles().size() == 1; }));
  EXPECT_FALSE(panel.findChild<QWidget*>(QStringLiteral("stickers.loading"))->isVisible());
}

}  // namespace
}  // namespace pelk::test
