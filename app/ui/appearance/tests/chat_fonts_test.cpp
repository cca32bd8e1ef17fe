/*
 * Checks that font files are read once per process and that a file which failed is tried again.
 * Each test replaces the process-wide reader with one that counts and then passes the path on to
 * the real reader, so the counts show how many files a request touched. Loaded fonts remain for
 * the whole process, so the two tests use different fonts.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <atomic>

#include "appearance/chat_fonts.h"
#include "log.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Counts the reads that reach the bundle; `missing` files read as absent.
struct CountingReader {
  // Initialised before the constructor body runs, so it still holds the real reader when that is
  // replaced.
  ChatFonts::Reader original = ChatFonts::reader();
  // Shared with the reader function, so the count stays alive as long as any copy of that function
  // does.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<QStringList> missing = std::make_shared<QStringList>();
  CountingReader() {
    ChatFonts::reader() = [read = original, reads = reads, missing = missing](const QString& path) -> std::optional<QByteArray> {
      ++*reads;
      if (missing->contains(path)) return std::nullopt;
      return read(path);
    };
  }
  ~CountingReader() { ChatFonts::reader() = original; }
};

}  // namespace

TEST(ChatFonts, FilesAreLoadedOncePerProcess) {
  CountingReader counter;
  runTask(ChatFonts::ensure(ChatFont::roboto));
  runTask(ChatFonts::ensure(ChatFont::system));
  // Neither of these two fonts causes a read.
  EXPECT_EQ(*counter.reads, 0);

  // Both requests are made before either is waited for, and they must share the two reads; loading
  // separately would give 4.
  auto a = ChatFonts::ensure(ChatFont::ptSans);
  auto b = ChatFonts::ensure(ChatFont::ptSans);
  runTask(std::move(a));
  runTask(std::move(b));
  EXPECT_EQ(*counter.reads, 2);
  runTask(ChatFonts::ensure(ChatFont::inter));
  // Inter brings three files: 2 + 3 = 5.
  EXPECT_EQ(*counter.reads, 5);
  runTask(ChatFonts::ensure(ChatFont::inter));
  EXPECT_EQ(*counter.reads, 5);
  const QStringList families = QFontDatabase::families();
  EXPECT_TRUE(families.contains("PT Sans"));
  EXPECT_TRUE(families.contains("Inter"));
  EXPECT_EQ(ChatFonts::assetPath(ChatFont::ptSans, "Bold"), ":/assets/fonts/extra/PTSans-Bold.ttf");
}

TEST(ChatFonts, MissingFileLogsAndIsTriedAgain) {
  CountingReader counter;
  const QString path = ChatFonts::assetPath(ChatFont::mono, "Medium");
  counter.missing->append(path);
  QStringList log;
  setLogSink([&](const QString& line) { log << line; });
  runTask(ChatFonts::ensure(ChatFont::mono));
  // All three files are tried, so one that is absent does not stop the others.
  EXPECT_EQ(*counter.reads, 3);
  EXPECT_EQ(log, QStringList{"шрифт " + path + ": файла нет"});
  counter.missing->clear();
  runTask(ChatFonts::ensure(ChatFont::mono));
  EXPECT_EQ(*counter.reads, 4);  // only the file that failed
  EXPECT_TRUE(QFontDatabase::families().contains("JetBrains Mono"));

  // Nunito and Lora come with the program itself.
  log.clear();
  runTask(ChatFonts::ensure(ChatFont::lora));
  runTask(ChatFonts::ensure(ChatFont::nunito));
  EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
  EXPECT_TRUE(QFontDatabase::families().contains("Lora"));
  EXPECT_TRUE(QFontDatabase::families().contains("Nunito"));
  // The sink refers to the local list, so it is removed before that list goes out of scope.
  setLogSink({});
}
