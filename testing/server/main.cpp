// Runs the in-memory test server until interrupted: pelk-test-server [port]
#include <QCoreApplication>
#include <cstdio>

#include "test_server.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  quint16 port = 0;
  if (argc > 1) {
    bool ok = false;
    const uint value = QString::fromLocal8Bit(argv[1]).toUInt(&ok);
    if (!ok || value > 65535) {
      std::fprintf(stderr, "usage: pelk-test-server [port]\n");
      return 2;
    }
    port = quint16(value);
  }
  pelk::testserver::TestServer server;
  if (!server.start(port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", unsigned(port));
    return 1;
  }
  std::printf("%s\n", server.baseUrl().toString().toUtf8().constData());
  std::fflush(stdout);
  return app.exec();
}
