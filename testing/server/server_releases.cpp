/*
 * Serves release files by name over GET and announces new versions over the realtime channels. A
 * request's name is checked first, then looked up in the files held in memory, then in the folder
 * if one is set; the area is read anew for each request.
 */
#include "server_releases.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace pelk::testserver {

void announceRelease(TestServer& server, const QString& version) {
  server.sendFrame(Json{{"t", "release"}, {"version", version.toStdString()}});
}

void registerReleaseRoutes(TestServer& server) {
  TestServer* s = &server;
  server.route("GET", QStringLiteral("/releases/{name}"), [s](const Request&, const Params& p, Reply& reply) {
    // No slash can match and a leading dot is refused below, so a name like ".." cannot leave the
    // folder.
    static const QRegularExpression bare(QStringLiteral("^[A-Za-z0-9._-]+\\z"));
    const QString name = p.value(QStringLiteral("name"));
    auto& area = s->area<ReleasesArea>();
    if (!bare.match(name).hasMatch() || name.startsWith(u'.')) {
      return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Файл не найден"));
    }
    const Headers headers{{"Content-Type", "application/octet-stream"}};
    if (const auto it = area.files.find(name); it != area.files.end()) return reply.raw(200, headers, it->second);
    if (!area.folder.isEmpty()) {
      QFile file(QDir(area.folder).filePath(name));
      if (file.open(QIODevice::ReadOnly)) return reply.raw(200, headers, file.readAll());
    }
    reply.error(404, QStringLiteral("not_found"), QStringLiteral("Файл не найден"));
  });
}

}  // namespace pelk::testserver
