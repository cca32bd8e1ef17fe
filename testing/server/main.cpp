// Runs the messaging server until stopped:
//   pelk-test-server [--data DIR] [--releases DIR] [--allow-host NAMES] [--allow-origin ORIGINS] [port]
// The first line on standard output is the address it listens on. Behind a proxy, the names
// it is reached by and the pages that may call it are given by the options or by
// PELK_SERVER_HOSTS and PELK_SERVER_ORIGINS (comma-separated lists; both sources count).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <sys/stat.h>

#include "server_limits.h"
#include "server_origin.h"
#include "server_releases.h"
#include "test_server.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser args;
  args.setApplicationDescription(QStringLiteral("Сервер сообщений Pelk на 127.0.0.1"));
  args.addHelpOption();
  args.addOption({QStringLiteral("data"), QStringLiteral("Хранить данные в папке DIR (без неё всё в памяти)."),
                  QStringLiteral("DIR")});
  args.addOption({QStringLiteral("releases"),
                  QStringLiteral("Отдавать по /releases/ файлы из папки DIR (список версий и пакеты)."), QStringLiteral("DIR")});
  args.addOption({QStringLiteral("allow-host"),
                  QStringLiteral("Принимать запросы и к этим именам узла (через запятую, как их шлёт клиент: "
                                 "имя или имя:порт); можно повторять."),
                  QStringLiteral("NAMES")});
  args.addOption({QStringLiteral("allow-origin"),
                  QStringLiteral("Принимать запросы веб-страниц с этих источников (через запятую, "
                                 "https://имя[:порт]); можно повторять."),
                  QStringLiteral("ORIGINS")});
  args.addPositionalArgument(QStringLiteral("port"), QStringLiteral("Порт; 0 или без него выбирает система."),
                             QStringLiteral("[port]"));
  args.process(app);

  quint16 port = 0;
  const QStringList positional = args.positionalArguments();
  if (positional.size() > 1) args.showHelp(2);
  if (!positional.isEmpty()) {
    bool ok = false;
    const uint value = positional.first().toUInt(&ok);
    if (!ok || value > 65535) args.showHelp(2);
    port = quint16(value);
  }

  // Whatever it makes is its user's alone.
  ::umask(077);
  pelk::testserver::TestServer server;
  // Nothing kept of requests and frames: the program's server runs for days, for people
  // who guess at passwords and codes as well.
  server.setRecords(pelk::testserver::TestServer::Records::none);
  server.area<pelk::testserver::Limits>() = pelk::testserver::Limits::forService();
  auto& access = server.area<pelk::testserver::WebAccess>();
  QString error;
  const auto allowed = [&](const char* variable, const QString& option, auto add) {
    QStringList lists = args.values(option);
    lists.prepend(qEnvironmentVariable(variable));
    for (const QString& list : lists) {
      if ((access.*add)(list, error)) continue;
      std::fprintf(stderr, "pelk-test-server: --%s / %s: %s\n", option.toLocal8Bit().constData(), variable,
                   error.toLocal8Bit().constData());
      return false;
    }
    return true;
  };
  if (!allowed("PELK_SERVER_HOSTS", QStringLiteral("allow-host"), &pelk::testserver::WebAccess::allowHosts) ||
      !allowed("PELK_SERVER_ORIGINS", QStringLiteral("allow-origin"), &pelk::testserver::WebAccess::allowOrigins))
    return 2;
  if (args.isSet(QStringLiteral("data"))) {
    const QString dir = QDir(args.value(QStringLiteral("data"))).absolutePath();
    if (!server.openData(dir, error)) {
      std::fprintf(stderr, "pelk-test-server: папка данных %s: %s\n", dir.toLocal8Bit().constData(),
                   error.toLocal8Bit().constData());
      return 1;
    }
  }
  if (args.isSet(QStringLiteral("releases"))) {
    server.area<pelk::testserver::ReleasesArea>().folder = QDir(args.value(QStringLiteral("releases"))).absolutePath();
  }
  if (!server.start(port)) {
    std::fprintf(stderr, "pelk-test-server: не удалось занять 127.0.0.1:%u\n", unsigned(port));
    return 1;
  }
  std::printf("%s\n", server.baseUrl().toString().toUtf8().constData());
  std::fflush(stdout);
  return app.exec();
}
