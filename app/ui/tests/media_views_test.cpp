// Attachment tiles between two real clients on the test server: photos through the media
// service with the auto-download limit, the viewer, file cards that save and then open.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>
#include <QToolTip>
#include <QTest>
#include <gtest/gtest.h>

#include "providers/runtime_scope.h"
#include "fixed_runtime.h"
#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "chat/media_views/attachment_tiles.h"
#include "chat/message_bubble.h"
#include "chat/forward_dialog.h"
#include "chat/media_views/attachment_view.h"
#include "chat/media_views/photo_viewer.h"
#include "chat/media_views/upload_progress_view.h"
#include "chat/media_views/video_viewer.h"
#include "chat/send_failure_view.h"
#include "chat_screen.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "pelk_v2/client_media.h"
#include "platform/open_received.h"
#include "run_task.h"
#include "server_media.h"
#include "spawn.h"
#include "theme/animation.h"
#include "widgets/viewer_backdrop.h"

using namespace pelk;
using namespace pelk::test;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

// A JPEG of two colours padded with zeros to exactly `size` bytes (decoders stop at the end
// marker).
QByteArray photoOf(qint64 size, QColor left = QColor(200, 40, 40), QColor right = QColor(40, 80, 200)) {
  QImage img(400, 300, QImage::Format_RGB32);
  img.fill(left);
  for (int y = 0; y < 300; ++y)
    for (int x = 200; x < 400; ++x) img.setPixelColor(x, y, right);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", 90);
  if (size > out.size()) out.append(QByteArray(size - out.size(), '\0'));
  return out;
}

ChatsModel::MediaArgs photoArgs(qint64 size) {
  ChatsModel::MediaArgs at;
  at.bytes = photoOf(size);
  at.kind = QStringLiteral("photo");
  at.mime = QStringLiteral("image/jpeg");
  at.width = 400;
  at.height = 300;
  return at;
}

// An own attachment held part of the way through its upload, for real cells without a real
// request.
ChatMessagePtr uploadingRecord(qint64 chat, qint64 sender, const char* kind, const char* mime, qint64 size,
                               int percent) {
  const QString type = QString::fromLatin1(kind);
  auto m = std::make_shared<ChatMessage>(0, QStringLiteral("c-") + type, chat, sender, 0);
  MediaRef ref;
  ref.size = size;
  ref.mime = QString::fromLatin1(mime);
  ref.w = 400;
  ref.h = 300;
  if (type != QLatin1String("photo")) ref.dur = 3.0;
  Json extra = Json::object();
  extra["media"] = ref.toJson();
  m->content = MessageContent(type, {}, std::nullopt, extra);
  m->status = MsgStatus::sending;
  if (type == QLatin1String("photo")) m->pendingBytes = photoOf(20000);
  m->progress = percent / 100.0;
  UploadProgress up;
  up.phase = UploadPhase::uploading;
  up.done = percent;
  up.total = 100;
  m->upload = up;
  return m;
}

struct Opener {
  FakeFileOpener fake;
  Opener() { FileOpener::setCurrent(&fake); }
  ~Opener() { FileOpener::setCurrent(nullptr); }
};

class MediaViews : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    oldElements = FeedElements::use(bubbleElements());
    TwoClients::SetUp();
    a->withMedia();
    b->withMedia();
    openBoth();
  }
  void TearDown() override {
    screen.reset();
    TwoClients::TearDown();
    FeedElements::use(oldElements);
    Motion::setReduced(false);
  }
  Screen& open(ChatClient& who, QSize size = {480, 760}, MediaService* media = nullptr) {
    screen = std::make_unique<Screen>(who, chat, size);
    screen->providers.media = [&who, media] { return media ? media : who.media.get(); };
    screen->providers.runtime = &scope;
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  ChatMessagePtr send(ChatsModel::MediaArgs args) { return runTask(a->chats->sendMedia(chat, std::move(args))); }
  // Sends a 2 s red|blue video that starts as soon as it is in view; returns its clip.
  QByteArray sendAutoplayedVideo() {
    source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"autoplayDelayMs":0}})"));
    emit source.changed();
    const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0);
    send(clipArgs(clip, "video", 160, 90, 2.0));
    return clip;
  }
  // The viewer of a clip held here, once it is in the window (null if it never comes).
  VideoViewer* viewClip(Screen& s, const QByteArray& clip) {
    MediaRef ref;
    ref.mime = QStringLiteral("video/mp4");
    ref.size = clip.size();
    spawn(showVideoViewer(s.page, ref, clip), QStringLiteral("test"));
    VideoViewer* viewer = nullptr;
    waitUntil([&] { return (viewer = s.window.findChild<VideoViewer*>()) != nullptr; });
    return viewer;
  }
  template <typename T>
  QList<T*> shown() const {
    QList<T*> out;
    for (T* w : screen->window.findChildren<T*>()) {
      if (w->isVisible()) out << w;
    }
    return out;
  }
  // The only one shown, else none.
  template <typename T>
  T* only() const {
    const auto all = shown<T>();
    return all.size() == 1 ? all.front() : nullptr;
  }
  void click(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
  }
  // Day and night at 100 % and 150 %.
  void shots(const QString& name) {
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        QApplication::processEvents();
        screen->shot(QStringLiteral("media_") + name);
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    QApplication::processEvents();
  }

  FeedElements oldElements;
  FixedRuntime source;
  RuntimeScope scope{&source};
  std::unique_ptr<Screen> screen;
};

}  // namespace

TEST_F(MediaViews, PhotosLoadUpToTheLimitAndOpenOneViewer) {
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"photoAutoDownloadMb":1}})"));
  emit source.changed();
  const ChatsModel::MediaArgs at = photoArgs(1048576);
  send(at);
  ChatsModel::MediaArgs over = at;
  over.bytes = photoOf(1048577, QColor(30, 160, 60), QColor(240, 200, 40));
  send(over);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 2; }, 20000));

  open(*b);
  QList<PhotoAttachment*> tiles;
  ASSERT_TRUE(waitUntil([&] { return (tiles = shown<PhotoAttachment>()).size() == 2; }));
  // Oldest first: the one at the limit, then the one a byte over.
  std::sort(tiles.begin(), tiles.end(), [](auto* x, auto* y) { return x->mapToGlobal(QPoint()).y() < y->mapToGlobal(QPoint()).y(); });
  ASSERT_TRUE(waitUntil([&] { return tiles[0]->pictureShown(); }, 20000));
  EXPECT_EQ(tiles[0]->fetches(), 1);
  EXPECT_EQ(tiles[1]->fetches(), 0);
  EXPECT_FALSE(tiles[1]->hasPicture());
  // 4:3 at the width the bubble gives.
  EXPECT_NEAR(tiles[0]->height(), tiles[0]->width() * 0.75, 1.0);
  // The tile shows the picture's colours.
  const QImage shot = tiles[0]->grab().toImage();
  EXPECT_GT(qRed(shot.pixel(shot.width() / 4, shot.height() / 2)), 150);
  EXPECT_GT(qBlue(shot.pixel(shot.width() * 3 / 4, shot.height() / 2)), 150);
  shots(QStringLiteral("photo_loaded_and_waiting"));

  // Two quick taps: one load, one viewer.
  click(tiles[1]);
  click(tiles[1]);
  ASSERT_TRUE(waitUntil([&] { return !shown<PhotoViewer>().isEmpty(); }, 20000));
  QApplication::processEvents();
  EXPECT_EQ(shown<PhotoViewer>().size(), 1);
  EXPECT_EQ(tiles[1]->fetches(), 1);
  PhotoViewer* viewer = shown<PhotoViewer>().front();
  EXPECT_EQ(viewer->input().fileName, "Pelk-фото.jpg");
  shots(QStringLiteral("photo_viewer"));
  // A click within 2 px of the picture keeps it; 3 px beside closes.
  const QRectF pic = viewer->pictureRect();
  ASSERT_FALSE(pic.isEmpty());
  click(viewer, QPoint(int(pic.right()) + 2, int(pic.center().y())));
  EXPECT_TRUE(viewer->isVisible());
  // Saving with an id goes to the download folder and is recorded.
  for (auto* btn : viewer->findChildren<QToolButton*>(QStringLiteral("viewer.save"))) btn->click();
  ASSERT_TRUE(waitUntil([&] { return b->media->downloads()->known(viewer->input().mediaId); }));
  click(viewer, QPoint(int(pic.right()) + 4, int(pic.center().y())));
  ASSERT_TRUE(waitUntil([&] { return shown<PhotoViewer>().isEmpty(); }));
  EXPECT_TRUE(tiles[1]->pictureShown() || waitUntil([&] { return tiles[1]->pictureShown(); }));
}

TEST_F(MediaViews, SaveWithoutAnIdAsksForAPath) {
  QTemporaryDir dir;
  QString asked;
  setSaveFileDialogForTests([&](QWidget*, const QString& name) {
    asked = name;
    return dir.filePath(QStringLiteral("chosen.jpg"));
  });
  Screen& s = open(*b);
  const QByteArray bytes = photoOf(5000);
  runTask(saveViewedBytes(s.page, QStringLiteral("Pelk-фото.jpg"), bytes, QString()));
  setSaveFileDialogForTests({});
  EXPECT_EQ(asked, "Pelk-фото.jpg");
  QFile f(dir.filePath(QStringLiteral("chosen.jpg")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), bytes);
  // An unwritable place says why.
  setSaveFileDialogForTests([](QWidget*, const QString&) { return QStringLiteral("/nonexistent/dir/x.jpg"); });
  runTask(saveViewedBytes(s.page, QStringLiteral("x.jpg"), bytes, QString()));
  setSaveFileDialogForTests({});
  EXPECT_TRUE(s.bar().startsWith("Не удалось сохранить: ")) << s.bar().toStdString();
}

TEST_F(MediaViews, FileCardsSaveThenOpenAndAskBeforePrograms) {
  Opener opener;
  ChatsModel::MediaArgs pdf;
  pdf.bytes = QByteArray("%PDF-1.4\n") + QByteArray(20000, 'x');
  pdf.mime = QStringLiteral("application/pdf");
  pdf.name = QStringLiteral("report.pdf");
  send(pdf);
  ChatsModel::MediaArgs sh;
  sh.bytes = QByteArray("#!/bin/sh\necho hi\n");
  sh.mime = QStringLiteral("application/x-shellscript");
  sh.name = QString::fromUtf8("invoice\u202Efdp.sh");
  send(sh);
  ChatsModel::MediaArgs longName = pdf;
  longName.name = QStringLiteral("Годовой отчёт о движении денежных средств за 2026 год, окончательная версия после проверки.pdf");
  send(longName);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 3; }, 20000));
  Screen& s = open(*b);
  QList<FileAttachment*> cards;
  ASSERT_TRUE(waitUntil([&] { return (cards = shown<FileAttachment>()).size() == 3; }));
  std::sort(cards.begin(), cards.end(), [](auto* x, auto* y) { return x->mapToGlobal(QPoint()).y() < y->mapToGlobal(QPoint()).y(); });
  FileAttachment* report = cards[0];
  FileAttachment* script = cards[1];
  // A long name takes two lines, the second cut in its middle so that the extension shows,
  // and the card grows by a line.
  const QStringList rows = cards[2]->nameRows(cards[2]->width());
  ASSERT_EQ(rows.size(), 2);
  EXPECT_TRUE(rows[0].startsWith(QStringLiteral("Годовой отчёт"))) << rows[0].toStdString();
  EXPECT_TRUE(rows[1].endsWith(QStringLiteral(".pdf")) && rows[1].contains(QChar(0x2026))) << rows[1].toStdString();
  EXPECT_GT(cards[2]->heightForWidth(cards[2]->width()), report->heightForWidth(report->width()));
  EXPECT_EQ(report->nameText(), "report.pdf");
  EXPECT_EQ(script->nameText(), "invoicefdp.sh");
  EXPECT_EQ(report->lineText(), formatBytes(pdf.bytes->size()));
  EXPECT_EQ(report->nameRows(report->width()), QStringList{"report.pdf"});
  EXPECT_TRUE(report->buttonTip().isEmpty());
  shots(QStringLiteral("file_not_saved"));

  // First tap saves, the next opens.
  auto index = b->media->downloads();
  const QString pdfId = b->chats->thread(chat).messages.front()->content->media()->id;
  runTask(report->tap());
  ASSERT_TRUE(index->known(pdfId));
  EXPECT_TRUE(opener.fake.opened.isEmpty());
  shots(QStringLiteral("file_saved"));
  runTask(report->tap());
  ASSERT_EQ(opener.fake.opened.size(), 1);
  const QString saved = opener.fake.opened.front();
  EXPECT_FALSE(QFileInfo(saved).permissions() & (QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther));
  // A vanished copy is saved again, not opened.
  ASSERT_TRUE(QFile::remove(saved));
  runTask(report->tap());
  EXPECT_EQ(opener.fake.opened.size(), 1);
  EXPECT_TRUE(QFile::exists(saved) || index->known(pdfId));

  // A script: saved without an exec bit, then the question; "Отмена" keeps it closed.
  runTask(script->tap());
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    auto t = script->tap();
    co_await t;
    done = true;
  };
  auto task = run();
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("dialog.yes")); }));
  EXPECT_TRUE(script->opening());
  shots(QStringLiteral("file_confirm_open"));
  s.click(QStringLiteral("dialog.no"));
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(opener.fake.opened.size(), 1);
  EXPECT_FALSE(script->opening());

  // No application: "Не удалось открыть файл."
  opener.fake.noApplication = true;
  runTask(report->tap());
  EXPECT_EQ(s.bar(), "Не удалось открыть файл.");
}

TEST_F(MediaViews, AFileDownloadThatBreaksSaysItIsReconnecting) {
  ChatsModel::MediaArgs zip;
  zip.bytes = QByteArray(2 * 1048576, 'z');
  zip.mime = QStringLiteral("application/zip");
  zip.name = QStringLiteral("archive.zip");
  send(zip);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  // The connection breaks once, a quarter into the file; the next attempt resumes.
  testserver::media(server).breakAfter = 512 * 1024;
  testserver::media(server).breakTimes = 1;
  open(*b);
  QList<FileAttachment*> cards;
  ASSERT_TRUE(waitUntil([&] { return (cards = shown<FileAttachment>()).size() == 1; }));
  FileAttachment* card = cards.front();
  const QString id = b->chats->thread(chat).messages.front()->content->media()->id;
  spawn(card->tap(), QStringLiteral("test"));
  ASSERT_TRUE(waitUntil([&] { return card->lineText().endsWith(QStringLiteral("Восстанавливаю связь…")); }, 20000))
      << card->lineText().toStdString();
  EXPECT_TRUE(card->lineText().contains(QStringLiteral(" из ") + formatBytes(zip.bytes->size()) + QStringLiteral(" · ")));
  EXPECT_EQ(card->buttonTip(), QStringLiteral("Отменить скачивание"));
  shots(QStringLiteral("file_reconnecting"));
  // On the narrow bubble the line wraps (a row a part) instead of losing its end, and the card
  // grows with it.
  for (double scale : {1.0, 1.5}) {
    Theme::current().setScale(scale);
    QApplication::processEvents();
    const QStringList rows = card->lineRows();
    EXPECT_EQ(rows.join(u' ').toStdString(), QString(card->lineText()).remove(QStringLiteral(" ·")).toStdString())
        << scale;
    EXPECT_TRUE(waitUntil([&] { return card->height() >= card->heightForWidth(card->width()); })) << scale;
  }
  Theme::current().setScale(1);
  ASSERT_TRUE(waitUntil([&] { return b->media->downloads()->known(id); }, 30000));
  ASSERT_TRUE(waitUntil([&] { return card->lineText() == formatBytes(zip.bytes->size()); })) << card->lineText().toStdString();
  const std::optional<QString> path = runTask(b->media->downloads()->location(id));
  ASSERT_TRUE(path);
  QFile saved(*path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_TRUE(saved.readAll() == *zip.bytes);
}

TEST_F(MediaViews, OutgoingPhotoShowsItsStripWhileSending) {
  // The strip of an upload that stalls in the server: a fixed record shown on a real cell.
  Screen& s = open(*a);
  auto m = uploadingRecord(chat, a->id(), "photo", "image/jpeg", 10485760, 50);
  UploadProgress up = *m->upload;
  FakeClock clock;
  ScopedClock useClock(clock);
  auto* cell = new AttachmentCell(m, true, false, {}, s.page);
  cell->setGeometry(20, 80, 320, 240 + AttachmentCell::extraHeight(*m, false, 320));
  cell->show();
  ASSERT_NE(cell->strip(), nullptr);
  EXPECT_EQ(cell->strip()->text(), "Отправлено " + formatBytes(5242880) + " из " + formatBytes(10485760) + " · " +
                                       formatBytes(0) + "/с");
  up.done = 60;
  m->upload = up;
  cell->refresh(m, {});
  clock.advance(500);
  EXPECT_EQ(cell->strip()->speed(), 2097152);  // a tenth of the photo in half a second
  clock.advance(500);
  EXPECT_EQ(cell->strip()->speed(), 0);  // stalled
  // A new attempt starts the meter over.
  up.done = 70;
  m->upload = up;
  cell->refresh(m, {});
  up.attempt = 2;
  up.done = 10;
  m->upload = up;
  cell->refresh(m, {});
  EXPECT_EQ(cell->strip()->speed(), 0);
  shots(QStringLiteral("photo_uploading"));
  m->status = MsgStatus::failed;
  m->error = QStringLiteral("Не удалось отправить файл");
  cell->refresh(m, {});
  EXPECT_EQ(cell->strip(), nullptr);
  ASSERT_NE(cell->failure(), nullptr);
  shots(QStringLiteral("photo_failed"));
  delete cell;
}

// The rings of uploading photos and videos and the button of an uploading voice note cancel the
// upload on a tap, and say so; without a cancel left they say nothing.
TEST_F(MediaViews, CancellableUploadsSayWhatATapDoes) {
  Screen& s = open(*a);
  struct Case {
    const char* kind;
    const char* mime;
    std::function<QPoint(QWidget*)> ring;  // where the tap cancels
    QRect place;
  };
  const auto centre = [](QWidget* tile) { return tile->rect().center(); };
  const Case cases[] = {
      {"photo", "image/jpeg", centre, QRect(16, 70, 200, 150)},
      {"video", "video/mp4", [](QWidget*) { return QPoint(6, 6); }, QRect(232, 70, 200, 150)},
      {"voice", "audio/mp4",
       [](QWidget* tile) { return static_cast<VoiceAttachment*>(tile)->buttonRect().center().toPoint(); },
       QRect(16, 500, 300, 60)},
  };
  const auto tipOver = [](QWidget* tile, QPoint at) {
    // A hidden tip fades out first: the next one is read once it has gone.
    QToolTip::hideText();
    EXPECT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }));
    QHelpEvent help(QEvent::ToolTip, at, tile->mapToGlobal(at));
    QApplication::sendEvent(tile, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  std::vector<std::pair<ChatMessagePtr, AttachmentCell*>> cells;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto m = uploadingRecord(chat, a->id(), c.kind, c.mime, 1048576, 40);
    m->cancel = std::make_shared<TransferCancellation>();
    auto* cell = new AttachmentCell(m, true, false, {}, s.page);
    cell->setGeometry(c.place.adjusted(0, 0, 0, AttachmentCell::extraHeight(*m, false, c.place.width())));
    cell->show();
    QApplication::processEvents();
    QWidget* tile = cell->tile();
    ASSERT_TRUE(tile);
    EXPECT_EQ(tipOver(tile, c.ring(tile)), QStringLiteral("Отменить отправку"));
    cells.emplace_back(m, cell);
  }
  shots(QStringLiteral("upload_rings"));
  // Once nothing can be cancelled any more the tip is gone.
  for (size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    auto& [m, cell] = cells[i];
    m->cancel->commit();
    cell->refresh(m, {});
    EXPECT_EQ(tipOver(cell->tile(), cases[i].ring(cell->tile())), QString());
    delete cell;
  }
}

// A file of 1 GiB read at about 32 MiB/s, so the upload runs for half a minute: its reads and the
// furthest byte asked for are counted.
struct PacedSource {
  std::shared_ptr<qint64> reads = std::make_shared<qint64>(0);
  std::shared_ptr<qint64> furthest = std::make_shared<qint64>(0);
  FileSource source() const {
    FileSource f;
    f.size = qint64(1024) * 1048576;
    f.read = [reads = reads, furthest = furthest](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
      ++*reads;
      *furthest = std::max(*furthest, offset + length);
      Wake pace;
      co_await pace.wait(30);
      co_return QByteArray(length, char('a' + (offset / 1048576) % 26));
    };
    return f;
  }
};

TEST_F(MediaViews, TheStripCancelsARealUploadAndThePeerNeverGetsIt) {
  open(*a);
  PacedSource paced;
  ChatsModel::MediaArgs big;
  big.source = paced.source();
  big.mime = QStringLiteral("application/octet-stream");
  big.name = QStringLiteral("backup.bin");
  auto sending = pelk::testing::launch(a->chats->sendMedia(chat, big));

  // The strip shows the upload of the real request and, after a tick of the meter, its speed.
  UploadProgressView* strip = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    const auto strips = shown<UploadProgressView>();
    strip = strips.isEmpty() ? nullptr : strips.front();
    return strip && strip->speed() > 0;
  }, 30000));
  EXPECT_TRUE(strip->text().startsWith(QStringLiteral("Отправлено "))) << strip->text().toStdString();
  EXPECT_TRUE(strip->text().contains(QStringLiteral(" из ") + formatBytes(big.source->size) + QStringLiteral(" · ")));
  EXPECT_TRUE(strip->text().endsWith(QStringLiteral("/с")));
  EXPECT_EQ(strip->toolTip(), "Отменить отправку");
  const ChatMessagePtr m = a->chats->thread(chat).messages.back();
  ASSERT_EQ(m->status, MsgStatus::sending);
  shots(QStringLiteral("file_upload_strip"));

  click(strip);
  ASSERT_TRUE(waitUntil([&] { return sending->done; }, 20000));
  EXPECT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error.value_or(QString()), "Отправка отменена");
  EXPECT_FALSE(m->upload);
  // The row trades the strip for the failure line with its retry.
  ASSERT_TRUE(waitUntil([&] { return shown<UploadProgressView>().isEmpty() && !shown<SendFailureView>().isEmpty(); }));
  EXPECT_EQ(shown<SendFailureView>().front()->text(), "Отправка отменена");
  shots(QStringLiteral("file_upload_cancelled"));

  // The upload stopped well short of the end and the server kept nothing.
  const qint64 reads = *paced.reads;
  EXPECT_LT(*paced.furthest, big.source->size);
  EXPECT_TRUE(testserver::media(server).uploads.isEmpty());
  // A later message reaches Bob alone; the file never does.
  runTask(a->chats->sendText(chat, QStringLiteral("после отмены")));
  ASSERT_TRUE(waitUntil([&] { return !b->chats->thread(chat).messages.empty(); }, 20000));
  const auto& got = b->chats->thread(chat).messages;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front()->content->text(), "после отмены");
  EXPECT_EQ(*paced.reads, reads);
}

#include "chat/media_views/video_attachment.h"
#include "clip_args.h"

TEST_F(MediaViews, OfThreeVisibleVideosTwoPlayTheClip) {
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"autoplayDelayMs":0}})"));
  emit source.changed();
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0);
  ASSERT_FALSE(clip.isEmpty());
  for (int i = 0; i < 3; ++i) send(clipArgs(clip, "video", 160, 90, 2.0));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 3; }, 20000));
  Screen& s = open(*b, QSize(480, 900));
  QList<VideoAttachment*> tiles;
  ASSERT_TRUE(waitUntil([&] { return (tiles = shown<VideoAttachment>()).size() == 3; }));
  auto playing = [&] {
    int n = 0;
    for (auto* t : tiles) n += t->playing() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return playing() == 2; }, 30000));
  EXPECT_EQ(InlineVideoSlots::instance().used(), 2);
  VideoAttachment* first = nullptr;
  for (auto* t : tiles) {
    if (t->playing()) first = t;
    else EXPECT_FALSE(t->starting());
  }
  ASSERT_TRUE(waitUntil([&] { return !first->frame().isNull(); }, 20000));
  const QImage f = first->frame();
  EXPECT_GT(qRed(f.pixel(f.width() / 4, f.height() / 2)), 180);
  EXPECT_GT(qBlue(f.pixel(f.width() * 3 / 4, f.height() / 2)), 180);
  shots(QStringLiteral("video_playing"));
  // Hidden tiles stop and give their places back.
  s.window.hide();
  ASSERT_TRUE(waitUntil([&] { return playing() == 0; }));
  EXPECT_EQ(InlineVideoSlots::instance().used(), 0);
}

TEST_F(MediaViews, AVideoCountsAsShownFromExactlyHalfItsHeight) {
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"autoplayDelayMs":0}})"));
  emit source.changed();
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0);
  send(clipArgs(clip, "video", 160, 90, 2.0));
  for (int i = 0; i < 12; ++i) runTask(a->chats->sendText(chat, QStringLiteral("строка %1").arg(i)));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 13; }, 20000));
  Screen& s = open(*b, QSize(480, 500));
  AnchoredList* list = s.list();
  // The video is the oldest row, above the newest ones: bring it into view.
  VideoAttachment* tile = nullptr;
  for (int i = 0; i < 100 && !tile; ++i) {
    const auto tiles = shown<VideoAttachment>();
    if (!tiles.isEmpty()) tile = tiles.front();
    else {
      list->scrollBy(40);
      QApplication::processEvents();
    }
  }
  ASSERT_TRUE(tile);
  // Its upper part out above the list: `inside` pixels of its height remain.
  auto place = [&](int inside) {
    const int top = tile->mapTo(list, QPoint()).y();
    list->scrollBy(double(inside - tile->height() - top));
    QApplication::processEvents();
    return tile->mapTo(list, QPoint()).y() == inside - tile->height();
  };
  const int half = (tile->height() + 1) / 2;
  ASSERT_TRUE(place(half - 1));
  ASSERT_TRUE(waitUntil([&] { return !tile->onScreen() && !tile->playing() && !tile->starting(); }));
  ASSERT_TRUE(place(half));
  ASSERT_TRUE(waitUntil([&] { return tile->onScreen() && tile->playing(); }, 20000));
  ASSERT_TRUE(place(half - 1));
  ASSERT_TRUE(waitUntil([&] { return !tile->onScreen() && !tile->playing(); }));
  EXPECT_EQ(InlineVideoSlots::instance().used(), 0);
}

// A start that is no longer allowed once its bytes arrive gives its place back at once: the
// other tiles may play, and this one starts again when allowed and shown.
TEST_F(MediaViews, AVideoStartThatLostItsPermissionGivesItsPlaceBack) {
  const QByteArray clip = sendAutoplayedVideo();
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  // The download waits on the server while the permission goes.
  server.setStalled(true);
  open(*b);
  VideoAttachment* tile = nullptr;
  ASSERT_TRUE(waitUntil([&] { return !shown<VideoAttachment>().isEmpty() && (tile = shown<VideoAttachment>().front()); }));
  ASSERT_TRUE(waitUntil([&] { return tile->starting(); }));
  EXPECT_EQ(InlineVideoSlots::instance().used(), 1);
  auto off = b->prefs->setAutoplayVideos(false);
  server.setStalled(false);
  runTask(std::move(off));
  ASSERT_TRUE(waitUntil([&] { return !tile->starting(); }, 20000));
  EXPECT_FALSE(tile->playing());
  EXPECT_EQ(InlineVideoSlots::instance().used(), 0);
  runTask(b->prefs->setAutoplayVideos(true));
  tile->refresh(b->chats->thread(chat).messages.front(), *b->chats->thread(chat).messages.front()->content->media());
  ASSERT_TRUE(waitUntil([&] { return tile->playing(); }, 20000));
  EXPECT_EQ(InlineVideoSlots::instance().used(), 1);
}

#include "chat/media_views/photo_actions.h"
#include "widgets/menus.h"

TEST_F(MediaViews, PhotoActionsSaveRevealAndNoticeAVanishedCopy) {
  Opener opener;
  ChatsModel::MediaArgs at;
  at.bytes = photoOf(30000);
  at.kind = QStringLiteral("photo");
  at.mime = QStringLiteral("image/jpeg");
  at.width = 400;
  at.height = 300;
  send(at);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  const ChatMessagePtr m = b->chats->thread(chat).messages.front();
  const MediaRef ref = *m->content->media();
  auto actions = photoActions(s.page, ref, m);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].text, "Сохранить изображение");
  EXPECT_EQ(actions[1].text, "Копировать изображение");
  EXPECT_EQ(actions[2].text, "Показать в папке");
  EXPECT_FALSE(actions[2].enabled);
  runTask(runPhotoAction(s.page, actions[0]));
  auto index = b->media->downloads();
  ASSERT_TRUE(index->known(ref.id));
  const std::optional<QString> path = runTask(index->location(ref.id));
  ASSERT_TRUE(path);
  EXPECT_TRUE(QFileInfo(*path).fileName().startsWith("Pelk-фото")) << path->toStdString();
  actions = photoActions(s.page, ref, m);
  ASSERT_TRUE(actions[2].enabled);
  runTask(runPhotoAction(s.page, actions[2]));
  EXPECT_EQ(opener.fake.revealed, QStringList{*path});
  ASSERT_TRUE(QFile::remove(*path));
  runTask(runPhotoAction(s.page, actions[2]));
  EXPECT_EQ(s.bar(), "Файл перемещён или удалён. Сохраните его ещё раз.");
}

#include "chat/media_views/video_viewer.h"
#include "media/mpv_video_output.h"

TEST_F(MediaViews, VideoViewerStreamsFromLocalBytesAndFromTheServer) {
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0);
  ChatsModel::MediaArgs v;
  v.bytes = clip;
  v.kind = QStringLiteral("video");
  v.mime = QStringLiteral("video/mp4");
  v.width = 160;
  v.height = 90;
  send(v);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  const MediaRef ref = *b->chats->thread(chat).messages.front()->content->media();
  ASSERT_FALSE(b->media->cached(ref.id));

  // From the server's ranges.
  spawn(showVideoViewer(s.page, ref, std::nullopt), QStringLiteral("test"));
  VideoViewer* viewer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (viewer = s.window.findChild<VideoViewer*>()) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return viewer->ready() && viewer->player()->videoOutput()->frames() > 0; }, 20000));
  EXPECT_FALSE(viewer->error());
  EXPECT_TRUE(viewer->findChild<QToolButton*>(QStringLiteral("viewer.save"))->isVisible());
  const QImage f = viewer->player()->videoOutput()->frame();
  EXPECT_FALSE(f.isNull());
  shots(QStringLiteral("video_viewer"));
  // Saving streams into the download folder under the video's id.
  runTask(viewer->save());
  EXPECT_TRUE(b->media->downloads()->known(ref.id));
  EXPECT_FALSE(viewer->saving());
  viewer->close();
  ASSERT_TRUE(waitUntil([&] { return s.window.findChild<VideoViewer*>() == nullptr || !s.window.findChild<VideoViewer*>()->isVisible(); }));

  // From bytes held here: the loopback source serves them without the server.
  MediaRef local = ref;
  local.id.clear();
  spawn(showVideoViewer(s.page, local, clip), QStringLiteral("test"));
  ASSERT_TRUE(waitUntil([&] {
    for (auto* w : s.window.findChildren<VideoViewer*>())
      if (w->isVisible() && w->ready() && w->player()->videoOutput()->frames() > 0) return true;
    return false;
  }, 20000));
}

// A video the server no longer holds, of which no device's copy came, says so in the viewer.
TEST_F(MediaViews, AVideoWithoutACopySaysSoInTheViewer) {
  ChatsModel::MediaArgs v;
  v.bytes = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0);
  v.kind = QStringLiteral("video");
  v.mime = QStringLiteral("video/mp4");
  v.width = 160;
  v.height = 90;
  const QString id = send(v)->content->media()->id;
  server.answerOn("GET", QStringLiteral("/api/media/") + id, 410,
                  Json{{"error", {{"code", "media_offline"}, {"message", "Файл недоступен"}}}});
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  const MediaRef ref = *b->chats->thread(chat).messages.front()->content->media();
  spawn(showVideoViewer(s.page, ref, std::nullopt), QStringLiteral("test"));
  VideoViewer* viewer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (viewer = s.window.findChild<VideoViewer*>()) != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return viewer->error().has_value(); }, 20000));
  EXPECT_EQ(*viewer->error(),
            QStringLiteral("Копии файла сейчас недоступны. Попроси участника с файлом открыть Pelk и повтори попытку"));
  shots(QStringLiteral("video_without_copy"));
}

// The viewer paints the frames as they play, sharp and at the size they are shown, on the blur of
// the chat beneath.
TEST_F(MediaViews, VideoViewerPaintsTheClipsFramesSharp) {
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 4.0);
  ASSERT_FALSE(clip.isEmpty());
  Screen& s = open(*b);
  VideoViewer* viewer = viewClip(s, clip);
  ASSERT_TRUE(viewer);
  // A few frames in, rendered at the size they are shown: 480 x 270 in the 480 x 632 box.
  ASSERT_TRUE(waitUntil([&] { return viewer->player()->videoOutput()->frames() >= 3; }, 20000));
  EXPECT_EQ(viewer->player()->videoOutput()->size(), QSize(480, 270));
  // The row through the middle: red then blue, each half the width, the border sharp; above
  // and below the picture the blur of the chat, no black bars.
  auto showsTheFrame = [](const QImage& shot) {
    ASSERT_EQ(shot.size(), QSize(480, 760));
    const int y = 380;
    int red = 0, blue = 0, firstBlue = -1, lastRed = -1;
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb c = shot.pixel(x, y);
      if (qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60) {
        ++red;
        lastRed = x;
      }
      if (qBlue(c) > 200 && qRed(c) < 60 && qGreen(c) < 60) {
        ++blue;
        if (firstBlue < 0) firstBlue = x;
      }
    }
    EXPECT_NEAR(red, 240, 6);
    EXPECT_NEAR(blue, 240, 6);
    EXPECT_LE(firstBlue - lastRed, 6);
    for (int at : {380 - 135 - 20, 380 + 135 + 20}) EXPECT_GT(qGray(shot.pixel(240, at)), 80) << at;
  };
  QApplication::processEvents();
  {
    SCOPED_TRACE("grabbed");
    showsTheFrame(s.window.grab().toImage());
  }
  // Frames keep coming while it plays, and the window on the screen shows them.
  const quint64 before = viewer->player()->videoOutput()->frames();
  EXPECT_TRUE(waitUntil([&] { return viewer->player()->videoOutput()->frames() > before + 5; }, 20000));
  QApplication::processEvents();
  {
    SCOPED_TRACE("on the screen");
    showsTheFrame(s.window.screen()->grabWindow(s.window.winId()).toImage());
  }
  viewer->close();
}

// A video playing in the chat beneath a viewer never shows through it sharp: after each theme
// and scale change the backdrop is taken again over the playing tile, and wherever only the
// backdrop lies over the tile (outside the viewer's frame and controls) the picture stays as
// smooth as the blur.
TEST_F(MediaViews, AVideoPlayingBeneathAViewerShowsOnlyBlurred) {
  const QByteArray clip = sendAutoplayedVideo();
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  auto playingTile = [&]() -> VideoAttachment* {
    auto* t = only<VideoAttachment>();
    return t && t->playing() && !t->frame().isNull() ? t : nullptr;
  };
  ASSERT_TRUE(waitUntil([&] { return playingTile() != nullptr; }, 20000));
  VideoViewer* viewer = viewClip(s, clip);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(waitUntil([&] { return viewer->player()->videoOutput()->frames() > 0; }, 20000));

  for (const bool dark : {false, true}) {
    for (const double scale : {1.0, 1.5}) {
      SCOPED_TRACE(QStringLiteral("%1 %2").arg(dark ? "night" : "day").arg(scale).toStdString());
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      VideoAttachment* tile = nullptr;
      ASSERT_TRUE(waitUntil([&] { return (tile = playingTile()) != nullptr; }, 20000));
      const quint64 seen = tile->player()->videoOutput()->frames();
      ASSERT_TRUE(waitUntil([&] { return tile->player() && tile->player()->videoOutput()->frames() > seen + 2; }, 20000));
      QApplication::processEvents();
      const QImage shot = s.window.grab().toImage().convertToFormat(QImage::Format_RGB32);

      const QPoint at = viewer->mapTo(&s.window, QPoint());
      QRegion bare = QRegion(QRect(tile->mapTo(&s.window, QPoint()), tile->size())) & QRect(at, viewer->size());
      // The frame, 16:9 fitted between the bars, and the controls, each with a pixel of margin.
      const Theme& t = Theme::current();
      const QRectF box = QRectF(viewer->rect()).adjusted(0, t.pxf(64), 0, -t.pxf(64));
      const QSizeF fit = QSizeF(160, 90).scaled(box.size(), Qt::KeepAspectRatio);
      bare -= QRectF(box.center().x() - fit.width() / 2, box.center().y() - fit.height() / 2, fit.width(), fit.height())
                  .toAlignedRect()
                  .adjusted(-2, -2, 2, 2)
                  .translated(at);
      for (QWidget* w : viewer->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->isVisible() && !qobject_cast<ViewerBackdrop*>(w) && !dynamic_cast<ViewerCanvas*>(w))
          bare -= w->geometry().adjusted(-2, -2, 2, 2).translated(at);
      }
      ASSERT_FALSE(bare.isEmpty());
      // The blur's steepest step is a few levels a pixel; a sharp edge of the tile is hundreds.
      int steepest = 0;
      QPoint where;
      auto step = [&](QPoint p, QPoint q) {
        if (!bare.contains(q)) return;
        const QRgb a = shot.pixel(p), c = shot.pixel(q);
        const int d = std::max({std::abs(qRed(a) - qRed(c)), std::abs(qGreen(a) - qGreen(c)), std::abs(qBlue(a) - qBlue(c))});
        if (d > steepest) steepest = d, where = p;
      };
      for (const QRect& r : bare) {
        for (int y = r.top(); y <= r.bottom(); ++y) {
          for (int x = r.left(); x <= r.right(); ++x) {
            step({x, y}, {x + 1, y});
            step({x, y}, {x, y + 1});
          }
        }
      }
      EXPECT_LE(steepest, 40) << where.x() << "," << where.y();
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  viewer->close();
}

#include "chat/media_views/circle_attachment.h"
#include "media/voice_playback.h"

TEST_F(MediaViews, RoundVideoSilentFocusedAndATapDuringASilentStart) {
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"autoplayDelayMs":0}})"));
  emit source.changed();
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(120, 120), 1.0, true);
  send(clipArgs(clip, "circle", 120, 120, 1.0));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  CircleAttachment* tile = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    auto all = shown<CircleAttachment>();
    tile = all.isEmpty() ? nullptr : all.front();
    return tile && (tile->starting() || tile->mode() == CircleAttachment::Mode::silent);
  }, 20000));
  EXPECT_EQ(tile->width(), 220);
  // A tap while the silent start is fetching (or once it plays): one player, with sound.
  runTask(tile->tap());
  ASSERT_TRUE(waitUntil([&] { return tile->mode() == CircleAttachment::Mode::focused; }, 20000));
  // The row grows with it, past the resting width, to the focused size the row allows.
  EXPECT_EQ(tile->focusedSize(), 360);
  ASSERT_TRUE(waitUntil([&] { return tile->width() == 360; }));
  waitUntil([&] { return !tile->frame().isNull(); }, 20000);
  EXPECT_EQ(CircleSilentSlots::instance().used(), 0);
  EXPECT_EQ(s.providers.circleFocus()->value(), b->chats->thread(chat).messages.front()->clientId);
  EXPECT_NE(tile->mode(), CircleAttachment::Mode::silent);
  shots(QStringLiteral("circle_focused"));
  // At its end it falls back to a silent loop.
  ASSERT_TRUE(waitUntil([&] { return tile->mode() == CircleAttachment::Mode::silent; }, 20000));
  EXPECT_EQ(CircleSilentSlots::instance().used(), 1);
  ASSERT_TRUE(waitUntil([&] { return tile->width() == 220; }));
  shots(QStringLiteral("circle_silent"));
}

#include <QCheckBox>

#include "appearance/appearance.h"
#include "chat/media_views/photo_wallpaper.h"
#include "state/message_actions.h"
#include "state/wallpaper_store.h"

TEST_F(MediaViews, PhotoViewerForwardsToThePeerAndBecomesTheChatWallpaper) {
  send(photoArgs(30000));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  // As in the workspace: the chat lies on a home stack, which the wallpaper page opens on.
  HomeController::provide(s.page, &s.home);
  PhotoAttachment* tile = nullptr;
  ASSERT_TRUE(waitUntil([&] { return !shown<PhotoAttachment>().isEmpty() && (tile = shown<PhotoAttachment>().front())->pictureShown(); }, 20000));
  click(tile);
  PhotoViewer* viewer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return !shown<PhotoViewer>().isEmpty() && (viewer = shown<PhotoViewer>().front()); }, 20000));
  EXPECT_TRUE(s.has(QStringLiteral("viewer.wallpaper")));

  // Right click on the picture: the photo's actions (never saved: no folder entry), then "Переслать".
  const QRectF pic = viewer->pictureRect();
  QTest::mousePress(viewer, Qt::RightButton, {}, pic.center().toPoint());
  QTest::mouseRelease(viewer, Qt::RightButton, {}, pic.center().toPoint());
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("menu.forward")); }));
  EXPECT_TRUE(s.has(QStringLiteral("menu.photo:0")));
  EXPECT_TRUE(s.has(QStringLiteral("menu.photo:1")));
  EXPECT_FALSE(s.has(QStringLiteral("menu.photo:2")));
  shots(QStringLiteral("photo_viewer_menu"));
  s.click(QStringLiteral("menu.forward"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("forward.query")); }));
  for (auto* row : s.window.findChildren<QPushButton*>(QStringLiteral("forward.row"))) {
    if (row->isVisible() && row->text() == QStringLiteral("alice display")) row->click();
  }
  s.click(QStringLiteral("forward.send"));
  // Alice receives Bob's forwarded copy of her photo, with the mark and its own media id.
  const QString original = b->chats->thread(chat).messages.front()->content->media()->id;
  ChatMessagePtr copy;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : a->chats->thread(chat).messages)
      if (m->senderId == b->id() && m->id != 0 && forwardedLabel(m->content)) copy = m;
    return copy != nullptr;
  }, 20000));
  EXPECT_EQ(copy->content->type(), "photo");
  EXPECT_NE(copy->content->media()->id, original);
  EXPECT_EQ(runTask(a->media->fetch(*copy->content->media())), photoOf(30000));
  ASSERT_TRUE(waitUntil([&] { return !s.has(QStringLiteral("forward.dialog")); }));
  EXPECT_TRUE(viewer->isVisible());

  // "Сделать фоном чата": the picture is stored, the viewer closes and the chat's wallpaper
  // page opens with it; the chat keeps following the theme until that page saves.
  Appearance* look = s.providers.appearance();
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->chatWallpaper(chat));
  s.click(QStringLiteral("viewer.wallpaper"));
  ASSERT_TRUE(waitUntil([&] { return s.home.top() && std::holds_alternative<ChatWallpaperPage>(*s.home.top()); }, 20000));
  ASSERT_TRUE(waitUntil([&] { return shown<PhotoViewer>().isEmpty(); }));
  const auto page = std::get<ChatWallpaperPage>(*s.home.top());
  EXPECT_EQ(page.chatId, chat);
  const std::optional<Wallpaper> start = pageWallpaper(page.wallpaper);
  ASSERT_TRUE(start && start->file);
  const Wallpaper wp = *start;
  EXPECT_FALSE(look->chatWallpaper(chat));
  EXPECT_EQ(wp.mime.value_or(QString()), QStringLiteral("image/jpeg"));
  EXPECT_EQ(wp.dim, 0);
  EXPECT_EQ(wp.colors, QList<QColor>{QColor::fromRgba(0xFF1B2533u)});
  const std::optional<QByteArray> stored = runTask(s.providers.wallpapers()->load(*wp.file));
  ASSERT_TRUE(stored);
  const QImage picture = QImage::fromData(*stored);
  ASSERT_FALSE(picture.isNull());
  EXPECT_GT(qRed(picture.pixel(picture.width() / 4, picture.height() / 2)), 150);
  shots(QStringLiteral("photo_as_chat_wallpaper"));

  // Which photos may become one.
  const QByteArray bytes = photoOf(3000);
  struct Case {
    QWidget* context;
    qint64 chatId;
    const char* mime;
    bool offered;
  };
  QWidget outside;
  const Case cases[] = {
      {s.page, chat, "image/png", true},
      {s.page, 0, "image/jpeg", false},
      {s.page, chat, "video/mp4", false},
      {&outside, chat, "image/jpeg", false},  // no home stack and no look model
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(photoWallpaperAction(c.context, bytes, c.chatId, QString::fromLatin1(c.mime))), c.offered)
        << c.chatId << " " << c.mime;
  }
}

TEST_F(MediaViews, MessageMenuOffersThePhotoActions) {
  Opener opener;
  send(photoArgs(30000));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  const ChatMessagePtr m = b->chats->thread(chat).messages.front();
  const QString id = m->content->media()->id;
  spawn(s.page->menu(m, s.page->mapToGlobal(QPoint(80, 300)), false), QStringLiteral("test"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("menu.photo:0")); }));
  EXPECT_TRUE(s.has(QStringLiteral("menu.photo:1")));
  EXPECT_FALSE(s.has(QStringLiteral("menu.photo:2")));
  EXPECT_FALSE(s.has(QStringLiteral("menu.reveal")));
  EXPECT_FALSE(s.has(QStringLiteral("menu.copy")));  // no caption
  shots(QStringLiteral("photo_message_menu"));
  // An open menu follows a change of theme.
  Theme::current().apply(PelkTheme::dark(), false);
  QApplication::processEvents();
  auto* save = s.window.findChild<QToolButton*>(QStringLiteral("menu.photo:0"));
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->styleSheet().contains(Theme::current().scheme().onSurface.name())) << save->styleSheet().toStdString();
  Theme::current().apply(PelkTheme::light(), false);
  QApplication::processEvents();
  s.click(QStringLiteral("menu.photo:0"));
  ASSERT_TRUE(waitUntil([&] { return b->media->downloads()->known(id); }, 20000));
  // Saved once: the folder entry is offered the next time and reaches the file manager.
  spawn(s.page->menu(m, s.page->mapToGlobal(QPoint(80, 300)), false), QStringLiteral("test"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("menu.photo:2")); }));
  s.click(QStringLiteral("menu.photo:2"));
  const std::optional<QString> path = runTask(b->media->downloads()->location(id));
  ASSERT_TRUE(path);
  ASSERT_TRUE(waitUntil([&] { return opener.fake.revealed == QStringList{*path}; }));
}

TEST_F(MediaViews, RoundVideosShareTheFocusAndAFourthStaysIdle) {
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"autoplayDelayMs":0}})"));
  emit source.changed();
  // Long enough that the focused circle still plays when the second takes the focus, however
  // slow the machine: a focused circle that ends with every silent place taken goes idle.
  const QByteArray clip = pelk::testing::makeClip(pelk::testing::twoColours(120, 120), 30.0, true);
  for (int i = 0; i < 4; ++i) send(clipArgs(clip, "circle", 120, 120, 30.0));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 4; }, 20000));
  // A narrow window: the bubbles may be 300 wide, so a focused circle grows from 220 to 300.
  Screen& s = open(*b, {385, 1400});
  const double maxWidth = bubbleMaxWidth(s.list()->width(), false, ChatLayout::bubbles);
  ASSERT_NEAR(maxWidth, 300, 1.0);
  QList<CircleAttachment*> tiles;
  auto in = [&](CircleAttachment::Mode mode) {
    int n = 0;
    for (auto* t : tiles) n += t->mode() == mode;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] {
    tiles = shown<CircleAttachment>();
    return tiles.size() == 4 && in(CircleAttachment::Mode::silent) == 3;
  }, 30000));
  // Three play silently; the fourth stays idle, and a tap still plays it with sound.
  CircleAttachment* idle = nullptr;
  for (auto* t : tiles)
    if (t->mode() == CircleAttachment::Mode::idle) idle = t;
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->starting());
  EXPECT_EQ(CircleSilentSlots::instance().used(), 3);
  runTask(idle->tap());
  ASSERT_TRUE(waitUntil([&] { return idle->mode() == CircleAttachment::Mode::focused; }, 20000));
  EXPECT_EQ(idle->restingSize(), 220);
  EXPECT_NEAR(idle->focusedSize(), maxWidth, 0.01);
  ASSERT_TRUE(waitUntil([&] { return std::abs(idle->width() - maxWidth) <= 1; }));
  // Every playing circle shows its picture before the shot.
  ASSERT_TRUE(waitUntil([&] {
    for (auto* t : tiles)
      if (t->mode() != CircleAttachment::Mode::idle && t->frame().isNull()) return false;
    return true;
  }, 20000));
  shots(QStringLiteral("circle_focused_narrow"));
  // A silent one takes the focus: the first falls back to silent.
  CircleAttachment* second = nullptr;
  for (auto* t : tiles)
    if (t->mode() == CircleAttachment::Mode::silent) second = t;
  ASSERT_TRUE(second);
  ASSERT_EQ(idle->mode(), CircleAttachment::Mode::focused);
  runTask(second->tap());
  EXPECT_EQ(second->mode(), CircleAttachment::Mode::focused);
  ASSERT_TRUE(waitUntil([&] { return idle->mode() == CircleAttachment::Mode::silent; }, 20000));
  EXPECT_EQ(in(CircleAttachment::Mode::focused), 1);
  EXPECT_EQ(in(CircleAttachment::Mode::silent), 3);
  EXPECT_EQ(CircleSilentSlots::instance().used(), 3);
  ASSERT_TRUE(waitUntil([&] { return idle->width() == 220; }));
}

#include "chat/send_failure_view.h"
#include "errors.h"

TEST_F(MediaViews, AnAlbumMemberThatFailedIsSentAgainFromItsCell) {
  std::vector<ChatsModel::MediaArgs> three;
  for (int i = 0; i < 3; ++i) {
    ChatsModel::MediaArgs p = photoArgs(20000 + i);
    p.extra = Json{{"album", "0b7f6c2e-4d1a-4a5e-9c3b-2f8e6d1a7c40"}};
    three.push_back(p);
  }
  send(three[0]);
  send(three[1]);
  // The third is read from a file that cannot be read at first: its send fails.
  auto unreadable = std::make_shared<bool>(true);
  const QByteArray third = *three[2].bytes;
  three[2].bytes.reset();
  three[2].source = FileSource{[third, unreadable](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
                                 if (*unreadable) throw StateError(QStringLiteral("Файл недоступен"));
                                 co_return third.mid(offset, length);
                               },
                               third.size()};
  try {
    send(three[2]);
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(waitUntil([&] {
    const auto& ms = a->chats->thread(chat).messages;
    return ms.size() == 3 && ms.back()->status == MsgStatus::failed;
  }, 20000)) << [&] {
    std::string out;
    for (const auto& m : a->chats->thread(chat).messages) out += std::to_string(int(m->status)) + " " + m->error.value_or(QString()).toStdString() + "; ";
    return out;
  }();
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 2; }, 20000));

  open(*a);
  AttachmentView* album = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* v : shown<AttachmentView>())
      if (v->cells().size() == 3) album = v;
    return album && album->cells()[2]->failure();
  }, 20000)) << [&] {
    std::string out;
    for (auto* v : shown<AttachmentView>()) {
      out += "view:";
      for (auto* c : v->cells()) out += c ? (c->failure() ? " F" : " ok") : " -";
      out += "; ";
    }
    return out;
  }();
  EXPECT_EQ(album->cells()[0]->failure(), nullptr);
  EXPECT_EQ(album->cells()[1]->failure(), nullptr);
  shots(QStringLiteral("album_with_failure"));
  // The retry of the failed cell sends that photo, not the album's first one.
  *unreadable = false;
  album->cells()[2]->failure()->findChild<QAbstractButton*>(QStringLiteral("sendFailure.retry"))->click();
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 3; }, 20000));
  const ChatMessagePtr last = b->chats->thread(chat).messages.back();
  EXPECT_EQ(runTask(b->media->fetch(*last->content->media())), photoOf(20002));
  ASSERT_TRUE(waitUntil([&] { return album->cells().size() == 3 && !album->cells()[2]->failure(); }, 20000));
}

TEST_F(MediaViews, AVoiceRowShowsItsRateChipOnceCurrent) {
  ChatsModel::MediaArgs v;
  v.bytes = pelk::testing::makeClip(pelk::testing::twoColours(16, 16), 2.0, true);
  v.kind = QStringLiteral("voice");
  v.mime = QStringLiteral("audio/mp4");
  v.duration = 2.0;
  QByteArray wave;
  for (int i = 0; i < 48; ++i) wave.append(char(i % 32));
  v.wave = wave;
  send(v);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  VoiceAttachment* row = nullptr;
  ASSERT_TRUE(waitUntil([&] { return !shown<VoiceAttachment>().isEmpty() && (row = shown<VoiceAttachment>().front()); }));
  EXPECT_FALSE(row->chipText());
  EXPECT_EQ(row->timeText(), "0:02");
  VoicePlayback* voice = s.providers.voicePlayback();
  ASSERT_TRUE(voice);
  const MediaRef ref = *b->chats->thread(chat).messages.front()->content->media();
  click(row, row->buttonRect().center().toPoint());
  ASSERT_TRUE(waitUntil([&] { return voice->isCurrent(ref); }, 20000));
  runTask(voice->nextRate());
  // Current at 1.5: the chip stays whether the clip plays or is paused.
  ASSERT_TRUE(waitUntil([&] { return row->chipText() == std::optional<QString>(QStringLiteral("1,5×")); }));
  shots(QStringLiteral("voice_rate"));
  runTask(voice->nextRate());
  runTask(voice->nextRate());
  EXPECT_EQ(voice->rate(), 1.0);
}

namespace {

// Counts the paints a widget gets.
struct Paints : QObject {
  int n = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++n;
    return false;
  }
};

}  // namespace

// A voice message sent before its size is known shows a ring without a value in its button,
// and the ring turns by itself.
TEST(VoiceRow, TheRingWithoutAValueTurns) {
  FakeClock clock;
  ScopedClock scoped(clock);
  MediaRef ref;
  ref.size = 4000;
  ref.mime = QStringLiteral("audio/mp4");
  ref.dur = 3.0;
  auto m = std::make_shared<ChatMessage>(0, QStringLiteral("v1"), 1, 2, clock.nowMs(),
                                         MessageContent(QStringLiteral("voice"), QString(), std::nullopt,
                                                        Json{{"media", ref.toJson()}}),
                                         false, std::nullopt, MsgStatus::sending);
  m->upload = UploadProgress{};
  QWidget window;
  window.resize(300, 80);
  auto* row = new VoiceAttachment(m, ref, true, &window);
  row->setGeometry(10, 10, 280, 50);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(row->spinning());
  const QImage before = row->grab().toImage();
  Paints paints;
  row->installEventFilter(&paints);
  clock.advance(250);
  QApplication::processEvents();
  EXPECT_GT(paints.n, 0);
  EXPECT_NE(row->grab().toImage(), before);
  QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
  for (bool dark : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      Theme::current().setScale(scale);
      window.resize(QSize(300, 80) * scale);
      row->setGeometry(QRect(QPoint(10, 10) * scale, QSize(280, 50) * scale));
      EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/media_voice_ring_%1_%2.png")
                                         .arg(dark ? "night" : "day")
                                         .arg(int(scale * 100))));
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  // With a value the ring stands still.
  m->progress = 0.4;
  row->refresh(m, ref);
  EXPECT_FALSE(row->spinning());
  QApplication::processEvents();
  paints.n = 0;
  clock.advance(250);
  QApplication::processEvents();
  EXPECT_EQ(paints.n, 0);
}

// A photo the server no longer holds, of which no device's copy came, shows no picture; a tap
// on it says so.
TEST_F(MediaViews, ATapOnAPhotoWithoutACopySaysSo) {
  const QString id = send(photoArgs(30000))->content->media()->id;
  server.answerOn("GET", QStringLiteral("/api/media/") + id, 410,
                  Json{{"error", {{"code", "media_offline"}, {"message", "Файл недоступен"}}}});
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }, 20000));
  Screen& s = open(*b);
  PhotoAttachment* tile = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (tile = only<PhotoAttachment>()) != nullptr && tile->failed(); }, 20000));
  EXPECT_FALSE(tile->hasPicture());
  EXPECT_EQ(s.bar(), QString());
  click(tile);
  ASSERT_TRUE(waitUntil([&] { return !s.bar().isEmpty(); }, 20000));
  EXPECT_EQ(s.bar(), QStringLiteral("Копии файла сейчас недоступны. Попроси участника с файлом открыть Pelk и повтори попытку"));
  EXPECT_TRUE(shown<PhotoViewer>().isEmpty());
  shots(QStringLiteral("photo_without_copy"));
}

// "Скачать" on a selection goes on after the page has closed; a file that fails is counted in
// a bar of the window that is still there.
TEST_F(MediaViews, ASelectionDownloadOutlivesItsPage) {
  QStringList ids;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    ChatsModel::MediaArgs file;
    file.bytes = QByteArray(300000, name[0]);
    file.mime = QStringLiteral("application/octet-stream");
    file.name = QString::fromLatin1(name);
    ids << send(file)->content->media()->id;
  }
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 4; }, 20000));
  // One of them is gone from the server for good.
  server.answerOn("GET", QStringLiteral("/api/media/") + ids[2], 404,
                  Json{{"error", {{"code", "not_found"}, {"message", "Файл не найден"}}}});
  Screen& s = open(*b);
  for (const auto& m : b->chats->thread(chat).messages) s.page->toggleSelection(m);
  ASSERT_EQ(s.page->selected().size(), 4);
  s.click(QStringLiteral("chat.selDownload"));
  // Another page takes the window's place before the first file has arrived.
  ChatView* page = s.page;
  s.window.setPage(new QWidget);
  delete page;
  s.page = nullptr;
  auto index = b->media->downloads();
  ASSERT_TRUE(waitUntil([&] { return index->known(ids[0]) && index->known(ids[1]) && index->known(ids[3]); }, 20000))
      << index->known(ids[0]) << index->known(ids[1]) << index->known(ids[2]) << index->known(ids[3]);
  EXPECT_FALSE(index->known(ids[2]));
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Не удалось скачать файлов: 1"); }));
}

// A caption under a file or a voice note gives the attachment the bubble's width; without one a
// file card keeps to its own.
TEST_F(MediaViews, ACaptionGivesTheAttachmentTheBubblesWidth) {
  ChatsModel::MediaArgs pdf;
  pdf.bytes = QByteArray("%PDF-1.4\n") + QByteArray(9000, 'x');
  pdf.mime = QStringLiteral("application/pdf");
  pdf.name = QStringLiteral("план.pdf");
  send(pdf);
  pdf.caption = QStringLiteral("Цифры за третий квартал, смотри вторую страницу");
  send(pdf);
  ChatsModel::MediaArgs v;
  v.bytes = pelk::testing::makeClip(pelk::testing::twoColours(16, 16), 2.0, true);
  v.kind = QStringLiteral("voice");
  v.mime = QStringLiteral("audio/mp4");
  v.duration = 2.0;
  v.caption = QStringLiteral("Коротко о встрече");
  send(v);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 3; }, 20000));
  open(*b);
  QList<FileAttachment*> cards;
  QList<VoiceAttachment*> voices;
  ASSERT_TRUE(waitUntil([&] {
    cards = shown<FileAttachment>();
    voices = shown<VoiceAttachment>();
    return cards.size() == 2 && voices.size() == 1;
  }));
  std::sort(cards.begin(), cards.end(), [](auto* x, auto* y) { return x->mapToGlobal(QPoint()).y() < y->mapToGlobal(QPoint()).y(); });
  EXPECT_GT(cards[1]->width(), cards[0]->width());
  EXPECT_EQ(voices[0]->width(), cards[1]->width());
  shots(QStringLiteral("captions"));
}

#include "stickers/sticker_image.h"

// Bob opens the chat while the server is away: every view's fetch is refused and shows its
// failed look; once the server is back each shows its media by itself, without a tap.
TEST_F(MediaViews, MediaRefusedWhileTheServerWasAwayAppearByThemselvesWhenItReturns) {
  source.cfg = RuntimeConfig::decode(QByteArray(R"({"schema":1,"revision":1,"values":{"autoplayDelayMs":0}})"));
  emit source.changed();
  send(photoArgs(30000));
  send(clipArgs(pelk::testing::makeClip(pelk::testing::twoColours(160, 90), 2.0), "video", 160, 90, 2.0));
  send(clipArgs(pelk::testing::makeClip(pelk::testing::twoColours(120, 120), 1.0, true), "circle", 120, 120, 1.0));
  QImage sticker(512, 512, QImage::Format_ARGB32);
  sticker.fill(QColor(40, 160, 90));
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  sticker.save(&out, "PNG");
  const MediaRef stickerRef = runTask(a->media->uploadShared(png, 512, QStringLiteral("image/png"), 512));
  runTask(a->chats->sendSticker(chat, stickerRef.toJson()));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 4; }, 20000));
  // Bob's media service as the program composes it: his session tells it when its
  // connection returns.
  MediaService& media = installMedia(*b->client, b->folder + QStringLiteral("/program-media"));
  ASSERT_TRUE(server.setListening(false));
  open(*b, {480, 1200}, &media);
  const struct {
    const char* view;
    std::function<bool()> failed;
    std::function<bool()> shows;
  } rows[] = {
      {"photo", [&] { auto* t = only<PhotoAttachment>(); return t && t->failed() && !t->hasPicture(); },
       [&] { auto* t = only<PhotoAttachment>(); return t && t->pictureShown(); }},
      {"video", [&] { auto* t = only<VideoAttachment>(); return t && t->retrying() && !t->starting() && !t->playing(); },
       [&] { auto* t = only<VideoAttachment>(); return t && t->playing(); }},
      {"round video",
       [&] {
         auto* t = only<CircleAttachment>();
         return t && t->retrying() && !t->starting() && t->mode() == CircleAttachment::Mode::idle;
       },
       [&] { auto* t = only<CircleAttachment>(); return t && t->mode() == CircleAttachment::Mode::silent; }},
      {"sticker", [&] { auto* t = only<StickerImage>(); return t && t->state() == StickerImage::State::failed; },
       [&] { auto* t = only<StickerImage>(); return t && t->state() == StickerImage::State::shown; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.view);
    EXPECT_TRUE(waitUntil(row.failed, 20000));
  }
  pelk::testing::spin(2000);
  ASSERT_TRUE(server.setListening(true));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.view);
    EXPECT_TRUE(waitUntil(row.shows, 30000));
  }
}
