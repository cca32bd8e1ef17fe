/*
 * Drives the wallpaper controls, the frame editor, the colour dialog, the photo shortcut and the
 * wallpaper view as a user would, with real widgets and files in temporary directories. Most
 * widget tests go through ControlsWindow, which records each change and hands it straight back to
 * the controls, so a test reads the latest result from the end of `changes`. Widgets are found by
 * object name, which makes those names part of what is tested. Dialogs run as spawned coroutines;
 * a test clicks their buttons and polls with waitUntil until the answer has arrived. Theme, motion
 * setting and file picker are process-wide state, so a test that replaces the theme or the picker
 * puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "../../../media/tests/test_clips.h"
#include "../../tests/png_bytes.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "appearance/color_dialog.h"
#include "appearance/photo_wallpaper.h"
#include "appearance/wallpaper_controls.h"
#include "appearance/wallpaper_view.h"
#include "data/prefs.h"
#include "home/home_shell.h"
#include "platform/pref_store.h"
#include "run_task.h"
#include "shots_dir.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::shotsDir;
using pelk::testing::waitUntil;

namespace {

QByteArray png(QSize size, QColor color) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(color);
  // The temporary painter is destroyed at the end of this statement, so painting is finished
  // before the image is encoded. The white quarter at the top left keeps the picture from being
  // one flat colour.
  QPainter(&img).fillRect(QRect(QPoint(), size / 2), Qt::white);
  return test::pngOf(img);
}

// Tests use these by index and click them as "wallpaper.preset.N", so the order matters. Entry 0
// has a single colour, which is what the disabled motion switch is tested with; entries 1 and 2
// have two.
const QList<QList<QColor>> kPresets = {
    {QColor(0xFF5CA3DE)}, {QColor(0xFFB4D5A6), QColor(0xFF6FA8DC)}, {QColor(0xFFF0A93B), QColor(0xFFE35D9B)},
    {QColor(0xFF3E8E41), QColor(0xFF12391B), QColor(0xFF8E7CF0)}, {QColor(0xFFE9C46A), QColor(0xFFB5763E)},
    {QColor(0xFF55555A), QColor(0xFF1C1C1E), QColor(0xFF2B3A55), QColor(0xFF0E1621)}};

// A window with the look model, a picture store and the overlay layer, holding the controls
// as their owner would: every change is handed back.
struct ControlsWindow {
  // Declared first because the initialisers of prefs and store build their paths from it. It is
  // also destroyed last, so the directory outlives everything that uses it.
  QTemporaryDir dir;
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  std::shared_ptr<WallpaperStore> store = std::make_shared<WallpaperStore>(dir.filePath("wallpapers"));
  Providers providers;
  RootWindow window;
  WallpaperControls* controls = nullptr;
  std::vector<Wallpaper> changes;
  // Names reported through the second callback, kept apart from `changes` so a test can tell a
  // newly stored file from a mere change of settings.
  QStringList stored;

  explicit ControlsWindow(Wallpaper start, bool dark = false) {
    providers.prefs = [p = prefs] { return p; };
    window.setProviders(&providers);
    auto* page = new QWidget;
    controls = new WallpaperControls({start, kPresets,
                                      [this](const Wallpaper& w) {
                                        // Recorded before it is handed back, so changes.back() is
                                        // the value the controls have just been given. The
                                        // callback captures `this`, which ties it to this object's
                                        // address.
                                        changes.push_back(w);
                                        controls->setWallpaper(w);
                                      },
                                      [this](const QString& name) { stored << name; }, dark},
                                     page);
    controls->setStore(store);
    controls->setGeometry(16, 16, 388, 520);
    window.setPage(page);
    window.resize(420, 600);
    window.show();
  }
  template <class T = QWidget>
  T* part(const QString& name) const {
    // Gives null when the name is missing or the widget is not a T, so a renamed part shows up as
    // a null pointer in the test that uses it.
    return controls->findChild<T*>(name);
  }
  bool shown(const QString& name) const {
    QWidget* w = part(name);
    // Visibility is asked relative to the controls, so it reflects the row's own state whether or
    // not the window itself is on screen. A missing part counts as not shown.
    return w && w->isVisibleTo(controls);
  }
  QString bar() const {
    auto* b = window.findChild<TransientBar*>();
    return b ? b->text() : QString();
  }
  void shot(const QString& name) {
    // Lets pending layout and paint events run first, so the picture shows the state the test has
    // just set.
    QApplication::processEvents();
    // The suffix comes from the current theme, so theme and scale must be applied before the shot:
    // dark at 1.5 gives "_night_150". Without it the runs would overwrite each other's files.
    const QString suffix = QStringLiteral("_%1_%2").arg(Theme::current().dark() ? "night" : "day").arg(qRound(Theme::current().scale() * 100));
    EXPECT_TRUE(window.grab().save(shotsDir("appearance") + "/" + name + suffix + ".png"));
  }
};

// A picker that hands over one real file and counts its reads.
struct FakePicker {
  QString path;
  int reads = 0;
  int opened = 0;
  bool cancel = false;
  QStringList extensions;
  FakePicker() {
    // Replaces the process-wide picker hook. The lambda refers to this object, so the object must
    // stay alive until pickFile() has finished.
    wallpaperFilePicker() = [this](QWidget*, QString, QStringList ext) -> QCoro::Task<std::optional<WallpaperPickedFile>> {
      ++opened;
      extensions = ext;
      if (cancel) co_return std::nullopt;
      WallpaperPickedFile f;
      f.name = QFileInfo(path).fileName();
      // The size comes from the file system without opening the file, so a refusal for size can be
      // told from a refusal after reading by looking at `reads`.
      f.size = QFileInfo(path).size();
      f.read = [this]() -> QCoro::Task<QByteArray> {
        ++reads;
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        co_return file.readAll();
      };
      co_return f;
    };
  }
  // Empties the hook again, since the stored lambda would otherwise point to a destroyed object.
  ~FakePicker() { wallpaperFilePicker() = {}; }
};

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes, qint64 sparseSize = 0) {
  const QString path = dir.filePath(name);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
  // Sets the file's total length without writing the added bytes, so a file of 200 MiB costs no
  // real data. Zero leaves the length as written. The file is closed, and so flushed, on return.
  if (sparseSize) f.resize(sparseSize);
  return path;
}

}  // namespace

TEST(WallpaperControls, PresetsAndMotionSwitch) {
  Motion::setReduced(true);
  ControlsWindow w(Wallpaper::gradient(kPresets[0]));
  EXPECT_TRUE(w.shown("wallpaper.animated"));
  EXPECT_FALSE(w.part("wallpaper.animated")->isEnabled()) << "one colour cannot move";
  EXPECT_FALSE(w.shown("wallpaper.file"));
  EXPECT_FALSE(w.shown("wallpaper.dim"));

  // A two-colour preset keeps the motion flag while no picture is set, and the switch turns it.
  w.part<QAbstractButton>("wallpaper.preset.1")->click();
  ASSERT_EQ(w.changes.size(), 1u);
  EXPECT_EQ(w.changes.back(), Wallpaper::gradient(kPresets[1]));
  ASSERT_TRUE(w.part("wallpaper.animated")->isEnabled());
  w.part<QAbstractButton>("wallpaper.animated")->click();
  EXPECT_TRUE(w.changes.back().animated);
  w.part<QAbstractButton>("wallpaper.preset.2")->click();
  // The preset itself says nothing about motion; the true here is the flag switched on two clicks
  // earlier.
  EXPECT_EQ(w.changes.back(), Wallpaper::gradient(kPresets[2], true));

  // A preset while a picture is set drops the picture and the motion; nothing is deleted.
  Wallpaper picture = Wallpaper::gradient(kPresets[2], true);
  picture.file = QStringLiteral("0123456789abcdef01234567.jpg");
  picture.mime = QStringLiteral("image/jpeg");
  picture.dim = 0.3;
  w.controls->setWallpaper(picture);
  EXPECT_TRUE(w.shown("wallpaper.file"));
  w.part<QAbstractButton>("wallpaper.preset.3")->click();
  EXPECT_EQ(w.changes.back(), Wallpaper::gradient(kPresets[3]));
  // Choosing a preset only produces a new wallpaper value; the callback for stored names is not
  // called.
  EXPECT_TRUE(w.stored.isEmpty());
}

// Which rows a stored file shows, by its kind and the tile switch.
TEST(WallpaperControls, RowsByKind) {
  struct Case {
    const char* mime;
    bool tile;
    QString title;
    bool tileSwitch, tileSize, frame;
  };
  const Case cases[] = {
      {"image/jpeg", false, "Картинка", true, false, true},
      {"image/jpeg", true, "Картинка", true, true, false},
      {"image/gif", false, "GIF", true, false, true},
      {"video/mp4", false, "Видео", false, false, true},
  };
  // One window serves all rows, so each setWallpaper must also undo what the previous row showed
  // or hid.
  ControlsWindow w(Wallpaper::gradient(kPresets[1]));
  for (const Case& c : cases) {
    Wallpaper wp = Wallpaper::gradient(kPresets[1]);
    // Nothing was saved under this name. The rows are expected to follow from the mime type and
    // the tile flag, without the file being loaded.
    wp.file = QStringLiteral("0123456789abcdef01234567.bin");
    wp.mime = QString::fromLatin1(c.mime);
    wp.tile = c.tile;
    w.controls->setWallpaper(wp);
    SCOPED_TRACE(std::string(c.mime) + (c.tile ? " tiled" : ""));
    EXPECT_FALSE(w.shown("wallpaper.animated"));
    // The title is the second label inside the file row, so adding a label before it changes what
    // this index finds.
    EXPECT_EQ(w.controls->findChild<QWidget*>("wallpaper.file")->findChildren<QLabel*>().at(1)->text(), c.title);
    EXPECT_EQ(w.shown("wallpaper.tile"), c.tileSwitch);
    EXPECT_EQ(w.shown("wallpaper.tileSize"), c.tileSize);
    EXPECT_EQ(w.shown("wallpaper.frame"), c.frame);
  }

  // Sliders and the frame reset change only their own value.
  Wallpaper wp = Wallpaper::gradient(kPresets[1]);
  wp.file = QStringLiteral("0123456789abcdef01234567.jpg");
  wp.mime = QStringLiteral("image/jpeg");
  wp.zoom = 2;
  wp.focusX = 0.5;
  w.controls->setWallpaper(wp);
  ASSERT_TRUE(w.shown("wallpaper.frameReset"));
  auto* dim = w.part("wallpaper.dim")->findChild<QSlider*>("slider");
  dim->setValue(7);  // 7 of 14 steps over 0..0.7
  Wallpaper expected = wp;
  expected.dim = 0.35;
  ASSERT_FALSE(w.changes.empty());
  // One step is 0.7 / 14 = 0.05, so seven steps make 0.35 give or take rounding. The value
  // actually produced is then copied into `expected`, which lets the next check compare all the
  // other fields exactly.
  EXPECT_NEAR(w.changes.back().dim, 0.35, 1e-9);
  expected.dim = w.changes.back().dim;
  EXPECT_EQ(w.changes.back(), expected);
  EXPECT_TRUE(w.part("wallpaper.dim")->findChildren<QLabel*>().last()->text() == "35%");
  w.part<QAbstractButton>("wallpaper.frameReset")->click();
  EXPECT_EQ(w.changes.back().zoom, 1);
  EXPECT_EQ(w.changes.back().focusX, 0);
  EXPECT_FALSE(w.shown("wallpaper.frameReset"));
  w.part<QAbstractButton>("wallpaper.revert")->click();
  // Reverting drops the file along with its framing and dim, leaving the plain gradient in the
  // same colours.
  EXPECT_EQ(w.changes.back(), Wallpaper::gradient(kPresets[1]));
}

// Picking a file: sizes are checked on disk before any read; pictures are prepared; the
// stored name and the new wallpaper reach the owner.
TEST(WallpaperControls, PickFile) {
  QTemporaryDir files;
  struct Case {
    QString name;
    QByteArray bytes;
    // Total file length in bytes for rows that must be too large; 0 keeps the length of `bytes`.
    qint64 sparse;
    QString bar;  // empty: stored
    QString mime;
    // 0 where the size alone is enough to refuse the file, 1 where its contents had to be looked
    // at.
    int reads;
  };
  const QByteArray mp4 = pelk::testing::makeClip(QStringLiteral("color=c=red:s=64x48:r=10"), 0.5);
  // The large files exceed their limits in decimal and in binary megabytes: big.mp4 has 65000000
  // bytes against 62914560 for 60 MiB, and big.gif has 26 MiB against 25. huge.png starts with a
  // valid picture, so only its length can be the reason. broken.png passes the size check and
  // fails after its one read; its message is compared by prefix because the row gives no detail
  // after the colon.
  const Case cases[] = {
      {"clip.m4v", mp4, 0, {}, "video/mp4", 1},
      {"big.mp4", {}, 61LL * 1000 * 1000 + 4000000, "Видео для фона — до 60 МБ", {}, 0},
      {"big.gif", {}, 26LL * 1024 * 1024, "GIF для фона — до 25 МБ", {}, 0},
      {"huge.png", png({40, 30}, Qt::red), 200LL << 20, "Фон не открылся: файл больше 128 МБ", {}, 0},
      {"photo.png", png({400, 300}, Qt::darkGreen), 0, {}, "image/jpeg", 1},
      {"broken.png", QByteArray("no picture here"), 0, "Фон не открылся: ", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    // A fresh window for each row, so neither a message nor a change from the previous row can be
    // mistaken for this one. The second argument makes it dark, which is where the dim of 0.3
    // expected below comes from.
    ControlsWindow w(Wallpaper::gradient(kPresets[2]), true);
    FakePicker picker;
    picker.path = writeFile(files, c.name, c.bytes, c.sparse);
    runTask(w.controls->pickFile());
    EXPECT_EQ(picker.reads, c.reads);
    EXPECT_FALSE(w.controls->busy());
    EXPECT_EQ(picker.extensions, (QStringList{"jpg", "jpeg", "png", "webp", "gif", "mp4", "webm", "mov", "m4v"}));
    if (!c.bar.isEmpty()) {
      EXPECT_TRUE(w.bar().startsWith(c.bar)) << w.bar().toStdString();
      EXPECT_TRUE(w.changes.empty());
      EXPECT_TRUE(w.stored.isEmpty());
      // A refused file must leave nothing behind in the store, even when it was read first.
      EXPECT_TRUE(QDir(w.dir.filePath("wallpapers")).entryList(QDir::Files).isEmpty());
      continue;
    }
    ASSERT_EQ(w.stored.size(), 1);
    ASSERT_EQ(w.changes.size(), 1u);
    const Wallpaper& got = w.changes.back();
    EXPECT_EQ(got.file, w.stored.first());
    EXPECT_EQ(got.mime, c.mime);
    EXPECT_EQ(got.colors, kPresets[2]) << "the colours stay as the placeholder";
    EXPECT_EQ(got.dim, 0.3) << "dark";
    EXPECT_FALSE(got.animated);
    if (c.mime == "video/mp4") {
      EXPECT_TRUE(got.file->endsWith(".mp4"));
    }
    const auto bytes = runTask(w.store->load(*got.file));
    ASSERT_TRUE(bytes);
    // FF D8 is the start of a JPEG, so the PNG was re-encoded before storing. The clip must come
    // back byte for byte.
    if (c.mime == "image/jpeg") EXPECT_TRUE(bytes->startsWith("\xFF\xD8")) << "prepared";
    else EXPECT_EQ(*bytes, c.bytes);
  }

  // Cancelled: nothing changes and the tile can be used again.
  ControlsWindow w(Wallpaper::gradient(kPresets[2]));
  FakePicker picker;
  picker.cancel = true;
  runTask(w.controls->pickFile());
  // Shows that the picker was really asked, so the empty change list is due to the cancel and not
  // to an early return.
  EXPECT_EQ(picker.opened, 1);
  EXPECT_TRUE(w.changes.empty());
  EXPECT_TRUE(w.part("wallpaper.pick")->isEnabled());
}

TEST(WallpaperFrame, Arithmetic) {
  // Frame sizes: width within 200..560, height bounded by the window.
  struct Case {
    QSizeF window;
    double chat, picture;
    bool glass;
    // `cover` is the smallest size with the picture's aspect ratio that fills the frame: a 2:1
    // picture over a 560 × 560 frame needs 1120 × 560.
    QSizeF frame, cover;
  };
  // The highest frame is the window height less 460, and 88 less again without glass. In the last
  // row that is 1400 - 460 = 940, which at aspect 0.5 makes it 470 wide; a picture of aspect 0.25
  // must then be 1880 high to cover it. The third row has only 40 left but still gets a height of
  // 160, and keeping the aspect wins over the minimum width.
  const Case cases[] = {
      {{1000, 1200}, 1.0, 2.0, true, {560, 560}, {1120, 560}},
      {{1000, 800}, 1.0, 2.0, false, {252, 252}, {504, 252}},  // highest frame 800-460-88
      {{300, 500}, 0.5, 0.5, true, {80, 160}, {80, 160}},  // 200 wide would be 400 high
      {{700, 1400}, 0.5, 0.25, true, {470, 940}, {470, 1880}},
  };
  for (const Case& c : cases) {
    WallpaperFrame f = WallpaperFrame::of(c.window, c.chat, c.picture, c.glass);
    EXPECT_EQ(f.frame, c.frame);
    EXPECT_EQ(f.cover, c.cover);
  }
  // Wheel: 100 units zoom out by 0.25; the zoom stays within 1..3.
  EXPECT_DOUBLE_EQ(WallpaperFrame::wheelZoom(2, 100), 1.75);
  EXPECT_DOUBLE_EQ(WallpaperFrame::wheelZoom(1.1, 100), 1);
  EXPECT_DOUBLE_EQ(WallpaperFrame::wheelZoom(2.9, -100), 3);

  // A picture exactly as wide as the frame cannot move sideways until it is zoomed.
  WallpaperFrame f;
  f.frame = {300, 200};
  f.cover = {300, 400};
  Wallpaper w;
  Wallpaper moved = f.panned(w, 50, 20);
  // The spare width is 300 - 300 = 0, so the sideways drag has to be ignored rather than divided
  // by zero.
  EXPECT_EQ(moved.focusX, 0);
  // Focus runs from -1 to 1 across the spare length, so one pixel is worth 2 / spare. Here 400 -
  // 200 = 200 is spare and 20 pixels give -0.2; the sign is negative because the picture follows
  // the pointer.
  EXPECT_DOUBLE_EQ(moved.focusY, -2 * 20 / 200.0);
  w.zoom = 2;
  moved = f.panned(w, 50, 0);
  // Zoom 2 widens the cover to 600 and leaves 300 spare, so the same drag now moves the picture.
  EXPECT_DOUBLE_EQ(moved.focusX, -2 * 50 / 300.0);
  // Unclamped this would be 2 * 1000 / 300, about 6.67; the focus stops at the picture's edge.
  EXPECT_EQ(f.panned(w, -1000, 0).focusX, 1);
  // A gesture scales the zoom it started from, then pans at the new zoom.
  w.zoom = 2.5;
  // 1.5 is the zoom at the gesture's start and 2.0 the scale since then, so the result is 3
  // whatever w.zoom says. The pan then uses the spare width at the new zoom, 900 - 300 = 600,
  // which gives -0.1.
  moved = f.gestured(w, 1.5, 2.0, {30, 0});
  EXPECT_DOUBLE_EQ(moved.zoom, 3);
  EXPECT_DOUBLE_EQ(moved.focusX, -2 * 30 / (300 * 3 - 300.0));
  // 1.5 × 0.5 = 0.75 is raised to the lower limit of 1.
  EXPECT_DOUBLE_EQ(f.gestured(w, 1.5, 0.5, {}).zoom, 1);
  EXPECT_DOUBLE_EQ(f.gestured(w, 1.5, std::nullopt, {}).zoom, 2.5) << "a drag keeps the zoom";
}

TEST(WallpaperFrame, ChatAspectByWindowWidth) {
  QWidget narrow;
  narrow.resize(600, 900);
  // In a narrow window the chat takes the full width, and 76 + 92 come off the height: 600 / 732,
  // about 0.82.
  EXPECT_DOUBLE_EQ(chatAspect(&narrow), 600.0 / (900 - 76 - 92));
  QWidget wide;
  wide.resize(1400, 900);
  // The list width is asked from the shell rather than written as a number, so this test follows a
  // change to the shell's layout rule.
  const double list = HomeShell::listWidthFor(std::nullopt, 1400 - 112);
  EXPECT_DOUBLE_EQ(chatAspect(&wide), (1400 - list - 110) / (900 - 26 - 76 - 92));
  QWidget flat;
  flat.resize(600, 100);
  // 100 - 76 - 92 is negative, so no real ratio exists and the fixed 9:16 is used instead.
  EXPECT_DOUBLE_EQ(chatAspect(&flat), 0.5625);
}

// The frame editor over a stored 16:9 picture in a 700 × 1000 window; `result` gets its answer.
struct FrameEditor {
  ControlsWindow w{Wallpaper::gradient(kPresets[1])};
  // The outer optional tells whether the editor has answered at all, the inner one whether it gave
  // a wallpaper or was cancelled.
  std::optional<std::optional<Wallpaper>> result;
  QWidget* chat = nullptr;

  FrameEditor() {
    Motion::setReduced(true);
    w.window.resize(700, 1000);
    Wallpaper wp = Wallpaper::gradient(kPresets[1]);
    wp.file = runTask(w.store->save(png({1600, 900}, QColor(0x30, 0x60, 0xA0)), "image/png"));
    wp.mime = QStringLiteral("image/png");
    // Takes everything as parameters because those are copied into the coroutine's frame. Captures
    // would live in this local lambda, which is gone once the constructor returns while the dialog
    // is still open.
    auto run = [](FrameEditor* self, Wallpaper wp) -> QCoro::Task<void> {
      auto editing = editWallpaperFrame(self->w.controls, wp, self->w.store);
      self->result = co_await editing;
    };
    spawn(run(this, wp), QStringLiteral("test"));
    // A constructor cannot use the ASSERT macros, so a failed wait leaves `chat` null and each
    // test checks it before going on.
    EXPECT_TRUE(waitUntil([&] { return (chat = w.window.findChild<QWidget*>("wallpaper.frameChat")) && chat->isVisible(); }));
  }
  QString zoomText() const { return w.window.findChild<QWidget*>("wallpaper.zoom")->findChildren<QLabel*>().last()->text(); }
  // Closes with "Готово" or "Отмена" and waits for the answer.
  void close(bool done) {
    w.window.findChild<QAbstractButton*>(done ? "dialog.yes" : "dialog.no")->click();
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
  }
};

// The frame editor over a stored picture: the wheel and a drag move it; "Готово" gives the
// framed wallpaper, "Отмена" nothing.
TEST(WallpaperFrame, EditorDialog) {
  for (const bool done : {true, false}) {
    FrameEditor e;
    ASSERT_TRUE(e.chat);
    QWidget* chat = e.chat;
    // 80 units at 0.0025 each raise the zoom from 1 to 1.2. A positive Qt delta zooms in, the
    // opposite sign to the argument of wheelZoom, where 100 zooms out.
    QWheelEvent wheel(QPointF(20, 20), chat->mapToGlobal(QPointF(20, 20)), QPoint(0, 80), QPoint(0, 96), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(chat, &wheel);
    QTest::mousePress(chat, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(chat, QPoint(140, 100));
    QTest::mouseRelease(chat, Qt::LeftButton, {}, QPoint(140, 100));
    auto* view = chat->findChild<WallpaperView*>();
    // The stored picture is loaded asynchronously, so its arrival is waited for.
    ASSERT_TRUE(waitUntil([&] { return view->kind() == WallpaperView::Kind::picture; }));
    EXPECT_EQ(e.zoomText(), "1,2×");
    e.close(done);
    ASSERT_TRUE(e.result);
    if (!done) {
      EXPECT_FALSE(*e.result);
      continue;
    }
    ASSERT_TRUE(*e.result);
    EXPECT_DOUBLE_EQ((*e.result)->zoom, 1.2);
    EXPECT_GT((*e.result)->focusX, -1);
    EXPECT_LT((*e.result)->focusX, 0) << "dragged right: the picture follows the pointer";
    // The answer and the removal of the dialog's widgets are separate events, so the removal gets
    // its own wait.
    ASSERT_TRUE(waitUntil([&] { return !e.w.window.findChild<QWidget*>("wallpaper.frameChat"); }));
  }
}

// Touch and touchpad input in the frame editor: two fingers pinch from the zoom at their
// start and pan by their middle point, one finger drags, a touchpad pinch multiplies its
// steps; the zoom never leaves 1..3.
TEST(WallpaperFrame, PinchAndTouch) {
  FrameEditor e;
  ASSERT_TRUE(e.chat);
  QWidget* chat = e.chat;
  // Static, so the touch device is registered with Qt once and reused if the test is repeated in
  // the same process.
  static QPointingDevice* screen = QTest::createTouchDevice();
  // A touch sequence is sent when the temporary dies at the end of the statement. Points in one
  // statement therefore arrive as one event, and putting the move on its own line makes it a later
  // event.
  QTest::touchEvent(chat, screen).press(0, {100, 100}).press(1, {140, 100});
  QTest::touchEvent(chat, screen).move(0, {80, 100}).move(1, {160, 100});  // twice as far apart
  EXPECT_EQ(e.zoomText(), "2,0×");
  // The fingers stay 80 apart, so only their middle moves, from 120 to 150, and the zoom must not
  // change.
  QTest::touchEvent(chat, screen).move(0, {110, 100}).move(1, {190, 100});  // both 30 px right
  QTest::touchEvent(chat, screen).release(0, {110, 100}).release(1, {190, 100});
  EXPECT_EQ(e.zoomText(), "2,0×");
  QTest::touchEvent(chat, screen).press(0, {100, 100});
  QTest::touchEvent(chat, screen).move(0, {100, 130});  // one finger drags down
  QTest::touchEvent(chat, screen).release(0, {100, 130});
  EXPECT_EQ(e.zoomText(), "2,0×") << "one finger never zooms";

  // Touchpad: 2 × 1.25 = 2.5, then × 1.5 stops at 3.
  const QPointF at(120, 120);
  auto gesture = [&](Qt::NativeGestureType type, double value) {
    // Touchpad gestures have no QTest helper here, so the event is built by hand and sent straight
    // to the chat. `value` is the change per step: 0.25 multiplies the zoom by 1.25.
    QNativeGestureEvent g(type, QPointingDevice::primaryPointingDevice(), 2, at, at, chat->mapToGlobal(at), value, {});
    QApplication::sendEvent(chat, &g);
  };
  gesture(Qt::BeginNativeGesture, 0);
  gesture(Qt::ZoomNativeGesture, 0.25);
  EXPECT_EQ(e.zoomText(), "2,5×");
  gesture(Qt::ZoomNativeGesture, 0.5);
  gesture(Qt::EndNativeGesture, 0);
  EXPECT_EQ(e.zoomText(), "3,0×");
  // A pinch inwards from 3: a quarter of the spread asks 0.75, which stops at 1.
  QTest::touchEvent(chat, screen).press(0, {60, 100}).press(1, {220, 100});
  // The middle stays at 140, so this pinch adds no pan. The focus checked at the end was left by
  // the earlier moves and must survive the return to zoom 1.
  QTest::touchEvent(chat, screen).move(0, {120, 100}).move(1, {160, 100});
  QTest::touchEvent(chat, screen).release(0, {120, 100}).release(1, {160, 100});
  EXPECT_EQ(e.zoomText(), "1,0×");

  e.close(true);
  ASSERT_TRUE(e.result && *e.result);
  EXPECT_DOUBLE_EQ((*e.result)->zoom, 1);
  EXPECT_LT((*e.result)->focusX, 0) << "fingers moved right: the picture follows";
  EXPECT_LT((*e.result)->focusY, 0) << "the finger dragged down";
}

TEST(ColorDialog, ChooseAndCancel) {
  Motion::setReduced(true);
  ControlsWindow w(Wallpaper::gradient(kPresets[1]));
  for (const bool choose : {true, false}) {
    std::optional<std::optional<QColor>> result;
    // Capturing by reference works here because the lambda, `result` and `w` all outlive the wait
    // for the answer below.
    auto run = [&]() -> QCoro::Task<void> {
      auto picking = pickColor(w.controls, QColor::fromRgba(0x80FF0000));
      result = co_await picking;
    };
    spawn(run(), QStringLiteral("test"));
    QSlider* hue = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (hue = w.window.findChild<QSlider*>("color.hue")) && hue->isVisible(); }));
    EXPECT_EQ(hue->value(), 0);
    // Saturation runs to 1000 and hue counts tenths of a degree, so pure red starts at hue 0 and
    // full saturation.
    EXPECT_EQ(w.window.findChild<QSlider*>("color.saturation")->value(), 1000);
    hue->setValue(1200);  // 120°: green
    w.window.findChild<QAbstractButton*>(choose ? "dialog.yes" : "dialog.no")->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    if (!choose) {
      EXPECT_FALSE(*result) << "the caller keeps its colour";
      continue;
    }
    ASSERT_TRUE(*result);
    // Only the hue moved, so red turns to green while the alpha of 0x80 is carried over from the
    // starting colour.
    EXPECT_EQ((*result)->rgba(), 0x8000FF00u) << "its opacity kept";
    // The second round uses the same window and looks sliders up by name, so the old dialog must
    // be gone or its slider could be found instead.
    ASSERT_TRUE(waitUntil([&] { return !w.window.findChild<QSlider*>("color.hue"); }));
  }
}

// The controls in their main states, day and night, at 100 % and 150 %.
TEST(WallpaperControls, Shots) {
  Motion::setReduced(true);
  for (const bool dark : {false, true}) {
    for (const double scale : {1.0, 1.5}) {
      // Applied before the window is built, so the controls are created under the theme and scale
      // they are shown in.
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      ControlsWindow w(Wallpaper::gradient(kPresets[1], true), dark);
      w.window.resize(int(420 * scale), int(600 * scale));
      w.controls->setGeometry(16, 16, w.window.width() - 32, w.window.height() - 32);
      w.shot("wallpaper-controls-gradient");
      Wallpaper picture = Wallpaper::gradient(kPresets[1]);
      picture.file = runTask(w.store->save(png({600, 400}, QColor(0x30, 0x60, 0xA0)), "image/png"));
      picture.mime = QStringLiteral("image/png");
      picture.dim = 0.3;
      picture.zoom = 1.5;
      w.controls->setWallpaper(picture);
      w.shot("wallpaper-controls-picture");

      // The frame editor and the colour dialog over them, each closed with "Отмена".
      bool closed = false;
      // Refers to locals of the loop body, so the body must not end before `closed` is set; the
      // wait after the click sees to that.
      auto frame = [&]() -> QCoro::Task<void> {
        auto editing = editWallpaperFrame(w.controls, picture, w.store);
        co_await editing;
        closed = true;
      };
      spawn(frame(), QStringLiteral("test"));
      WallpaperView* view = nullptr;
      ASSERT_TRUE(waitUntil([&] {
        auto* chat = w.window.findChild<QWidget*>("wallpaper.frameChat");
        view = chat ? chat->findChild<WallpaperView*>() : nullptr;
        // Waits for the picture itself, since a shot taken as soon as the dialog appears could
        // still show the view without it.
        return view && view->kind() == WallpaperView::Kind::picture;
      }));
      w.shot("wallpaper-frame");
      w.window.findChild<QAbstractButton*>("dialog.no")->click();
      // Both conditions are needed: the coroutine has finished with the locals, and no old
      // "dialog.no" is left for the next lookup to find.
      ASSERT_TRUE(waitUntil([&] { return closed && !w.window.findChild<QWidget*>("wallpaper.frameChat"); }));
      // Reset for the second dialog; left true, the next wait would no longer show that its
      // coroutine had ended.
      closed = false;
      auto color = [&]() -> QCoro::Task<void> {
        auto picking = pickColor(w.controls, QColor(0x5C, 0xA3, 0xDE));
        co_await picking;
        closed = true;
      };
      spawn(color(), QStringLiteral("test"));
      ASSERT_TRUE(waitUntil([&] { return w.window.findChild<QWidget*>("color.dialog") != nullptr; }));
      w.shot("color-dialog");
      w.window.findChild<QAbstractButton*>("dialog.no")->click();
      ASSERT_TRUE(waitUntil([&] { return closed && !w.window.findChild<QWidget*>("color.dialog"); }));
    }
  }
  // The theme is shared by the whole process, so later tests would otherwise run dark and at 150
  // %.
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

// The photo viewer's shortcut: prepared and stored under the placeholder colour.
TEST(PhotoWallpaper, StoresPreparedPictures) {
  QTemporaryDir dir;
  auto store = std::make_shared<WallpaperStore>(dir.filePath("wallpapers"));
  const Wallpaper photo = runTask(storePhotoWallpaper(store, png({300, 200}, Qt::red), "image/png", true));
  ASSERT_TRUE(photo.file);
  EXPECT_EQ(photo.mime, "image/jpeg");
  // The same colour a wallpaper without any "colors" reads as, shown in place of the picture until
  // it is there.
  EXPECT_EQ(photo.colors, QList<QColor>{QColor::fromRgba(0xFF1B2533u)});
  // The last argument picks the dim: 0.3 when true, 0 for the GIF stored below with false.
  EXPECT_EQ(photo.dim, 0.3);
  // A GIF is stored as it is (never decoded here).
  const QByteArray gif = QByteArray::fromBase64("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
  const Wallpaper kept = runTask(storePhotoWallpaper(store, gif, "image/gif", false));
  EXPECT_EQ(kept.mime, "image/gif");
  EXPECT_EQ(kept.dim, 0);
  EXPECT_EQ(runTask(store->load(*kept.file)), gif);
  // A picture that cannot be decoded ends in an exception here, so the caller has to handle it;
  // pickFile() reports the same case in a message bar.
  EXPECT_ANY_THROW(runTask(storePhotoWallpaper(store, "not a picture", "image/png", false)));
}

// A full-size video wallpaper plays its clip silently through the software output.
TEST(WallpaperView, VideoPlaysItsClip) {
  QTemporaryDir dir;
  auto store = std::make_shared<WallpaperStore>(dir.filePath("wallpapers"));
  const QByteArray clip = pelk::testing::makeClip(QStringLiteral("color=c=0x00C000:s=96x64:r=10"), 1.0);
  // The placeholder is dark blue with a green part of only 0x20, so it cannot pass the colour
  // checks meant for the green clip.
  Wallpaper w = Wallpaper::gradient({QColor(0x20, 0x20, 0x80)});
  w.file = runTask(store->save(clip, "video/mp4"));
  w.mime = QStringLiteral("video/mp4");
  WallpaperView view;
  view.setStore(store);
  view.resize(160, 100);
  view.setWallpaper(w);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.kind() == WallpaperView::Kind::video; }, 20000));
  ASSERT_TRUE(view.player());
  const QImage shown = view.grab().toImage();
  shown.save(shotsDir("appearance") + "/wallpaper-video.png");
  const QRgb centre = shown.pixel(80, 50);
  SCOPED_TRACE(QStringLiteral("centre %1").arg(centre, 8, 16).toStdString());
  // The bounds are loose because encoding and colour conversion shift values a little: the clip's
  // green is 0xC0, or 192, and its red is 0.
  EXPECT_LT(qRed(centre), 60);
  EXPECT_GT(qGreen(centre), 150);
  // Looped: frames keep coming past the clip's end.
  const quint64 seen = view.videoFrames();
  // At 10 frames a second a clip of one second holds 10 frames, so more than 12 new ones cannot
  // come from a single pass.
  ASSERT_TRUE(waitUntil([&] { return view.videoFrames() > seen + 12; }, 20000));

  // The compact form never starts a player.
  view.setWallpaper(w, true);
  EXPECT_EQ(view.kind(), WallpaperView::Kind::videoPlaceholder);
  EXPECT_FALSE(view.player());
}
