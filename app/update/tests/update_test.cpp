// The self-update: the signed release list, the model's stages over real HTTP from the test
// server, the verified download and the installation from a real zip.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <map>

#include "clock.h"
#include "data/prefs.h"
#include "hostile_http.h"
#include "identity.h"
#include "update/update_model.h"
#include "platform/pref_store.h"
#include "release_list.h"
#include "run_task.h"
#include "server_releases.h"
#include "test_files.h"
#include "test_server.h"

namespace pelk {
namespace {

using testing::runTask;
using testing::waitUntil;
using testing::writeFile;

// A zip of these entries (name -> bytes), written with the archive library.
QByteArray zipOf(const std::vector<std::pair<QString, QByteArray>>& entries) {
  // libarchive writes into this fixed buffer and does not grow it, so a test's whole archive has
  // to fit in 1 MiB.
  QByteArray out(1 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), size_t(out.size()), &used);
  for (const auto& [name, bytes] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.toUtf8().constData());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // The size is part of the entry's header, so it must be set before archive_write_header.
    archive_entry_set_size(e, bytes.size());
    archive_write_header(a, e);
    archive_write_data(a, bytes.constData(), size_t(bytes.size()));
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so `used` is final only after it and the
  // truncation below has to wait for it.
  archive_write_close(a);
  archive_write_free(a);
  out.truncate(qsizetype(used));
  return out;
}

J listOf(const char* text) { return J::decode(QByteArray(text)); }

TEST(ReleaseList, ReadsOrRefusesTheWholeDocument) {
  const QString digest(64, u'a');
  struct Case {
    QByteArray json;
    QString error;  // empty: accepted
  };
  const QString sha = QStringLiteral("\"sha256\":\"") + digest + u'"';
  const auto entry = [&](const QString& file) { return QStringLiteral("{\"file\":\"") + file + QStringLiteral("\",") + sha + u'}'; };
  // The android case has a valid linux entry beside it and still fails: one bad entry refuses the
  // list for every platform. The digest case is one digit short, 63 instead of 64. In the last
  // case the platform values are not objects, so they are skipped and the list is accepted without
  // files.
  const std::vector<Case> cases{
      {R"({"version":"2.1"})", QStringLiteral("это не список версий Pelk")},
      {R"({"app":"other"})", QStringLiteral("это не список версий Pelk")},
      {R"({"app":"pelk","version":3})", QStringLiteral("поле version: ожидалась строка")},
      {(QStringLiteral("{\"app\":\"pelk\",\"linux\":") + entry(QStringLiteral("pelk.zip")) + QStringLiteral(",\"android\":") +
        entry(QStringLiteral(".hidden")) + u'}').toUtf8(),
       QStringLiteral("в списке версий странное имя файла")},
      {(QStringLiteral("{\"app\":\"pelk\",\"linux\":") + entry(QStringLiteral("a/b.zip")) + u'}').toUtf8(),
       QStringLiteral("в списке версий странное имя файла")},
      {(QStringLiteral("{\"app\":\"pelk\",\"linux\":{\"file\":\"p.zip\",\"sha256\":\"") + QString(63, u'a') + QStringLiteral("\"}}")).toUtf8(),
       QStringLiteral("в списке версий нет отпечатка файла")},
      {R"({"app":"pelk","linux":"text","windows":[1]})", QString()},
  };
  for (const Case& c : cases) {
    try {
      const ReleaseManifest m = ReleaseManifest::fromJson(J::decode(c.json));
      // Reached only when nothing was thrown, so a case that expected an error fails here.
      EXPECT_TRUE(c.error.isEmpty()) << c.json.constData();
      // Holds because the one accepted case has no usable platform; an accepted case with files
      // would need its own expectation.
      EXPECT_TRUE(m.files.empty());
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), c.error) << c.json.constData();
    }
  }
  // A complete list: the digest mixes capitals and small letters and the size has a fraction, to
  // show what reading normalises. Windows leaves out version and size, which are optional.
  const ReleaseManifest m = ReleaseManifest::fromJson(listOf(
      R"({"app":"pelk","version":"2.1","title":"Т","notes":"н","date":"2026-12-01",)"
      R"("linux":{"file":"pelk-2.1.zip","sha256":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789","version":"2.1.0","size":10.9},)"
      R"("windows":{"file":"w.zip","sha256":"0000000000000000000000000000000000000000000000000000000000000000"}})"));
  ASSERT_TRUE(m.forPlatform());
  EXPECT_EQ(m.forPlatform()->sha256, QStringLiteral("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"));
  // 10.9 is cut towards zero, not rounded to 11.
  EXPECT_EQ(m.forPlatform()->size, 10);
  EXPECT_EQ(m.forPlatform()->version, QStringLiteral("2.1.0"));
  EXPECT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.title, QStringLiteral("Т"));
}

TEST(ReleaseList, VersionsAreComparedByTheirFirstThreeNumbers) {
  // The second argument defaults to the running version, kAppVersion. Both lists are written
  // around 2.0.11, so they have to move when that constant does.
  for (const char* newer : {"2.0.12", "2.1", "3", "2.0.12+1"}) EXPECT_TRUE(isNewerVersion(QString::fromLatin1(newer))) << newer;
  // None of these is newer: the equal ones differ only in a build suffix or a fourth component,
  // which do not count, and "" and "x3.0.0" read as 0.0.0.
  for (const char* older : {"2.0.11", "2.0.11+7", "2.0.11.9", "2.0.9", "", "x3.0.0", "1.99.99"}) {
    EXPECT_FALSE(isNewerVersion(QString::fromLatin1(older))) << older;
  }
}

TEST(ReleaseList, NotesItemsAndSizes) {
  // A line without a dash continues the item above it, so two source lines make one item here;
  // blank lines vanish and the outer spaces are trimmed.
  EXPECT_EQ(releaseNoteItems(QStringLiteral("Исправления\n- Быстрее\nзагрузка\n\n  - Новые темы  ")),
            (QStringList{QStringLiteral("Исправления"), QStringLiteral("Быстрее загрузка"), QStringLiteral("Новые темы")}));
  EXPECT_TRUE(releaseNoteItems(QStringLiteral(" \n\n")).isEmpty());
  // In units of 1048576 bytes: 5767168 is 5.5 and 62914560 is exactly 60, shown without a decimal.
  // The third size is one byte short of 10, so it rounds to 10.0 yet keeps its decimal.
  EXPECT_EQ(updateMegabytes(5767168), QStringLiteral("5.5 МБ"));
  EXPECT_EQ(updateMegabytes(62914560), QStringLiteral("60 МБ"));
  EXPECT_EQ(updateMegabytes(10485759), QStringLiteral("10.0 МБ"));
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    place.dir = dir.filePath(QStringLiteral("update"));
    place.program = dir.filePath(QStringLiteral("app/pelk"));
    QDir().mkpath(dir.filePath(QStringLiteral("app")));
    // Starting and quitting are replaced by recorders, so an installation can run to its end
    // without launching a process or ending the test program.
    place.start = [this](const QString& program, const QStringList& args, const QString& workDir) {
      // The order is program, working folder, then the arguments; the installation test compares
      // the whole list.
      started = {program, workDir};
      started << args;
      return true;
    };
    place.quit = [this] { ++quits; };
  }

  // A null key means that the caller gave none and takes the fixture's signer. The test is isNull
  // and not isEmpty, so that an empty key passed on purpose reaches the model.
  std::unique_ptr<UpdateModel> model(QByteArray key = {}) {
    return std::make_unique<UpdateModel>(UpdateDeps{[this] { return server.baseUrl().toString(); }, [] { return DevCa(); },
                                                    [this] { return prefs; }, key.isNull() ? signer.publicKey() : key, place});
  }
  // Publishes a signed list offering `version` of a package of these bytes.
  void publish(const QString& version, const QByteArray& package, qint64 size = -1, const QString& file = QStringLiteral("pelk.zip")) {
    // A negative size leaves the field to ReleaseList; zero or more is put in the list as given,
    // even if it contradicts the package.
    const pelk::testing::ReleaseList list{.version = version,
                                          .notes = QStringLiteral("- Темы\n- Звонки"),
                                          .package = package,
                                          .file = file,
                                          .size = size < 0 ? std::nullopt : std::optional<qint64>(size)};
    // Files of the same name are overwritten, so publishing again replaces the list and its
    // signature together. Packages under other names stay.
    for (auto& [name, bytes] : list.files(signer)) releases().files[name] = bytes;
  }
  testserver::ReleasesArea& releases() { return server.area<testserver::ReleasesArea>(); }
  // Counts GETs of exactly this path. By default that is the list without its signature, so one
  // successful check adds one.
  int fetches(const QByteArray& path = "/releases/version.json") const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET" && r.rawPath == path;
    return n;
  }

  // Members are built in this order, and prefs opens a file inside dir, so dir has to come first.
  QTemporaryDir dir;
  testserver::TestServer server{testserver::Areas::core};
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath("prefs.json")));
  SigningKeyPair signer = SigningKeyPair::generate();
  UpdatePlace place;
  QStringList started;
  int quits = 0;
};

TEST_F(UpdateTest, ACheckFromTheSectionShowsWhatASilentOneHides) {
  auto updates = model();
  // Nothing is published yet, so this check fails with 404; being silent, it leaves the stage idle
  // and keeps no error. The first case below repeats it aloud.
  runTask(updates->check(true));
  EXPECT_EQ(updates->stage(), UpdateStage::idle);
  EXPECT_FALSE(updates->error());
  struct Case {
    std::function<void()> prepare;
    QString error;
  };
  // The cases fail at successive steps: no list at all, a signature that no longer fits, and a
  // list that verifies but cannot be read. The added space leaves the JSON valid, so only the
  // check of the raw bytes can notice it.
  const std::vector<Case> cases{
      {[] {}, QStringLiteral("На сервере пока нет списка версий")},
      {[this] {
         publish(QStringLiteral("2.1.0"), "zip");
         releases().files[QStringLiteral("version.json")] += ' ';  // signed bytes changed
       },
       QStringLiteral("Список версий на сервере подписан не ключом Pelk — такое обновление не ставим")},
      {[this] {
         const QByteArray bytes = R"({"app":"pelk","linux":{"file":".x","sha256":""}})";
         releases().files[QStringLiteral("version.json")] = bytes;
         // Signed with the right key, so the failure comes from reading the entry and not from the
         // signature.
         releases().files[QStringLiteral("version.json.sig")] = signer.sign(bytes).toBase64();
       },
       QStringLiteral("Список версий на сервере не читается: в списке версий странное имя файла")},
  };
  for (const Case& c : cases) {
    // The files of the previous case would otherwise still be served, and the first case needs an
    // empty folder.
    releases().files.clear();
    c.prepare();
    runTask(updates->check(false));
    EXPECT_EQ(updates->stage(), UpdateStage::failed);
    EXPECT_EQ(updates->error(), c.error);
    EXPECT_FALSE(updates->manifest());
  }
  // Another key signed it: refused however well-formed.
  publish(QStringLiteral("2.1.0"), "zip");
  auto other = model(SigningKeyPair::generate().publicKey());
  runTask(other->check(false));
  EXPECT_EQ(other->error(), cases[1].error);
  // No key in this build: nothing verifies.
  auto unkeyed = model(QByteArray(""));
  runTask(unkeyed->check(false));
  EXPECT_EQ(unkeyed->error(), cases[1].error);
}

// A server that answers the list, its signature or a package's error page with a gigabyte:
// each is refused after a bounded read, and the client's memory stays where it was.
TEST_F(UpdateTest, HugeAnswersAreRefusedInFlatMemory) {
  testing::HostileHttp hostile;
  constexpr qint64 kGiB = qint64(1) << 30;
  // Builds a fresh model for each folder, so no stage or error carries over from one answer to the
  // next. Returns the error's text, empty if there was none.
  const auto checkOn = [&](const QString& folder) {
    UpdateModel updates(UpdateDeps{[folder] { return folder; }, [] { return DevCa(); }, [this] { return prefs; },
                                   signer.publicKey(), place});
    runTask(updates.check(false), 30000);
    return updates.error().value_or(QString());
  };
  // Where the peak can be reset, VmHWM gives the highest resident memory since then; otherwise the
  // current VmRSS has to serve, which may miss a short peak.
  const bool peakKnown = testing::resetPeakMemory();
  // The baseline is taken before the first request, so that everything the answers cost is
  // counted.
  const qint64 idle = testing::memoryKiB("VmRSS:");
  const QString tooLarge = QStringLiteral("Список версий на сервере слишком большой — такое обновление не ставим");
  hostile.answer(QStringLiteral("/a/releases/version.json"), {200, kGiB, false});
  EXPECT_EQ(checkOn(hostile.url(QStringLiteral("/a")).toString()), tooLarge);
  // The list itself is small here, so the client goes on to the signature, and it is the signature
  // that exceeds its limit. The refusal for size comes before any verification, so these bytes
  // need not be a real list.
  hostile.answer(QStringLiteral("/b/releases/version.json"), {200, 100, true});
  hostile.answer(QStringLiteral("/b/releases/version.json.sig"), {200, kGiB, true});
  EXPECT_EQ(checkOn(hostile.url(QStringLiteral("/b")).toString()), tooLarge);
  // An error status with a huge body: the expected text names only the status, so the body has no
  // need to be read in full.
  hostile.answer(QStringLiteral("/pelk.zip"), {500, kGiB, false});
  std::unique_ptr<HttpClient> http = createHttpClient(std::nullopt);
  try {
    runTask(downloadRelease(*http, hostile.url(QStringLiteral("/pelk.zip")), ReleaseFile{QStringLiteral("2.1.0"),
            QStringLiteral("pelk.zip"), 10, QString(64, QLatin1Char('0'))}, nullptr, place.dir), 30000);
    // Without this line the test would pass if the download returned normally.
    ADD_FAILURE() << "no error";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Сервер не отдал файл обновления (500)"));
  }
  // Three answers offer a gigabyte apiece, yet less than 64 MiB may leave the server in all. Some
  // excess over the client's limits is expected, as socket buffers fill before the connection
  // closes.
  EXPECT_LT(hostile.sent(), qint64(64) << 20);
  const qint64 peak = testing::memoryKiB(peakKnown ? "VmHWM:" : "VmRSS:");
  // Both values are in KiB, so the bound of 64 * 1024 is 64 MiB.
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

// Plain http reaches only this computer, for the update as for the API.
TEST_F(UpdateTest, PlainHttpToAnotherComputerIsRefusedBeforeAnyRequest) {
  const QString refusal = QStringLiteral("Без шифрования (http://) можно подключиться только к серверу на этом "
                                         "компьютере. Укажите адрес, начинающийся с https://");
  // Built by hand because the fixture's model() always points at the local test server.
  UpdateModel updates(UpdateDeps{[] { return QStringLiteral("http://192.0.2.1:9"); }, [] { return DevCa(); },
                                 [this] { return prefs; }, signer.publicKey(), place});
  runTask(updates.check(false), 10000);
  EXPECT_EQ(updates.error(), refusal);
  std::unique_ptr<HttpClient> http = createHttpClient(std::nullopt);
  try {
    // Called without the model, to show that the download checks the address by itself and does
    // not rely on an earlier check of the list.
    runTask(downloadRelease(*http, QUrl(QStringLiteral("http://192.0.2.1:9/releases/pelk.zip")),
                            ReleaseFile{QStringLiteral("2.1.0"), QStringLiteral("pelk.zip"), 1, QString(64, QLatin1Char('0'))},
                            nullptr, place.dir), 10000);
    ADD_FAILURE() << "no error";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), refusal);
  }
  // The refusal comes before the download folder is created, so nothing is left on disk.
  EXPECT_FALSE(QFileInfo::exists(place.dir));
}

TEST_F(UpdateTest, ANewerVersionDownloadsVerifiedAndASameOneIsUpToDate) {
  auto updates = model();
  // The same number as the running version: offered, but not newer, so there is nothing to act
  // upon.
  publish(QStringLiteral("2.0.11"), "same");
  runTask(updates->check(false));
  EXPECT_EQ(updates->stage(), UpdateStage::upToDate);
  EXPECT_FALSE(updates->hasUpdate());
  EXPECT_EQ(updateStatusText(*updates), QStringLiteral("Установлена последняя версия"));
  EXPECT_FALSE(updateAction(*updates));

  const QByteArray package = zipOf({{QStringLiteral("pelk"), "new program"}});
  publish(QStringLiteral("2.1.0"), package);
  // A silent check hides failures only; finding a newer version changes the stage as usual.
  runTask(updates->check(true));
  EXPECT_EQ(updates->stage(), UpdateStage::available);
  EXPECT_EQ(updateStatusText(*updates), QStringLiteral("Быстрее"));
  EXPECT_EQ(updateAction(*updates)->label, QStringLiteral("Обновить"));

  std::vector<double> seen;
  // Records progress only in the downloading stage, so a non-empty list proves that the model
  // announced that stage while it ran.
  QObject::connect(updates.get(), &UpdateModel::changed, [&] {
    if (updates->stage() == UpdateStage::downloading) seen.push_back(updates->progress());
  });
  runTask(updates->download());
  EXPECT_EQ(updates->stage(), UpdateStage::ready);
  EXPECT_TRUE(updates->downloaded());
  ASSERT_TRUE(updates->downloadedPath());
  QFile kept(*updates->downloadedPath());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), package);
  // The bytes are collected under a ".part" name, so the final name stands for a package that has
  // passed its checks.
  EXPECT_FALSE(QFile::exists(*updates->downloadedPath() + QStringLiteral(".part")));
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(updateStatusText(*updates), QStringLiteral("Скачано и проверено. Pelk закроется и откроется уже новой версией"));
  EXPECT_EQ(updateAction(*updates)->label, QStringLiteral("Перезапустить и обновить"));

  // The same version again: still ready; a newer one: available, the package no longer counts.
  runTask(updates->check(true));
  EXPECT_EQ(updates->stage(), UpdateStage::ready);
  // The package's bytes and file name are the same as before; only the version differs, and that
  // alone makes the finished download stop counting.
  publish(QStringLiteral("2.2.0"), package);
  runTask(updates->check(true));
  EXPECT_EQ(updates->stage(), UpdateStage::available);
  EXPECT_FALSE(updates->downloaded());
}

TEST_F(UpdateTest, APackageThatDiffersFromTheListIsRefused) {
  struct Case {
    qint64 size;  // in the list
    QByteArray served;
    QString error;
    bool partLeft;
  };
  const QByteArray package = "0123456789";
  const QString bigger = QStringLiteral("Файл обновления больше, чем сказано в списке версий");
  const QString mismatch = QStringLiteral("Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз");
  // Ten bytes are served each time. With 0 or 9 in the list the data outgrows the stated size, and
  // the download stops with its partial file left. With 11 it ends short, and with 10 one changed
  // byte alters the digest; both are found at the end, and the partial file is removed.
  const std::vector<Case> cases{
      {0, package, bigger, true},
      {9, package, bigger, true},
      {11, package, mismatch, false},
      {10, "012345678X", mismatch, false},
  };
  for (const Case& c : cases) {
    publish(QStringLiteral("2.1.0"), package, c.size);
    // Replaced after publishing, so the signed list still describes the original package while the
    // server hands out other bytes.
    releases().files[QStringLiteral("pelk.zip")] = c.served;
    auto updates = model();
    runTask(updates->check(false));
    // Uses update, which would go on to install, to show that a refused package stops it.
    runTask(updates->update());
    EXPECT_EQ(updates->stage(), UpdateStage::failed) << c.size;
    EXPECT_EQ(updates->error(), c.error) << c.size;
    // No verified package exists, so the action is to try again; after a failed installation the
    // label offers the restart instead.
    EXPECT_EQ(updateAction(*updates)->label, QStringLiteral("Повторить"));
    EXPECT_EQ(QFile::exists(QDir(place.dir).filePath(QStringLiteral("pelk.zip.part"))), c.partLeft) << c.size;
    EXPECT_FALSE(QFile::exists(QDir(place.dir).filePath(QStringLiteral("pelk.zip"))));
    // Removes a leftover partial file, which would otherwise be there when the next case checks
    // for one.
    QDir(place.dir).removeRecursively();
  }
  // Only the package goes; the list and its signature are still served, so the check succeeds and
  // the download meets the 404.
  releases().files.erase(QStringLiteral("pelk.zip"));
  auto updates = model();
  runTask(updates->check(false));
  runTask(updates->download());
  EXPECT_EQ(updates->error(), QStringLiteral("Сервер не отдал файл обновления (404)"));
}

TEST_F(UpdateTest, InstallingUnpacksBesideThePackageAndHandsOverToTheNewProgram) {
  auto updates = model();
  // The suffix is in capitals to show that the archive type is recognised in any case. The folder
  // it is unpacked into takes the file's name without that suffix.
  publish(QStringLiteral("2.1.0"), zipOf({{QStringLiteral("pelk"), "new program"}, {QStringLiteral("lib/x.so"), "lib"}}),
          -1, QStringLiteral("Pelk-2.1.0.ZIP"));
  runTask(updates->check(false));
  // One call goes through download, unpacking and start. The stage ends as ready, because the
  // replacing itself is left to the program just started.
  runTask(updates->update());
  EXPECT_EQ(updates->stage(), UpdateStage::ready) << updates->error().value_or(QString()).toStdString();
  const QString unpacked = QDir(place.dir).filePath(QStringLiteral("Pelk-2.1.0"));
  // The new program runs from its unpacked folder and is given the old program's folder and this
  // process's id.
  EXPECT_EQ(started, (QStringList{QDir(unpacked).filePath(QStringLiteral("pelk")), unpacked,
                                  QStringLiteral("--finish-update"), dir.filePath(QStringLiteral("app")),
                                  QString::number(QCoreApplication::applicationPid())}));
  EXPECT_EQ(quits, 1);
  QFile lib(QDir(unpacked).filePath(QStringLiteral("lib/x.so")));
  ASSERT_TRUE(lib.open(QIODevice::ReadOnly));
  EXPECT_EQ(lib.readAll(), "lib");
  EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("app"))).isEmpty());  // the old folder untouched

  // The new program's side puts the files in place of the old ones.
  QFile old(dir.filePath(QStringLiteral("app/pelk")));
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("old program");
  old.close();
  ASSERT_TRUE(placeUpdate(unpacked, dir.filePath(QStringLiteral("app"))));
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), "new program");
  EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("app/lib/x.so"))));
  // Only top-level files are counted: the program is the one, and x.so lies in a subfolder.
  EXPECT_EQ(QDir(dir.filePath(QStringLiteral("app"))).entryList(QDir::Files).size(), 1);  // no ".pelk-new" left

  // The next start removes the whole update folder.
  runTask(cleanupUpdates(place.dir));
  EXPECT_FALSE(QFileInfo::exists(place.dir));
}

TEST_F(UpdateTest, AnInstallationThatCannotGoOnKeepsThePackageAndTheOldFolder) {
  struct Case {
    QString file;
    QByteArray package;
    QString program;  // empty: the fixture's
    QString error;    // its start
  };
  // Folders cannot be created under /proc even by root, so this case also holds when the tests run
  // with full rights.
  const QString unwritable = QStringLiteral("/proc/pelk-no-such-folder/pelk");
  // In turn: an archive without the program, an entry that climbs out of the folder, bytes that
  // are no archive, a zip under a suffix that is not accepted, and a program folder that cannot be
  // written. Where the end of the message comes from elsewhere, only its beginning is given.
  const std::vector<Case> cases{
      {QStringLiteral("pelk.zip"), zipOf({{QStringLiteral("other"), "x"}}), QString(),
       QStringLiteral("В архиве обновления нет программы Pelk")},
      {QStringLiteral("pelk.zip"), zipOf({{QStringLiteral("../pelk"), "x"}}), QString(),
       QStringLiteral("Не удалось распаковать обновление: в архиве недопустимый элемент «../pelk»")},
      {QStringLiteral("pelk.zip"), "not a zip", QString(), QStringLiteral("Не удалось распаковать обновление: ")},
      {QStringLiteral("pelk.tar"), zipOf({{QStringLiteral("pelk"), "x"}}), QString(), QStringLiteral("Не получилось: ")},
      {QStringLiteral("pelk.zip"), zipOf({{QStringLiteral("pelk"), "x"}}), unwritable,
       QStringLiteral("В папку /proc/pelk-no-such-folder нельзя писать без прав администратора")},
  };
  for (const Case& c : cases) {
    // Must be set before model(), which hands the place to the new model.
    place.program = c.program.isEmpty() ? dir.filePath(QStringLiteral("app/pelk")) : c.program;
    publish(QStringLiteral("2.1.0"), c.package, -1, c.file);
    auto updates = model();
    runTask(updates->check(false));
    runTask(updates->update());
    EXPECT_EQ(updates->stage(), UpdateStage::failed) << c.file.toStdString();
    // Compared as a prefix, since some cases list only the fixed start of the message; the actual
    // text is printed when it differs.
    EXPECT_TRUE(updates->error().value_or(QString()).startsWith(c.error)) << updates->error().value_or(QString()).toStdString();
    EXPECT_TRUE(QFile::exists(QDir(place.dir).filePath(c.file)));  // the verified package stays
    EXPECT_TRUE(updates->downloaded());
    // The package is still verified and present, so the offer remains to restart and install, not
    // to download again.
    EXPECT_EQ(updateAction(*updates)->label, QStringLiteral("Перезапустить и обновить"));
    // The failure has to come before the handover: no new program started and this one not told to
    // quit.
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(quits, 0);
    // Several cases share the name pelk.zip, so a kept package must not reach the next one.
    QDir(place.dir).removeRecursively();
  }
}

// Relative path -> bytes of every file under root.
std::map<QString, QByteArray> treeOf(const QString& root) {
  std::map<QString, QByteArray> tree;
  // Hidden files are included so that leftovers with a leading dot show up in a comparison.
  // Folders are not listed, so an empty one left behind has to be looked for separately.
  QDirIterator walk(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    QFile f(walk.next());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    tree[QDir(root).relativeFilePath(f.fileName())] = f.readAll();
  }
  return tree;
}

// What the folder's program prints when run.
QString runs(const QString& folder) {
  QProcess p;
  // Run through sh, so the output depends on the script's content and not on its executable bit.
  p.start(QStringLiteral("sh"), {QDir(folder).filePath(QStringLiteral("pelk"))});
  EXPECT_TRUE(p.waitForFinished(20000));
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Placing the new version is all or nothing: a file that cannot take its place, wherever it
// comes in the order, leaves the old version whole and runnable, with nothing new beside it.
TEST(PlaceUpdate, AFailureWhilePlacingLeavesTheOldVersionWhole) {
  // Named to sort before, among and after the other files, so that in sorted order the failure
  // comes with nothing, some or nearly all of the new version in place.
  const char* blocked[] = {"0-first", "lib/m-middle", "zz-last"};
  for (const char* name : blocked) {
    SCOPED_TRACE(name);
    QTemporaryDir dir;
    const QString old = dir.filePath(QStringLiteral("app")), fresh = dir.filePath(QStringLiteral("new"));
    writeFile(QDir(old).filePath(QStringLiteral("pelk")), "#!/bin/sh\necho 2.0.11\n", true);
    writeFile(QDir(old).filePath(QStringLiteral("lib/a.so")), "old a");
    writeFile(QDir(old).filePath(QStringLiteral("share/b.txt")), "old b");
    // Where the new version has a file, the old one has a folder with something in it.
    writeFile(QDir(old).filePath(QString::fromLatin1(name) + QStringLiteral("/kept")), "old folder");
    // The new tree replaces files, adds one to an existing folder and brings a folder of its own,
    // so undoing has to restore, delete and remove a folder.
    writeFile(QDir(fresh).filePath(QStringLiteral("pelk")), "#!/bin/sh\necho 2.1.0\n", true);
    writeFile(QDir(fresh).filePath(QStringLiteral("lib/a.so")), "new a");
    writeFile(QDir(fresh).filePath(QStringLiteral("lib/c.so")), "new c");
    writeFile(QDir(fresh).filePath(QStringLiteral("new-folder/d.txt")), "new d");
    writeFile(QDir(fresh).filePath(QStringLiteral("share/b.txt")), "new b");
    writeFile(QDir(fresh).filePath(QString::fromLatin1(name)), "new file");
    const std::map<QString, QByteArray> before = treeOf(old);
    // Shows that the old program runs before the attempt; otherwise the same check at the end
    // would prove nothing.
    ASSERT_EQ(runs(old), QStringLiteral("2.0.11"));

    EXPECT_FALSE(placeUpdate(fresh, old));
    EXPECT_EQ(treeOf(old), before);
    // treeOf sees only files, so an empty new folder would slip through the comparison above.
    EXPECT_FALSE(QFileInfo::exists(QDir(old).filePath(QStringLiteral("new-folder"))));
    EXPECT_EQ(runs(old), QStringLiteral("2.0.11"));
  }
}

TEST_F(UpdateTest, ChecksAfterStartEverySixHoursAndForANewerAnnouncedVersion) {
  FakeClock clock;
  // Puts the fake clock in place before the model starts, so its waits end only when the test
  // advances the time.
  ScopedClock scoped(clock);
  // Gives the clean-up something to remove; the folder's disappearance then shows that start is
  // running.
  QDir().mkpath(place.dir);
  publish(QStringLiteral("2.1.0"), "zip");
  auto updates = model();
  auto running = testing::launch(updates->start());
  EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(place.dir); }));  // the clean-up
  // The first check is due 8000 ms after the start: at 7999 there must be no request, and one more
  // millisecond brings it. The short spin gives a request sent too early time to appear.
  clock.advance(7999);
  pelk::testing::spin(30);
  EXPECT_EQ(fetches(), 0);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return updates->stage() == UpdateStage::available; }));
  EXPECT_EQ(fetches(), 1);
  clock.advance(UpdateModel::kPeriodMs);
  // The count rises as soon as the request arrives, before the check is over, so the stage is
  // awaited as well.
  ASSERT_TRUE(waitUntil([&] { return fetches() == 2 && updates->stage() == UpdateStage::available; }));

  // The same announcement twice checks once; one that is not newer is remembered only.
  publish(QStringLiteral("2.2.0"), "zip");
  runTask(updates->onAnnounced(QStringLiteral("2.2.0")));
  runTask(updates->onAnnounced(QStringLiteral("2.2.0")));
  // Two timed checks and one for the first announcement; the repeated one adds none.
  EXPECT_EQ(fetches(), 3);
  EXPECT_EQ(updates->release()->version, QStringLiteral("2.2.0"));
  // Equal to the running version, so it replaces the remembered announcement without a request.
  runTask(updates->onAnnounced(QStringLiteral("2.0.11")));
  EXPECT_EQ(updates->announced(), QStringLiteral("2.0.11"));
  EXPECT_EQ(fetches(), 3);

  // A silent check that fails changes nothing that was known.
  releases().files.clear();
  runTask(updates->check(true));
  EXPECT_EQ(updates->stage(), UpdateStage::available);
  EXPECT_FALSE(updates->error());
  EXPECT_EQ(updates->release()->version, QStringLiteral("2.2.0"));

  // Hiding the banner holds for that version only.
  EXPECT_TRUE(updates->showBanner());
  updates->dismiss();
  // Awaited rather than read at once, as dismiss may take effect only after the event loop has
  // run.
  ASSERT_TRUE(waitUntil([&] { return !updates->showBanner(); }));
  // The dismissal was for 2.2.0, so a list offering 2.3.0 brings the banner back.
  publish(QStringLiteral("2.3.0"), "zip");
  runTask(updates->check(true));
  EXPECT_TRUE(updates->showBanner());
  updates->dispose();
}

}  // namespace
}  // namespace pelk
