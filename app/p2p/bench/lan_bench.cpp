// LAN link throughput and memory: file to file over LanServer / lanConnect on loopback with
// replica settings (no compression) and with user-file settings (gzip offered), against a
// plain TLS copy and gzip alone of the same file. Usage: pelk_lan_bench [megabytes...]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <cstdio>

#include "p2p/lan_link.h"
#include "p2p/lan_tls.h"
#include "p2p/p2p_files.h"
#include "p2p/transfer_protocol.h"
#include "run_task.h"

using namespace pelk;

namespace {

constexpr qint64 kMB = 1000000;

qint64 statusKb(const char* key) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(qsizetype(strlen(key))).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Resets the peak so each run reports its own growth.
void resetPeak() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}

struct Run {
  double mbPerSecond = 0;
  qint64 peakGrowthKb = 0;
};

template <typename F>
Run measure(qint64 bytes, F body) {
  resetPeak();
  const qint64 before = statusKb("VmRSS:");
  QElapsedTimer timer;
  timer.start();
  body();
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  return {double(bytes) / kMB / seconds, statusKb("VmHWM:") - before};
}

void makeFile(const QString& path, qint64 size) {
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  QRandomGenerator gen(1);
  for (qint64 left = size; left > 0; left -= chunk.size()) {
    gen.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
    f.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
  }
}

void lanCopy(const QString& from, const QString& folder, qint64 size, bool compress) {
  auto server = testing::runTask(LanServer::start([] { return QStringList{QStringLiteral("127.0.0.1")}; }));
  auto client = testing::runTask(lanConnect(server->offer()));
  auto accepted = testing::runTask(server->accepted());
  auto source = testing::runTask(openShare(from, size));
  auto sink = testing::runTask(receiveSink(folder, QStringLiteral("copy.bin"), {}, std::nullopt));
  FileSender sender(accepted, source, TransferProtocol::lan, {}, compress);
  FileReceiver receiver(client, sink, size, TransferProtocol::lan, false);
  auto sent = testing::launch(sender.run());
  testing::runTask(receiver.run(), 3600000);
  testing::waitUntil([&] { return sent->done; }, 60000);
  if (sent->error) std::fprintf(stderr, "sender: %s\n", qPrintable(sent->errorText()));
  QFile::remove(*sink->savedPath());
  client->close();
  accepted->close();
}

// The same bytes over one TLS connection, read and written in 1 MiB pieces, no framing.
void plainCopy(const QString& from, const QString& to, qint64 size) {
  const LanIdentity id = LanIdentity::generate();
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(id.certificatePem));
  config.setPrivateKey(QSslKey(id.keyPem, QSsl::Ec));
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  QSslServer server;
  server.setSslConfiguration(config);
  server.listen(QHostAddress::LocalHost, 0);
  QSslSocket client;
  client.setPeerVerifyMode(QSslSocket::VerifyNone);
  client.setReadBufferSize(1 << 20);
  client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
  QSslSocket* peer = nullptr;
  testing::waitUntil([&] {
    if (!peer && server.hasPendingConnections()) peer = qobject_cast<QSslSocket*>(server.nextPendingConnection());
    return peer && client.isEncrypted();
  });
  QFile in(from), out(to);
  in.open(QIODevice::ReadOnly);
  out.open(QIODevice::WriteOnly);
  qint64 received = 0;
  QObject::connect(&client, &QSslSocket::readyRead, [&] {
    const QByteArray bytes = client.readAll();
    out.write(bytes);
    received += bytes.size();
  });
  const auto feed = [&] {
    while (!in.atEnd() && peer->bytesToWrite() + peer->encryptedBytesToWrite() < (2 << 20)) {
      peer->write(in.read(1 << 20));
    }
  };
  QObject::connect(peer, &QSslSocket::encryptedBytesWritten, feed);
  feed();
  testing::waitUntil([&] { return received >= size; }, 3600000);
  out.close();
  QFile::remove(to);
}

void gzipAlone(const QString& from) {
  QFile in(from);
  in.open(QIODevice::ReadOnly);
  qint64 kept = 0;
  while (!in.atEnd()) {
    if (compressPiece(in.read(262144))) ++kept;
  }
  if (kept) std::printf("  (gzip kept %lld pieces)\n", static_cast<long long>(kept));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QList<qint64> sizes;
  for (int i = 1; i < argc; ++i) sizes << QByteArray(argv[i]).toLongLong() * kMB;
  if (sizes.isEmpty()) sizes = {256 * kMB, 1000 * kMB};
  QTemporaryDir dir;
  for (const qint64 size : sizes) {
    const QString file = dir.filePath(QStringLiteral("random.bin"));
    makeFile(file, size);
    const Run replica = measure(size, [&] { lanCopy(file, dir.path(), size, false); });
    const Run user = measure(size, [&] { lanCopy(file, dir.path(), size, true); });
    const Run plain = measure(size, [&] { plainCopy(file, dir.filePath(QStringLiteral("plain.bin")), size); });
    const Run gzip = measure(size, [&] { gzipAlone(file); });
    const double slower = std::min(plain.mbPerSecond, gzip.mbPerSecond);
    std::printf("%lld MB of random bytes\n", static_cast<long long>(size / kMB));
    std::printf("  LAN, replica settings:   %8.1f MB/s  peak RSS growth %6lld KiB\n", replica.mbPerSecond,
                static_cast<long long>(replica.peakGrowthKb));
    std::printf("  LAN, user-file settings: %8.1f MB/s  peak RSS growth %6lld KiB\n", user.mbPerSecond,
                static_cast<long long>(user.peakGrowthKb));
    std::printf("  plain TLS copy:          %8.1f MB/s  peak RSS growth %6lld KiB\n", plain.mbPerSecond,
                static_cast<long long>(plain.peakGrowthKb));
    std::printf("  gzip level 1 alone:      %8.1f MB/s\n", gzip.mbPerSecond);
    std::printf("  replica / plain = %.2f (target >= 0.80)\n", replica.mbPerSecond / plain.mbPerSecond);
    std::printf("  user-file / slower of plain and gzip = %.2f (target >= 0.80)\n", user.mbPerSecond / slower);
    std::printf("  peak RSS growth target: under 65536 KiB, flat from 256 MB to 1 GB\n");
    std::fflush(stdout);
    QFile::remove(file);
  }
  return 0;
}
