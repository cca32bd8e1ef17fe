// LAN link throughput and memory: file to file over LanServer / lanConnect on loopback with
// replica settings (no compression) and with user-file settings (gzip offered), against a
// plain TLS copy and gzip alone of the same file. Each figure is the best of three runs; the
// MB per CPU second beside it is what a loaded machine leaves alone. Usage: pelk_lan_bench [megabytes...]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <ctime>

#include "bench_util.h"
#include "p2p/lan_link.h"
#include "p2p/lan_tls.h"
#include "p2p/p2p_files.h"
#include "p2p/transfer_protocol.h"
#include "run_task.h"

using namespace pelk;

namespace {

using bench::kMB;

using bench::measure;
using bench::measureWith;
using bench::Run;
using bench::sleepUntil;

constexpr int kRepeats = 3;
constexpr qint64 kPiece = 262144;

void lanCopy(const QString& from, const QString& folder, qint64 size, bool compress) {
  auto server = testing::runTask(LanServer::start([] { return QStringList{QStringLiteral("127.0.0.1")}; }));
  auto client = testing::runTask(lanConnect(server->offer()));
  auto accepted = testing::runTask(server->accepted());
  auto source = testing::runTask(openShare(from, size));
  auto sink = testing::runTask(receiveSink(folder, QStringLiteral("copy.bin"), {}, std::nullopt));
  FileSender sender(accepted, source, TransferProtocol::lan, {}, compress);
  FileReceiver receiver(client, sink, size, TransferProtocol::lan, false);
  auto sent = testing::launch(sender.run());
  auto received = testing::launch(receiver.run());
  sleepUntil([&] { return received->done && sent->done; });
  if (received->error) std::fprintf(stderr, "receiver: %s\n", qPrintable(received->errorText()));
  if (sent->error) std::fprintf(stderr, "sender: %s\n", qPrintable(sent->errorText()));
  client->close();
  accepted->close();
}

// The same bytes over one TLS connection, no framing, no sync: read and written in pieces of
// 256 KiB with at most half a megabyte unwritten and a 256 KiB read buffer, as the LAN channel
// does. (1 MiB pieces and buffers had the heap hand their pages back and fault them in
// afresh: some 130,000 minor faults for three 1 GB copies, and a plain copy that lost speed
// under load for reasons of its own.)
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
  client.setReadBufferSize(kPiece);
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
    while (!in.atEnd() && peer->bytesToWrite() + peer->encryptedBytesToWrite() < 2 * kPiece) {
      peer->write(in.read(kPiece));
    }
  };
  QObject::connect(peer, &QSslSocket::encryptedBytesWritten, feed);
  feed();
  sleepUntil([&] { return received >= size; });
  out.close();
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
  const QList<qint64> sizes = bench::sizesFrom(argc, argv, {256 * kMB, 1000 * kMB});
  QTemporaryDir dir;
  for (const qint64 size : sizes) {
    const QString file = dir.filePath(QStringLiteral("random.bin"));
    bench::makeFile(file, size);
    // Copies are deleted before the next run, outside its time: deleting a file whose blocks
    // reached the disk discards them (about 0.4 s per GB here), one still in the page cache
    // costs nothing, which favoured the copies that do not sync.
    const auto fresh = [&] {
      QFile::remove(dir.filePath(QStringLiteral("copy.bin")));
      QFile::remove(dir.filePath(QStringLiteral("plain.bin")));
      return 0;
    };
    const auto timed = [&](auto body) { return measureWith(size, fresh, [&](int) { body(); }, kRepeats); };
    // PELK_LAN_BENCH_ONLY=replica or =plain runs that row alone (for profiling).
    const QByteArray only = qgetenv("PELK_LAN_BENCH_ONLY");
    if (only == "replica" || only == "plain") {
      const Run r = only == "replica" ? timed([&] { lanCopy(file, dir.path(), size, false); })
                                      : timed([&] { plainCopy(file, dir.filePath(QStringLiteral("plain.bin")), size); });
      std::printf("%s %lld MB: %.1f MB/s (%.1f)\n", only.constData(), static_cast<long long>(size / kMB), r.mbPerSecond,
                  r.mbPerCpuSecond);
      fresh();
      QFile::remove(file);
      continue;
    }
    const Run replica = timed([&] { lanCopy(file, dir.path(), size, false); });
    const Run user = timed([&] { lanCopy(file, dir.path(), size, true); });
    const Run plain = timed([&] { plainCopy(file, dir.filePath(QStringLiteral("plain.bin")), size); });
    const Run gzip = measure(size, [&] { gzipAlone(file); }, kRepeats);
    const double slower = std::min(plain.mbPerSecond, gzip.mbPerSecond);
    const double slowerCpu = std::min(plain.mbPerCpuSecond, gzip.mbPerCpuSecond);
    std::printf("%lld MB of random bytes (best of %d runs; MB per CPU second in brackets)\n",
                static_cast<long long>(size / kMB), kRepeats);
    const auto row = [](const char* name, const Run& r, bool rss) {
      std::printf("  %-24s %8.1f MB/s  (%7.1f)", name, r.mbPerSecond, r.mbPerCpuSecond);
      if (rss) std::printf("  peak RSS growth %6lld KiB", static_cast<long long>(r.peakGrowthKb));
      std::printf("\n");
    };
    row("LAN, replica settings:", replica, true);
    row("LAN, user-file settings:", user, true);
    row("plain TLS copy:", plain, true);
    row("gzip level 1 alone:", gzip, false);
    std::printf("  replica / plain = %.2f (CPU %.2f) (target >= 0.80)\n", replica.mbPerSecond / plain.mbPerSecond,
                replica.mbPerCpuSecond / plain.mbPerCpuSecond);
    std::printf("  user-file / slower of plain and gzip = %.2f (CPU %.2f) (target >= 0.80)\n",
                user.mbPerSecond / slower, user.mbPerCpuSecond / slowerCpu);
    std::printf("  peak RSS growth target: under 65536 KiB, flat from 256 MB to 1 GB\n");
    std::fflush(stdout);
    fresh();
    QFile::remove(file);
  }
  return 0;
}
