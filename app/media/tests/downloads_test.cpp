/*
 * Exercises saving files into the download folder and the per-account index that remembers them.
 * The free functions saveDownload and saveDownloadStream are checked by what they leave in the
 * folder: numbered names, partial files and errors. The Downloads object is checked against its
 * index, which index() reads back from the shared Prefs as JSON, so a test sees the stored records
 * and not just the object's answers. Some files are planted or edited behind the code's back to
 * reach the failing paths.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "data/prefs.h"
#include "media/download_files.h"
#include "media/downloads.h"
#include "media/media_util.h"
#include "media_test_util.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// between(i) runs when the consumer asks for piece i, after piece i - 1 was taken and before i is
// handed over, so a test can act in the middle of a save. The list is taken by value so that it
// lives in the coroutine's frame.
QCoro::AsyncGenerator<QByteArray> pieces(QList<QByteArray> list, std::function<void(int)> between = {}) {
  for (int i = 0; i < list.size(); ++i) {
    if (between) between(i);
    co_yield list[i];
  }
}

// Partial files are listed too, and a missing folder gives an empty list, so isEmpty() on the
// result also holds when the folder was never made.
QStringList filesIn(const QString& dir) { return QDir(dir).entryList(QDir::Files, QDir::Name); }

class DownloadsTest : public ::testing::Test {
 protected:
  // The order of these members matters: folder and prefs need root, and downloads needs prefs.
  QTemporaryDir root;
  QString folder = root.filePath(QStringLiteral("saved"));
  std::shared_ptr<Prefs> prefs = std::make_shared<Prefs>(PrefStore::open(root.filePath("prefs.json")));
  Downloads downloads{prefs, QStringLiteral("https://chat.example"), 42};
  void SetUp() override { runTask(prefs->setDownloadFolder(folder)); }
  Json index() const {
    return Json::parse(prefs->downloadRecords(downloads.accountKey()).value_or("{}").toStdString());
  }
};

}  // namespace

// "../../etc/passwd" loses its two leading dots and has its slashes replaced. Reserved device
// names are matched without regard to case on the part before the first dot, so lpt9.tar.gz gets a
// prefix and COM10.txt does not. Cutting keeps 140 characters of the base and at most 20 of the
// extension with its dot; 160 w's pass whole, while 170 y's shrink to 140.
TEST(DownloadFiles, SafeNames) {
  struct Case {
    QString in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"...", "файл"},
      {"", "файл"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {"  .hidden. ", "hidden"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"a\\b/c|d\"e<f>g*h", "a_b_c_d_e_f_g_h"},
      {QStringLiteral("tab\there\nnew"), "tab_here_new"},
      {QString(200, 'x') + ".docx", QString(140, 'x') + ".docx"},
      {QString(170, 'y'), QString(140, 'y')},
      {QString(150, 'z') + "." + QString(30, 'e'), QString(140, 'z') + "." + QString(19, 'e')},
      {QString(160, 'w'), QString(160, 'w')},
  };
  for (const Case& c : cases) EXPECT_EQ(safeDownloadName(c.in), c.out) << c.in.toStdString();
}

TEST_F(DownloadsTest, NumbersAroundTakenAndPartialNames) {
  QDir().mkpath(folder);
  writeWholeFile(folder + "/report.pdf", "theirs");
  const QString first = runTask(saveDownload("report.pdf", "one", folder, {}));
  const QString second = runTask(saveDownload("report.pdf", "two", folder, {}));
  EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("report (1).pdf"));
  EXPECT_EQ(QFileInfo(second).fileName(), QStringLiteral("report (2).pdf"));
  EXPECT_EQ(readWholeFile(folder + "/report.pdf"), QByteArray("theirs"));
  // A partial file of another save blocks its name.
  writeWholeFile(folder + "/report (3).pdf.pelkpart", "busy");
  // "report (3).pdf" itself does not exist, only its partial; taking that name would clash once
  // the other save finishes.
  const QString third = runTask(saveDownload("report.pdf", "three", folder, {}));
  EXPECT_EQ(QFileInfo(third).fileName(), QStringLiteral("report (4).pdf"));
  EXPECT_EQ(readWholeFile(third), QByteArray("three"));
  EXPECT_EQ(filesIn(folder), (QStringList{"report (1).pdf", "report (2).pdf", "report (3).pdf.pelkpart",
                                          "report (4).pdf", "report.pdf"}));
}

TEST_F(DownloadsTest, NeverReplacesANameTakenWhileWriting) {
  QDir().mkpath(folder);
  const QString target = folder + "/clip.mp4";
  // The name is free when the save starts and is taken between the two pieces, so numbering comes
  // too late and the save must fail instead of overwriting.
  auto stream = pieces({"ab", "cd"}, [&](int i) {
    if (i == 1) writeWholeFile(target, "someone else's");
  });
  EXPECT_EQ(messageOf([&] { runTask(saveDownloadStream("clip.mp4", std::move(stream), folder, {})); }),
            QStringLiteral("Файл с таким именем уже появился в папке. Повторите скачивание."));
  EXPECT_EQ(readWholeFile(target), QByteArray("someone else's"));
  // The failed save also removes its own partial file.
  EXPECT_EQ(filesIn(folder), QStringList{"clip.mp4"});
}

TEST_F(DownloadsTest, CancelledSaveLeavesNothing) {
  auto cancellation = std::make_shared<TransferCancellation>();
  // Cancelling happens inside the stream, with "ab" already taken and "cd" still to come; the save
  // has to notice it and delete the partial before TransferCancelled reaches the caller.
  auto stream = pieces({"ab", "cd", "ef"}, [&](int i) {
    if (i == 1) {
      EXPECT_EQ(filesIn(folder), QStringList{"movie.mkv.pelkpart"});  // half-written: partial only
      cancellation->cancel();
    }
  });
  EXPECT_THROW(runTask(saveDownloadStream("movie.mkv", std::move(stream), folder, cancellation)),
               TransferCancelled);
  EXPECT_TRUE(filesIn(folder).isEmpty());
}

TEST_F(DownloadsTest, SavesRemembersAndChecks) {
  EXPECT_EQ(downloads.accountKey(), mediaAccountKey("https://chat.example", 42));
  const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
  int loads = 0;
  const auto load = [&]() -> QCoro::Task<QByteArray> {
    ++loads;
    co_return QByteArray("attachment bytes");
  };
  const auto saved = runTask(downloads.save(id, "photo.jpg", load));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, folder + "/photo.jpg");
  EXPECT_TRUE(downloads.known(id));
  EXPECT_EQ(downloads.bytes(), 16);
  const Json r = index()[ss(id)];
  // source is null for a saved download; a path there marks the user's own file, whose record
  // outlives a failed check.
  EXPECT_TRUE(r["source"].is_null());
  EXPECT_EQ(r["size"], 16);
  EXPECT_EQ(r["hash"], ss(sha256Hex("attachment bytes")));

  // Found again without loading; the check marks it verified.
  EXPECT_EQ(runTask(downloads.save(id, "photo.jpg", load)), saved);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(index()[ss(id)]["verified"], true);
  EXPECT_EQ(runTask(downloads.openable(id)), saved);
  EXPECT_EQ(runTask(downloads.read(id)), QByteArray("attachment bytes"));

  // Edited: the cheap check falls back to a full one, which drops the record.
  writeWholeFile(*saved, "attachment bytez");
  // The new text is also 16 bytes long, so the size alone does not give the edit away.
  EXPECT_FALSE(runTask(downloads.openable(id)));
  EXPECT_FALSE(downloads.known(id));
}

TEST_F(DownloadsTest, OwnUploadsAreKeptAndHashedUntilVerified) {
  QDir().mkpath(folder);
  const QString mine = folder + "/mine.txt";
  writeWholeFile(mine, "my file");
  runTask(downloads.rememberSource("k1", mine, "my file"));
  EXPECT_EQ(index()["k1"]["source"], ss(mine));
  EXPECT_FALSE(index()["k1"].contains("verified"));
  EXPECT_EQ(runTask(downloads.openable("k1")), mine);
  EXPECT_EQ(index()["k1"]["verified"], true);  // hashed in full the first time
  // Seven bytes as before, so the size still matches and the hash has to tell.
  writeWholeFile(mine, "changed");
  EXPECT_FALSE(runTask(downloads.existing("k1")));
  EXPECT_TRUE(downloads.known("k1"));  // a record with a source stays
  // location() gives the recorded path even though the content no longer matches, unlike
  // existing().
  EXPECT_EQ(runTask(downloads.location("k1")), mine);

  // For a missing file rememberSourceHash records nothing and stays silent, while remember throws.
  runTask(downloads.rememberSourceHash("k2", folder + "/missing", 3, "00"));
  EXPECT_FALSE(downloads.known("k2"));
  EXPECT_EQ(messageOf([&] { runTask(downloads.remember("k3", folder + "/missing")); }),
            QStringLiteral("Сохранённый файл недоступен"));
}

TEST_F(DownloadsTest, StreamsMustHaveTheAnnouncedSize) {
  // saveStream takes a function that opens the stream, not the stream itself; the list is copied
  // into it, so a call yields a fresh generator.
  const auto open = [](QList<QByteArray> list) {
    return [list] { return pieces(list); };
  };
  // Five bytes arrive: against an announced 6 the download is incomplete, against 4 the size does
  // not match, and neither save leaves a file or a partial behind.
  EXPECT_EQ(messageOf([&] { runTask(downloads.saveStream("p2p:1", "a.bin", 6, open({"abc", "de"}))); }),
            QStringLiteral("Файл скачан не полностью"));
  EXPECT_EQ(messageOf([&] { runTask(downloads.saveStream("p2p:2", "b.bin", 4, open({"abc", "de"}))); }),
            QStringLiteral("Размер файла не совпал"));
  EXPECT_TRUE(filesIn(folder).isEmpty());
  const auto saved = runTask(downloads.saveStream("p2p:3", "c.bin", 5, open({"abc", "de"})));
  ASSERT_TRUE(saved);
  EXPECT_EQ(readWholeFile(*saved), QByteArray("abcde"));
  EXPECT_EQ(index()["p2p:3"]["hash"], ss(sha256Hex("abcde")));
}

TEST_F(DownloadsTest, DamagedIndexCountsAsEmpty) {
  // Stored text that does not parse has to give empty answers here, not an exception.
  runTask(prefs->setDownloadRecords(downloads.accountKey(), "{not json"));
  EXPECT_FALSE(downloads.known("x"));
  EXPECT_EQ(downloads.bytes(), 0);
}
