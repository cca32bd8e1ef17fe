#pragma once
// A media service against the test server, with its caches and saved copies in a temporary
// folder and a virtual clock for every timer.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "clock.h"
#include "data/prefs.h"
#include "media/media_service.h"
#include "net/api.h"
#include "run_task.h"
#include "server_media.h"
#include "spawn.h"
#include "test_server.h"

namespace pelk::testing {

// Bytes of a deterministic pattern, made where they are read.
inline char patternByte(qint64 i) { return char((i * 131 + (i >> 12) * 7) & 0xff); }
inline QByteArray pattern(qint64 offset, qint64 length) {
  QByteArray out(length, Qt::Uninitialized);
  for (qint64 i = 0; i < length; ++i) out[i] = patternByte(offset + i);
  return out;
}

class MediaServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(dir.isValid());
    api = std::make_unique<Api>(server.baseUrl(), std::nullopt);
    api->setToken(server.issueToken(7));
    current = api.get();
    service = makeService(QStringLiteral("a"));
  }

  // One device: its own caches and download folder under the temporary folder.
  std::unique_ptr<MediaService> makeService(const QString& device) {
    MediaAccount account;
    account.api = [this] { return current; };
    account.server = [this] { return server.baseUrl().toString(); };
    account.userId = [this] { return user; };
    const QString root = dir.filePath(device);
    account.prefs = std::make_shared<Prefs>(PrefStore::open(root + QStringLiteral("/prefs.json")));
    downloadFolder = root + QStringLiteral("/downloads");
    runTask(account.prefs->store().set(QStringLiteral("download.folder"), Json(ss(downloadFolder))));
    if (!prefs) prefs = account.prefs;
    account.contactPicture = [](QString ref) -> QCoro::Task<QByteArray> { co_return ref.toUtf8(); };
    account.baseDir = root;
    return std::make_unique<MediaService>(account);
  }

  testserver::MediaArea& media() { return testserver::media(server); }
  int requestsOf(const QByteArray& method, const QString& prefix) const {
    int n = 0;
    for (const auto& r : server.requests()) {
      if (r.method == method && r.path().startsWith(prefix)) ++n;
    }
    return n;
  }
  // Files left in a folder, recursively.
  static QStringList filesUnder(const QString& path) {
    QStringList out;
    QDir d(path);
    for (const QFileInfo& fi : d.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
      if (fi.isDir()) {
        out << filesUnder(fi.filePath());
      } else {
        out << fi.fileName();
      }
    }
    return out;
  }
  QString cacheDir(MediaService& s) { return s.cipherCache()->directory(); }

  FakeClock clock;
  ScopedClock scoped{clock};
  testserver::TestServer server;
  QTemporaryDir dir;
  std::shared_ptr<Prefs> prefs;
  std::unique_ptr<Api> api;
  Api* current = nullptr;
  qint64 user = 7;
  std::unique_ptr<MediaService> service;
  QString downloadFolder;  // of the device made last

  void TearDown() override { service.reset(); }
};

}  // namespace pelk::testing
