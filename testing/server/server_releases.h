#pragma once
#include <QByteArray>
#include <QString>
#include <map>

#include "test_server.h"

namespace pelk::testserver {

// The release folder next to the API: "/releases/<name>" answers a file a test put here, else
// the file of that name in `folder` (the program's server: --releases DIR), else 404.
struct ReleasesArea {
  std::map<QString, QByteArray> files;
  QString folder;
};

// Sends the realtime frame that announces a version to every connected session.
void announceRelease(TestServer& server, const QString& version);

void registerReleaseRoutes(TestServer& server);

}  // namespace pelk::testserver
