// Data channel throughput and memory: file to file over two webrtcbin peer connections in
// one process on loopback, with replica settings (no compression) and with user-file settings
// (gzip offered). Each link is made before its run and is not timed. Usage: dc_bench [megabytes...]
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_util.h"
#include "p2p/tests/dc_pair.h"
#include "p2p/p2p_files.h"
#include "p2p/transfer_protocol.h"
#include "run_task.h"

using namespace pelk;

namespace {

using bench::kMB;
using bench::makeFile;
using bench::measureWith;
using bench::Run;

struct Connected {
  testing::DcPair pair;
  std::shared_ptr<DcChannel> receiving, sending;
};

Connected connectPeers() {
  Connected out;
  try {
    out.pair = testing::connectDcPair();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
  out.receiving = std::make_shared<DcChannel>(out.pair.offered, [] {});
  out.sending = std::make_shared<DcChannel>(out.pair.answered, [] {});
  return out;
}

// Moves the file over a link made beforehand; its peer connections close after.
void dcCopy(Connected& link, const QString& from, const QString& folder, qint64 size, bool compress) {
  auto source = testing::runTask(openShare(from, size));
  auto sink = testing::runTask(receiveSink(folder, QStringLiteral("copy.bin"), {}, std::nullopt));
  FileSender sender(link.sending, source, TransferProtocol::dataChannel, {}, compress);
  FileReceiver receiver(link.receiving, sink, size, TransferProtocol::dataChannel, compress);
  auto sent = testing::launch(sender.run());
  auto received = testing::launch(receiver.run());
  bench::sleepUntil([&] { return received->done && sent->done; });
  if (received->error) std::fprintf(stderr, "receiver: %s\n", qPrintable(received->errorText()));
  if (sent->error) std::fprintf(stderr, "sender: %s\n", qPrintable(sent->errorText()));
  link.receiving->close();
  link.sending->close();
  link.pair.close();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QList<qint64> sizes = bench::sizesFrom(argc, argv, {50 * kMB, 200 * kMB});
  QTemporaryDir dir;
  for (const qint64 size : sizes) {
    const QString file = dir.filePath(QStringLiteral("random.bin"));
    makeFile(file, size);
    // Each run gets a new link; making it (ICE, DTLS, SCTP) and deleting the last copy (whose
    // synced blocks the disk discards) are not timed.
    const QString copy = dir.filePath(QStringLiteral("copy.bin"));
    const auto prepare = [&] {
      QFile::remove(copy);
      return connectPeers();
    };
    const Run replica = measureWith(size, prepare, [&](Connected& l) { dcCopy(l, file, dir.path(), size, false); });
    const Run user = measureWith(size, prepare, [&](Connected& l) { dcCopy(l, file, dir.path(), size, true); });
    std::printf("%lld MB of random bytes over the data channel (best and median of 3 runs; MB per CPU second in brackets)\n",
                static_cast<long long>(size / kMB));
    const auto row = [](const char* name, const Run& r) {
      std::printf("  %-20s %6.1f / %6.1f MB/s  (%6.1f)  peak RSS growth %6lld KiB\n", name, r.mbPerSecond,
                  r.medianMbPerSecond, r.mbPerCpuSecond, static_cast<long long>(r.peakGrowthKb));
    };
    row("replica settings:", replica);
    row("user-file settings:", user);
    std::printf("  target: at least 20 MB/s; peak RSS growth flat across sizes\n");
    std::fflush(stdout);
    QFile::remove(copy);
    QFile::remove(file);
  }
  return 0;
}
