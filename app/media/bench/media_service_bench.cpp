// Timed run of the large-file roads of the media service against the test server, which runs
// in a child process so that the memory printed is the client's alone:
//   1. a 40 MB file: streamed upload, then a whole fetch on another device;
//   2. a streamed upload and a save that breaks and resumes, at 100 MB (or argv[1] bytes).
// For each road it prints seconds and how far the process's peak resident memory rose above
// its resident memory at the start of the road.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "data/prefs.h"
#include "media/media_service.h"
#include "net/api.h"
#include "run_task.h"
#include "stdin_commands.h"
#include "server_media.h"
#include "test_server.h"

using namespace pelk;

namespace {

qint64 statusKb(const QByteArray& field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Peak resident memory of one road, measured from the resident memory at its start.
class PeakMeter {
 public:
  PeakMeter() {
    // Resets the peak to the current size where the kernel allows it.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    _reset = refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
    _startKb = statusKb("VmRSS:");
    _peakBeforeKb = statusKb("VmHWM:");
  }
  void print(const char* road, double seconds) const {
    const qint64 peak = statusKb("VmHWM:");
    std::printf("%s: %.2f s, peak RSS %lld kB, %lld kB above the start%s\n", road, seconds, (long long)peak,
                (long long)(peak - _startKb),
                _reset || peak > _peakBeforeKb ? "" : " (peak not reset: an earlier road was higher)");
    std::fflush(stdout);
  }

 private:
  bool _reset = false;
  qint64 _startKb = 0;
  qint64 _peakBeforeKb = 0;
};

char patternByte(qint64 i) { return char((i * 131 + (i >> 12) * 7) & 0xff); }

QByteArray pattern(qint64 offset, qint64 length) {
  QByteArray out(length, Qt::Uninitialized);
  for (qint64 i = 0; i < length; ++i) out[i] = patternByte(offset + i);
  return out;
}

UploadSource patternSource(qint64 size) {
  UploadSource source;
  source.size = size;
  source.read = [](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> { co_return pattern(offset, length); };
  return source;
}

bool isPattern(const QByteArray& bytes, qint64 size) {
  if (bytes.size() != size) return false;
  for (qint64 i = 0; i < size; ++i) {
    if (bytes[i] != patternByte(i)) return false;
  }
  return true;
}

std::unique_ptr<MediaService> device(const QUrl& server, Api* api, const QString& root) {
  MediaAccount account;
  account.api = [api] { return api; };
  account.server = [server] { return server.toString(); };
  account.userId = [] { return qint64(7); };
  account.prefs = std::make_shared<Prefs>(PrefStore::open(root + QStringLiteral("/prefs.json")));
  testing::runTask(account.prefs->store().set(QStringLiteral("download.folder"), Json(ss(root + "/downloads"))));
  account.baseDir = root;
  return std::make_unique<MediaService>(account);
}

// The child: the test server, its address and a token on stdout, then one command a line on
// stdin ("break N": the next download is cut off after N bytes) until stdin closes.
int serve() {
  testserver::TestServer server;
  if (!server.start()) return 1;
  std::printf("%s\n%s\n", server.baseUrl().toString().toUtf8().constData(), server.issueToken(7).toUtf8().constData());
  std::fflush(stdout);
  auto input = pelk::testing::readStdinCommands([&](const QList<QByteArray>& words) {
    if (words.value(0) == "break") {
      auto& area = testserver::media(server);
      area.breakAfter = words.value(1).toLongLong();
      area.breakTimes = 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
  });
  return QCoreApplication::exec();
}

QByteArray lineFrom(QProcess& child) {
  while (!child.canReadLine()) {
    if (!child.waitForReadyRead(10000)) return {};
  }
  return child.readLine().trimmed();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && QByteArray(argv[1]) == "--serve") return serve();
  const qint64 size = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100LL * 1000 * 1000;
  const qint64 small = 40LL * 1000 * 1000;

  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
  const QUrl url(QString::fromUtf8(lineFrom(child)));
  const QString token = QString::fromUtf8(lineFrom(child));
  if (!url.isValid() || token.isEmpty()) {
    std::printf("the test server did not start\n");
    return 1;
  }
  QTemporaryDir dir;
  Api api(url, std::nullopt);
  api.setToken(token);
  auto sender = device(url, &api, dir.filePath(QStringLiteral("a")));
  auto receiver = device(url, &api, dir.filePath(QStringLiteral("b")));
  auto saver = device(url, &api, dir.filePath(QStringLiteral("c")));
  QElapsedTimer t;

  {
    PeakMeter meter;
    t.start();
    const MediaRef ref = testing::runTask(sender->uploadSource(1, MediaRef{}, patternSource(small)), 600000);
    meter.print("40 MB streamed upload", t.elapsed() / 1000.0);
    testing::waitUntil([&] { return sender->pendingCopyWrites() == 0; }, 60000);

    PeakMeter fetchMeter;
    t.restart();
    const QByteArray plain = testing::runTask(receiver->fetch(ref), 600000);
    fetchMeter.print("40 MB whole fetch on another device (held in memory by design)", t.elapsed() / 1000.0);
    if (!isPattern(plain, small)) {
      std::printf("fetched bytes are wrong\n");
      return 1;
    }
  }
  receiver->clear();

  PeakMeter uploadMeter;
  t.restart();
  const MediaRef ref = testing::runTask(sender->uploadSource(1, MediaRef{}, patternSource(size)), 600000);
  const QByteArray road = QByteArray::number(size / 1000000) + " MB streamed upload";
  uploadMeter.print(road.constData(), t.elapsed() / 1000.0);
  testing::waitUntil([&] { return sender->pendingCopyWrites() == 0; }, 60000);

  child.write("break " + QByteArray::number(size / 2) + "\n");
  lineFrom(child);
  PeakMeter saveMeter;
  t.restart();
  const auto path = testing::runTask(saver->saveAttachment(ref), 600000);
  saveMeter.print("save with one break and resume (1 s of it the pause before resuming)", t.elapsed() / 1000.0);
  QFile saved(path.value_or(QString()));
  const bool good = saved.open(QIODevice::ReadOnly) && saved.size() == size;
  child.closeWriteChannel();
  child.waitForFinished(5000);
  if (!good) {
    std::printf("saved file is wrong\n");
    return 1;
  }
  return 0;
}
