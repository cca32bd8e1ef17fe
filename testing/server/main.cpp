// Runs the messaging server until stopped: pelk-test-server [--data DIR] [--releases DIR] [port]
// The first line on standard output is the address it listens on.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <sys/stat.h>

#include "server_limits.h"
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
  if (args.isSet(QStringLiteral("data"))) {
    const QString dir = QDir(args.value(QStringLiteral("data"))).absolutePath();
    QString error;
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
