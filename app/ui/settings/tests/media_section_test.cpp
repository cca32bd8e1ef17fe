// The media and storage page on Alice's window: sizes read from real cache files and cleared,
// the server's storage, the download folder, and the choices saved in the preferences.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "data/prefs.h"
#include "media/cipher_cache.h"
#include "media/download_files.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "media/public_cache.h"
#include "p2p/file_transfers.h"
#include "pelk_v2/engine_transfers.h"
#include "platform/pref_store.h"
#include "server_media.h"
#include "settings/media_section.h"
#include "widgets/settings_rows.h"
#include "settings_fixture.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

constexpr qint64 kMiB = 1048576;
// Both ids are 32 lowercase hexadecimal digits, the form that the storage test looks for at the
// start of file names when it counts cache entries.
const QString kPublicId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kCopyId = QStringLiteral("fedcba9876543210fedcba9876543210");

TEST(MediaSizes, ReadInKilobytesMegabytesAndGigabytes) {
  // The cases sit on the edges of rounding. 1536 bytes are 1.5 KB and read as 2; 1048575 is one
  // byte short of a megabyte, so it stays in kilobytes and rounds to 1024. Megabytes and gigabytes
  // show one decimal at 1.0 and 5.5 but none at 10 and 20.
  const std::vector<std::pair<qint64, QString>> cases = {
      {0, QStringLiteral("0 КБ")},           {1536, QStringLiteral("2 КБ")},
      {1048575, QStringLiteral("1024 КБ")},  {kMiB, QStringLiteral("1.0 МБ")},
      {kMiB * 11 / 2, QStringLiteral("5.5 МБ")}, {10 * kMiB, QStringLiteral("10 МБ")},
      {1024 * kMiB, QStringLiteral("1.0 ГБ")}, {20 * 1024 * kMiB, QStringLiteral("20 ГБ")},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(mediaSizeText(bytes), text) << bytes;
  // Zero and -1 are not sizes: zero turns the copies off and -1 removes the limit. Positive values
  // are whole gigabytes.
  EXPECT_EQ(mediaLimitText(0), QStringLiteral("Выключено"));
  EXPECT_EQ(mediaLimitText(-1), QStringLiteral("Без лимита"));
  EXPECT_EQ(mediaLimitText(25), QStringLiteral("25 ГБ"));
}

// Adds what the media page needs beyond the base fixture: a FileTransfers attached to Alice's
// client, and an EngineTransfers over it that the page reaches through providers. The folder
// chooser and folder opener are replaceable functions shared by all pages, so they are saved in
// SetUp and put back in TearDown.
class MediaPage : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would use an Alice who may not have been built.
    if (HasFatalFailure()) return;
    oldChoose = MediaSection::chooseDownloadFolder();
    oldOpen = MediaSection::openFolder();
    transfers = std::make_unique<FileTransfers>();
    transfers->attach(a->client.get(), a->chats, a->media.get());
    view = std::make_unique<EngineTransfers>(*transfers);
    providers.transfers = view.get();
  }
  void TearDown() override {
    // The order follows who points at whom: the base first, then the pointer in providers is
    // cleared before the view it names is destroyed, and the view goes before the transfers it was
    // built on.
    SettingsFixture::TearDown();
    providers.transfers = nullptr;
    view.reset();
    transfers.reset();
    MediaSection::chooseDownloadFolder() = oldChoose;
    MediaSection::openFolder() = oldOpen;
  }
  MediaSection* section() const { return child<MediaSection>(QStringLiteral("settings.media")); }
  SettingsRow* row(const char* name) const { return section()->findChild<SettingsRow*>(QLatin1String(name)); }
  QWidget* widget(const char* name) const { return section()->findChild<QWidget*>(QLatin1String(name)); }
  QComboBox* box(const char* name) const { return section()->findChild<QComboBox*>(QLatin1String(name)); }
  // Picks an entry as the user does.
  void choose(QComboBox* b, const QString& text) {
    // An unknown text gives -1. The ASSERT then leaves only this helper, and the calling test goes
    // on with the failure recorded.
    const int i = b->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    b->setCurrentIndex(i);
    // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex, so
    // the signal is sent by hand.
    emit b->activated(i);
  }
  bool subtitleStarts(const char* name, const QString& start) const {
    // A missing row counts as "not yet", which lets waitUntil poll this while the page is still
    // filling.
    SettingsRow* r = row(name);
    return r && r->subtitle().startsWith(start);
  }
  // A fresh reading of Alice's preferences file.
  Prefs reread() const { return Prefs(PrefStore::open(pa.dir.filePath(QStringLiteral("prefs.json")))); }

  std::unique_ptr<FileTransfers> transfers;
  std::unique_ptr<EngineTransfers> view;
  std::function<QString(QWidget*)> oldChoose;
  std::function<QCoro::Task<void>(std::optional<QString>)> oldOpen;
};

TEST_F(MediaPage, StorageIsReadFromTheCacheFilesAndCleared) {
  // 200 KB are 204800 bytes. The 3000 bytes uploaded below join the same cache, which makes 207800
  // bytes, or 202.9 KB, so the page is expected to say 203.
  runTask(a->media->publicCache()->put(kPublicId, QByteArray(200 * 1024, 'p')));
  runTask(a->media->cipherCache()->put(kCopyId, QByteArray(3 * kMiB, 'c')));
  const QString publicDir = a->media->publicCache()->directory();
  const QString copyDir = a->media->cipherCache()->directory();
  // Counts only names that begin with 32 hexadecimal digits, so any other file in the folder does
  // not affect the emptiness checks.
  auto files = [](const QString& dir) { return QDir(dir).entryList(QDir::Files).filter(QRegularExpression(QStringLiteral("^[0-9a-f]{32}"))); };
  ASSERT_FALSE(files(publicDir).isEmpty());
  ASSERT_FALSE(files(copyDir).isEmpty());
  // Something of Alice's on the server, and a saved download on disk.
  runTask(a->media->uploadPublic(QByteArray(3000, 'u')));
  QTemporaryDir saved;
  const QString savedFile = saved.filePath(QStringLiteral("отчёт.pdf"));
  {
    // The inner block closes the file, and so flushes its 1536 bytes, before the download is
    // remembered and its size is read.
    QFile f(savedFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1536, 'd'));
  }
  runTask(a->media->downloads()->remember(QStringLiteral("file-1"), savedFile));

  open(SettingsSection::media);
  // The uploaded public picture is kept in the picture cache too.
  ASSERT_TRUE(waitUntil([&] { return subtitleStarts("media.public", QStringLiteral("203 КБ из 256 МБ.")); }));
  ASSERT_TRUE(waitUntil([&] { return subtitleStarts("media.cache", QStringLiteral("3.0 МБ. Фото и видео")); }));
  // The row about the server shows up only once the usage answer has come, so its texts are read
  // after this wait.
  ASSERT_TRUE(waitUntil([&] { return row("media.server")->isVisible(); }));
  EXPECT_TRUE(row("media.server")->text().startsWith(QStringLiteral("На сервере ")));
  EXPECT_TRUE(row("media.server")->text().endsWith(QStringLiteral(" · ориентир 10 ГБ")));
  EXPECT_TRUE(row("media.server")->subtitle().startsWith(QStringLiteral("сервер может освобождать место от старых копий. Удаление")));
  // The 1536 bytes written above, rounded up from 1.5 KB.
  EXPECT_EQ(row("media.saved")->text(), QStringLiteral("Сохранено: 2 КБ"));
  EXPECT_EQ(row("media.folder")->subtitle(), downloadFolder(std::nullopt));
  EXPECT_EQ(box("media.limit")->currentText(), QStringLiteral("10 ГБ"));
  EXPECT_EQ(box("media.videoLimit")->currentText(), QStringLiteral("До 15 МБ"));
  shots(QStringLiteral("media"), QStringLiteral("page"));

  click(widget("media.clearPublic"));
  ASSERT_TRUE(waitUntil([&] { return subtitleStarts("media.public", QStringLiteral("0 КБ из 256 МБ.")); }));
  EXPECT_TRUE(files(publicDir).isEmpty());

  click(widget("media.clearCache"));
  ASSERT_TRUE(waitUntil([&] { return subtitleStarts("media.cache", QStringLiteral("0 КБ.")); }));
  EXPECT_TRUE(files(copyDir).isEmpty());
  EXPECT_TRUE(widget("media.clearCache")->isEnabled());
  EXPECT_TRUE(bars().isEmpty());
  shots(QStringLiteral("media"), QStringLiteral("cleared"));
}

TEST_F(MediaPage, TurningTheCopiesOffTrimsTheCacheToNothing) {
  runTask(a->media->cipherCache()->put(kCopyId, QByteArray(2 * kMiB, 'c')));
  open(SettingsSection::media);
  ASSERT_TRUE(waitUntil([&] { return subtitleStarts("media.cache", QStringLiteral("2.0 МБ.")); }));
  choose(box("media.limit"), QStringLiteral("Выключено"));
  // Choosing the limit also trims what is already stored; the trim finishes after the choice, so
  // the zero is awaited.
  ASSERT_TRUE(waitUntil([&] { return subtitleStarts("media.cache", QStringLiteral("0 КБ.")); }));
  EXPECT_EQ(a->prefs->mediaCacheGb(), 0);
  EXPECT_EQ(box("media.limit")->currentText(), QStringLiteral("Выключено"));
  // Asks the cache itself, so a page that merely printed zero would not pass.
  EXPECT_EQ(runTask(a->media->cipherCache()->used()), 0);
}

TEST_F(MediaPage, ChoicesAreSavedAndReadBack) {
  runTask(a->prefs->setAutoDownloadVideoMb(30));
  open(SettingsSection::media);
  // A stored size that is not offered shows as 15 MB and stays until one is picked.
  ASSERT_TRUE(waitUntil([&] { return box("media.videoLimit")->currentText() == QStringLiteral("До 15 МБ"); }))
      << box("media.videoLimit")->currentIndex() << " " << a->prefs->autoDownloadVideoMb();
  EXPECT_EQ(a->prefs->autoDownloadVideoMb(), 30);
  // Each click flips a switch from its starting value: the first three go off, and the
  // original-photo switch goes on.
  for (const char* name : {"media.share", "media.autoplayCircles", "media.autoplayVideos", "media.photoOriginal"}) click(row(name));
  choose(box("media.videoLimit"), QStringLiteral("Любые"));
  ASSERT_TRUE(waitUntil([&] {
    // Opens the preferences file again on every poll. The saves finish some time after the clicks,
    // and the values held in memory would not show that they reached the disk.
    Prefs p = reread();
    return !p.shareMedia() && !p.autoplayCircles() && !p.autoplayVideos() && p.photoOriginal() && p.autoDownloadVideoMb() == 2000;
  }));
  EXPECT_FALSE(row("media.share")->isChecked());
  EXPECT_TRUE(row("media.photoOriginal")->isChecked());

  // The folder: chosen, shown, opened, and set back to the standard one.
  QTemporaryDir chosen;
  // Answers at once with a path in place of a folder dialog, which would wait for a person.
  MediaSection::chooseDownloadFolder() = [&](QWidget*) { return chosen.path(); };
  click(row("media.folder"));
  ASSERT_TRUE(waitUntil([&] { return row("media.folder")->subtitle() == chosen.path(); }));
  // Read without waiting, so the row may show the new folder only after the choice has been
  // written to the file.
  EXPECT_EQ(reread().downloadFolder(), chosen.path());
  MediaSection::openFolder() = [](std::optional<QString>) -> QCoro::Task<void> {
    throw StateError(QStringLiteral("Не удалось открыть папку"));
    // Never reached, but it makes the lambda a coroutine. The exception is then kept in the task
    // and comes out where the page awaits it; without this line it would be thrown by the call
    // itself.
    co_return;
  };
  click(widget("media.openFolder"));
  // The sentence appears twice because the page puts its own words before the error's text, and
  // the error thrown above uses the same words.
  ASSERT_TRUE(waitUntil([&] { return bars().contains(QStringLiteral("Не удалось открыть папку: Не удалось открыть папку")); }));
  click(widget("media.resetFolder"));
  ASSERT_TRUE(waitUntil([&] { return row("media.folder")->subtitle() == downloadFolder(std::nullopt); }));
  // Going back to the standard folder removes the stored value; the standard path is not saved in
  // its place.
  EXPECT_FALSE(reread().downloadFolder().has_value());
  shots(QStringLiteral("media"), QStringLiteral("changed"));
}

TEST_F(MediaPage, ServerStorageTextFollowsTheServersAnswer) {
  struct Case {
    const char* name;
    Json answer;
    QString title, start;
  };
  // The limits are exact powers: 1073741824 bytes are 1.0 GB, and 5368709120 are five times that.
  // An empty title means that the row must stay hidden, which is expected when the answer has no
  // limit.
  const std::vector<Case> cases = {
      {"no retention", Json{{"used", 1536}, {"limit", 1073741824}}, QStringLiteral("На сервере 2 КБ · ориентир 1.0 ГБ"),
       QStringLiteral("сервер может освобождать место от старых копий.")},
      {"retention days", Json{{"used", 0}, {"limit", 5368709120}, {"retentionDays", 14}},
       QStringLiteral("На сервере 0 КБ · ориентир 5.0 ГБ"), QStringLiteral("серверная копия временная: 14 суток.")},
      {"large files", Json{{"used", 0}, {"limit", 5368709120}, {"largeFileRetention", true}},
       QStringLiteral("На сервере 0 КБ · ориентир 5.0 ГБ"), QStringLiteral("Новые файлы: ")},
      {"no limit", Json{{"used", 0}}, QString(), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the page is built, so that the page's request meets the answer of this case and
    // not the one before.
    server.answerOn("GET", QStringLiteral("/api/media/usage"), 200, c.answer);
    auto* page = new MediaSection(nullptr);
    window.setPage(page);
    // The page just set takes the place of the one ws stood for, so the fixture's pointer is
    // dropped and nothing can use it later.
    ws = nullptr;
    auto* tile = page->findChild<SettingsRow*>(QStringLiteral("media.server"));
    auto* pictures = page->findChild<SettingsRow*>(QStringLiteral("media.public"));
    // The caches are read after the server's answer.
    ASSERT_TRUE(waitUntil([&] { return !pictures->subtitle().startsWith(QStringLiteral("Считаю")); }));
    if (c.title.isEmpty()) {
      // Hidden is a result only after the wait above: before the answer arrives the row would be
      // hidden in any case.
      EXPECT_FALSE(tile->isVisible());
      continue;
    }
    ASSERT_TRUE(tile->isVisible());
    EXPECT_EQ(tile->text(), c.title);
    EXPECT_TRUE(tile->subtitle().startsWith(c.start)) << tile->subtitle().toStdString();
    // Only this answer yields two paragraphs, one for new files and one for files up to 200 MB;
    // the blank line between them is part of the expected text.
    if (c.answer.contains("largeFileRetention")) {
      EXPECT_TRUE(tile->subtitle().contains(QStringLiteral("сжатия.\n\nДля файлов до 200 МБ: сервер может")));
    }
  }
}

}  // namespace
}  // namespace pelk::test
