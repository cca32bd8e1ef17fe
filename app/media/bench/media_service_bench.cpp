// Timed run of the large-file roads of the media service against the in-process test server:
// a streamed upload and a save that breaks and resumes, at 100 MB. Prints seconds and the
// process's peak resident memory (the server's own copies of the file included).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "data/prefs.h"
#include "media/media_service.h"
#include "net/api.h"
#include "run_task.h"
#include "server_media.h"
#include "test_server.h"

using namespace pelk;

namespace {

qint64 peakKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

char patternByte(qint64 i) { return char((i * 131 + (i >> 12) * 7) & 0xff); }

std::unique_ptr<MediaService> device(testserver::TestServer& server, Api* api, const QString& root) {
  MediaAccount account;
  account.api = [api] { return api; };
  account.server = [&server] { return server.baseUrl().toString(); };
  account.userId = [] { return qint64(7); };
  account.prefs = std::make_shared<Prefs>(PrefStore::open(root + QStringLiteral("/prefs.json")));
  testing::runTask(account.prefs->store().set(QStringLiteral("download.folder"), Json(ss(root + "/downloads"))));
  account.baseDir = root;
  return std::make_unique<MediaService>(account);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const qint64 size = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100LL * 1000 * 1000;
  testserver::TestServer server;
  if (!server.start()) return 1;
  QTemporaryDir dir;
  Api api(server.baseUrl(), std::nullopt);
  api.setToken(server.issueToken(7));
  auto sender = device(server, &api, dir.filePath(QStringLiteral("a")));
  auto saver = device(server, &api, dir.filePath(QStringLiteral("b")));

  UploadSource source;
  source.size = size;
  source.read = [](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
    QByteArray out(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) out[i] = patternByte(offset + i);
    co_return out;
  };
  QElapsedTimer t;
  t.start();
  const MediaRef ref = testing::runTask(sender->uploadSource(1, MediaRef{}, source), 600000);
  std::printf("streamed upload of %lld bytes: %.2f s, peak RSS %lld kB\n", (long long)size, t.elapsed() / 1000.0,
              (long long)peakKb());

  auto& area = testserver::media(server);
  area.breakAfter = size / 2;
  area.breakTimes = 1;
  t.restart();
  const auto path = testing::runTask(saver->saveAttachment(ref), 600000);
  std::printf("save with one break and resume: %.2f s (1 s of it the pause before resuming), peak RSS %lld kB\n",
              t.elapsed() / 1000.0, (long long)peakKb());
  QFile saved(path.value_or(QString()));
  if (!saved.open(QIODevice::ReadOnly) || saved.size() != size) {
    std::printf("saved file is wrong\n");
    return 1;
  }
  return 0;
}
