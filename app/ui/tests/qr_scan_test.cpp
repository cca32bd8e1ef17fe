// The QR scan page: pictures made with the QR writer fed through the picture scanner and the
// camera's frame handler, a fake scanner for the order of captures, and this machine's camera.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCameraDevice>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>

// The ZXing headers read this macro while they are being compiled, so it has to stand above the
// first of them; defined further down it would change nothing.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "providers/providers.h"
#include "app/root_window.h"
#include "media/qr_scanner.h"
#include "run_task.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/qr_scan.h"

using namespace pelk;
using pelk::testing::launch;
using pelk::testing::spin;
using pelk::testing::waitUntil;

namespace {

// A QR code of the text, `side` pixels with a white margin.
QImage qrImage(const QString& text, int side = 240) {
  // The text goes in as a wide string and is encoded as UTF-8, which lets the tests use Cyrillic
  // as well as ASCII.
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setEncoding(ZXing::CharacterSet::UTF8).setMargin(2).encode(text.toStdWString(), side, side);
  // Sized from the matrix rather than from `side`, so the loops below stay inside both the matrix
  // and the image whatever size the writer returns.
  QImage image(m.width(), m.height(), QImage::Format_RGB32);
  for (int y = 0; y < m.height(); ++y)
    for (int x = 0; x < m.width(); ++x) image.setPixel(x, y, m.get(x, y) ? 0xff000000 : 0xffffffff);
  return image;
}

// Two codes side by side on white.
QImage twoCodes(const QString& a, const QString& b) {
  // Room for two codes of the default 240 pixels: the first covers x from 20 to 260, the second
  // from 300 to 540. That leaves 40 white pixels between them and 20 at each edge; the height is
  // 20 + 240 + 20 = 280.
  QImage image(560, 280, QImage::Format_RGB32);
  // A new QImage of a given size holds uninitialised pixels, so the white has to be laid before
  // the codes are drawn.
  image.fill(Qt::white);
  QPainter p(&image);
  p.drawImage(20, 20, qrImage(a));
  p.drawImage(300, 20, qrImage(b));
  return image;
}

// Emits what the test tells it to; counts starts and stops where they outlive the page.
struct Calls {
  int starts = 0, stops = 0;
};
// A test gives the scanner away through open() and keeps only a raw pointer for emitCodes() and
// fail(). That pointer is good only as long as the new owner keeps the scanner, while the shared
// counters can be read even after it is gone.
class FakeScanner : public QrScanner {
 public:
  explicit FakeScanner(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}
  void start() override { ++calls->starts; }
  void stop() override { ++calls->stops; }
  void emitCodes(const QList<QrCode>& codes) { emit captured(codes); }
  void fail(const QrScanError& e) { emit failed(e); }
  std::shared_ptr<Calls> calls;
};

// Runs one scan per test on a real root window. open() installs the scanner and starts scanQr() as
// a task; the test then drives the scanner or the window, waits for the task's `done`, and only
// then reads `result`. The factory, theme and motion setting are static, so TearDown() resets them
// for the tests that follow.
class QrScan : public ::testing::Test {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    window.resize(800, 600);
    window.show();
  }
  void TearDown() override {
    // The factory from open() has nothing left to give once it has been called, so it must not
    // stay behind for another page.
    QrScanPage::scannerFactory = nullptr;
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    Motion::setReduced(false);
  }
  // Opens the page with this scanner; `accepted` records every text asked about.
  std::shared_ptr<pelk::testing::Launched> open(std::unique_ptr<QrScanner> scanner, std::function<bool(const QString&)> accept) {
    // The shared holder keeps the factory lambda copyable, which a captured unique_ptr would not.
    auto holder = std::make_shared<std::unique_ptr<QrScanner>>(std::move(scanner));
    // Works for one page only: the first call moves the scanner out, and a second would return a
    // null pointer.
    QrScanPage::scannerFactory = [holder] { return std::move(*holder); };
    // This coroutine captures nothing and takes all it needs as parameters. Parameters are kept in
    // the coroutine's frame, but captures would live in the lambda object, which is gone when
    // open() returns while the scan still goes on.
    auto task = [](QWidget* from, std::function<bool(const QString&)> accept, std::optional<QString>* out) -> QCoro::Task<void> {
      auto scanning = scanQr(from, QStringLiteral("Наведите камеру на QR-код"), std::move(accept));
      *out = co_await std::move(scanning);
    };
    auto launched = launch(task(&window, std::move(accept), &result));
    // Tests use page() right after open(), so it waits for the page here. An ASSERT would not
    // compile in a function that returns a value.
    EXPECT_TRUE(waitUntil([&] { return page() != nullptr; }));
    return launched;
  }
  // Looked up afresh on each call, so a null result means that no page is open in the window.
  QrScanPage* page() const { return window.findChild<QrScanPage*>(); }
  // Saves the window in both themes at both scales, four files per name: "frame" in dark at 1.5
  // becomes qr_frame_night_150.png, taken at 1200x900. Theme, scale and window size are set back
  // at the end, because the calling test goes on with the same page.
  void shots(const QString& name) {
    QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        window.resize(QSize(800, 600) * scale);
        // Lets the pending resize, layout and style events run before the window is grabbed.
        QApplication::processEvents();
        EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/qr_") + name +
                                       (dark ? QStringLiteral("_night") : QStringLiteral("_day")) +
                                       (scale > 1 ? QStringLiteral("_150") : QStringLiteral("_100")) +
                                       QStringLiteral(".png")));
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    window.resize(800, 600);
  }

  // Declared before the window, so it is destroyed after it.
  Providers providers;
  RootWindow window;
  // Written by the task in open() when scanQr() returns. Empty means either "not finished" or
  // "left without a code", so check `done` first.
  std::optional<QString> result;
};

TEST(QrDecoding, PictureWithTwoCodes) {
  QStringList texts;
  for (const QrCode& c : decodeQrCodes(twoCodes(QStringLiteral("первый"), QStringLiteral("https://pelk.example/u/anna"))))
    texts << c.text.value_or(QStringLiteral("<none>"));
  // Sorting makes the test independent of the order in which the codes are found; the Latin "h"
  // sorts before the Cyrillic "п".
  texts.sort();
  EXPECT_EQ(texts, (QStringList{QStringLiteral("https://pelk.example/u/anna"), QStringLiteral("первый")}));
  // A null image and a picture without codes both give an empty list.
  EXPECT_TRUE(decodeQrCodes(QImage()).isEmpty());
  QImage blank(200, 200, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_TRUE(decodeQrCodes(blank).isEmpty());
}

// A picture file with two codes of which only the second is accepted closes with the second.
TEST_F(QrScan, PictureFileClosesWithTheAcceptedCode) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("codes.png"));
  ASSERT_TRUE(twoCodes(QStringLiteral("nothing"), QStringLiteral("pelk:anna")).save(file));
  QStringList asked;
  auto run = open(std::make_unique<PictureQrScanner>(file), [&](const QString& t) {
    asked << t;
    return t == QStringLiteral("pelk:anna");
  });
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  EXPECT_EQ(result, QStringLiteral("pelk:anna"));
  // Only the accepted text is required here. Whether "nothing" was asked about first depends on
  // the order in which the decoder finds the codes.
  EXPECT_TRUE(asked.contains(QStringLiteral("pelk:anna")));
  EXPECT_FALSE(page());
}

// A picture whose codes are all refused stays on screen, cover-cropped on black.
TEST_F(QrScan, RefusedCodesKeepThePicture) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("code.png"));
  // At 900x400 the picture is wider in proportion than the 800x600 window, 2.25 against 1.33, so
  // covering the window has to cut its sides.
  QImage wide(900, 400, QImage::Format_RGB32);
  wide.fill(Qt::white);
  // The temporary painter ends with this statement, so the drawing is finished before the image is
  // saved.
  QPainter(&wide).drawImage(330, 40, qrImage(QStringLiteral("чужой код"), 320));
  ASSERT_TRUE(wide.save(file));
  int asked = 0;
  auto run = open(std::make_unique<PictureQrScanner>(file), [&](const QString&) {
    ++asked;
    return false;
  });
  ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
  EXPECT_TRUE(page());
  // A refusal by the accept function is not an error and leaves the text empty.
  EXPECT_EQ(page()->errorText(), QString());
  shots(QStringLiteral("frame"));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Sent to the window and not to the page, so the key has to find its way to the page from there.
  QApplication::sendEvent(&window, &esc);
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  EXPECT_FALSE(result.has_value());
}

// The camera path: frames go through the sink's handler, one decode at a time.
TEST_F(QrScan, CameraFramesAreDecodedOneAtATime) {
  auto scanner = std::make_unique<CameraQrScanner>();
  CameraQrScanner* camera = scanner.get();
  QStringList asked;
  auto run = open(std::move(scanner), [&](const QString& t) {
    asked << t;
    return t == QStringLiteral("second");
  });
  const QImage first = qrImage(QStringLiteral("first"), 320);
  const QImage second = qrImage(QStringLiteral("second"), 320);
  auto frame = [](const QImage& image) {
    // ARGB32 keeps each pixel as one 32-bit number, which on a little-endian machine lies in
    // memory as B, G, R, A, the order of the frame format below.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QVideoFrame f(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
    EXPECT_TRUE(f.map(QVideoFrame::WriteOnly));
    // Copied row by row because the frame may pad its rows: 320 pixels take 1280 bytes, but
    // bytesPerLine() can be larger.
    for (int y = 0; y < argb.height(); ++y)
      memcpy(f.bits(0) + y * f.bytesPerLine(0), argb.constScanLine(y), size_t(argb.width()) * 4);
    f.unmap();
    return f;
  };
  camera->handleFrame(frame(first));
  camera->handleFrame(frame(second));  // dropped: the first is still being decoded
  ASSERT_TRUE(waitUntil([&] { return asked.size() == 1; }));
  EXPECT_EQ(asked, QStringList{QStringLiteral("first")});
  EXPECT_FALSE(run->done);  // refused: still scanning
  // The same picture that was dropped above now gets through, since the first decode has finished.
  camera->handleFrame(frame(second));
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  EXPECT_EQ(result, QStringLiteral("second"));
}

// The order rules with a fake scanner: codes without text are skipped, a refusal keeps the
// page, two captures in one turn close it once.
TEST_F(QrScan, CapturesInOrder) {
  auto calls = std::make_shared<Calls>();
  auto scanner = std::make_unique<FakeScanner>(calls);
  FakeScanner* fake = scanner.get();
  QStringList asked;
  auto run = open(std::move(scanner), [&](const QString& t) {
    asked << t;
    return t.startsWith(QStringLiteral("ok"));
  });
  EXPECT_EQ(calls->starts, 1);
  // The order is checked straight after the emit with no waiting, so the page has to handle
  // captures within the signal call.
  fake->emitCodes({QrCode{std::nullopt}, QrCode{QStringLiteral("no")}});
  EXPECT_EQ(asked, QStringList{QStringLiteral("no")});
  EXPECT_TRUE(page());
  fake->emitCodes({QrCode{QStringLiteral("ok-1")}, QrCode{QStringLiteral("ok-2")}});
  // Still the same turn of the event loop: the scanner must outlive the acceptance of "ok-1", and
  // "ok-3" must not even be asked about.
  fake->emitCodes({QrCode{QStringLiteral("ok-3")}});
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  EXPECT_EQ(result, QStringLiteral("ok-1"));
  EXPECT_EQ(asked, (QStringList{QStringLiteral("no"), QStringLiteral("ok-1")}));
  // At least one stop is required; stopping again while the page closes is allowed.
  EXPECT_GE(calls->stops, 1);
}

// Escape leaves with nothing; the camera error shows as the page's text.
TEST_F(QrScan, EscapeAndCameraErrors) {
  auto calls = std::make_shared<Calls>();
  auto scanner = std::make_unique<FakeScanner>(calls);
  FakeScanner* fake = scanner.get();
  auto run = open(std::move(scanner), [](const QString&) { return true; });
  fake->fail(QrScanError{QStringLiteral("CameraAccessDenied"), std::nullopt});
  EXPECT_EQ(page()->errorText(), QStringLiteral("Камера недоступна: CameraAccessDenied"));
  // When the error has a description it is shown instead of the code, so "x" does not appear.
  fake->fail(QrScanError{QStringLiteral("x"), QStringLiteral("занята другой программой")});
  EXPECT_EQ(page()->errorText(), QStringLiteral("Камера недоступна: занята другой программой"));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&window, &esc);
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  EXPECT_FALSE(result.has_value());
  EXPECT_GE(calls->stops, 1);
}

// This machine's camera: none here, so the page says so.
TEST_F(QrScan, NoCamera) {
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
  auto run = open(std::make_unique<CameraQrScanner>(), [](const QString&) { return true; });
  // Reads the page on every check, so the error must leave it open.
  ASSERT_TRUE(waitUntil([&] { return !page()->errorText().isEmpty(); }));
  EXPECT_EQ(page()->errorText(), QStringLiteral("Камера недоступна: камера не найдена"));
  shots(QStringLiteral("no_camera"));
  // The back button ends the scan as Escape does, with no result.
  QTest::mouseClick(page()->findChild<QAbstractButton*>(QStringLiteral("page.back")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return run->done; }));
  EXPECT_FALSE(result.has_value());
}

}  // namespace
