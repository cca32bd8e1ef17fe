// Data channel throughput and memory: file to file over two webrtcbin peer connections in
// one process on loopback, with replica settings (no compression) and with user-file settings
// (gzip offered). Usage: dc_bench [megabytes...]
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_util.h"
#include "p2p/gst_data_channel.h"
#include "p2p/p2p_files.h"
#include "p2p/transfer_protocol.h"
#include "run_task.h"

using namespace pelk;

namespace {

using bench::kMB;
using bench::makeFile;
using bench::measure;
using bench::Run;

struct Connected {
  std::shared_ptr<DcPeer> offerer, answerer;
  std::shared_ptr<DcChannel> receiving, sending;
};

// Candidates go across once both descriptions are set.
struct Trickle {
  std::shared_ptr<DcPeer> to;
  std::vector<DcCandidate> held;
  bool ready = false;
  void add(DcCandidate c) {
    if (!ready) {
      held.push_back(std::move(c));
      return;
    }
    testing::launch(to->addCandidate(std::move(c)));
  }
  void open() {
    ready = true;
    for (auto& c : std::exchange(held, {})) add(std::move(c));
  }
};

Connected connectPeers() {
  GstDcStack stack;
  Connected out;
  out.offerer = testing::runTask(stack.createPeer(Json::array()));
  out.answerer = testing::runTask(stack.createPeer(Json::array()));
  auto toAnswerer = std::make_shared<Trickle>(Trickle{out.answerer, {}, false});
  auto toOfferer = std::make_shared<Trickle>(Trickle{out.offerer, {}, false});
  out.offerer->onCandidate = [toAnswerer](DcCandidate c) { toAnswerer->add(std::move(c)); };
  out.answerer->onCandidate = [toOfferer](DcCandidate c) { toOfferer->add(std::move(c)); };
  std::shared_ptr<DcPort> theirs;
  out.answerer->onChannel = [&theirs](std::shared_ptr<DcPort> port) { theirs = std::move(port); };
  auto ours = out.offerer->createChannel(QStringLiteral("file"));
  const QString offer = testing::runTask(out.offerer->createOffer());
  testing::runTask(out.answerer->setRemoteDescription(QStringLiteral("offer"), offer));
  const QString answer = testing::runTask(out.answerer->createAnswer());
  testing::runTask(out.offerer->setRemoteDescription(QStringLiteral("answer"), answer));
  toAnswerer->open();
  toOfferer->open();
  if (!testing::waitUntil([&] { return ours->isOpen() && theirs && theirs->isOpen(); }, 30000)) {
    std::fprintf(stderr, "the data channel did not open\n");
    std::exit(1);
  }
  out.receiving = std::make_shared<DcChannel>(ours, [] {});
  out.sending = std::make_shared<DcChannel>(theirs, [] {});
  return out;
}

void dcCopy(const QString& from, const QString& folder, qint64 size, bool compress) {
  auto link = connectPeers();
  auto source = testing::runTask(openShare(from, size));
  auto sink = testing::runTask(receiveSink(folder, QStringLiteral("copy.bin"), {}, std::nullopt));
  FileSender sender(link.sending, source, TransferProtocol::dataChannel, {}, compress);
  FileReceiver receiver(link.receiving, sink, size, TransferProtocol::dataChannel, compress);
  auto sent = testing::launch(sender.run());
  testing::runTask(receiver.run(), 3600000);
  testing::waitUntil([&] { return sent->done; }, 60000);
  if (sent->error) std::fprintf(stderr, "sender: %s\n", qPrintable(sent->errorText()));
  QFile::remove(*sink->savedPath());
  link.receiving->close();
  link.sending->close();
  link.offerer->close();
  link.answerer->close();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QList<qint64> sizes = bench::sizesFrom(argc, argv, {50 * kMB, 200 * kMB});
  QTemporaryDir dir;
  for (const qint64 size : sizes) {
    const QString file = dir.filePath(QStringLiteral("random.bin"));
    makeFile(file, size);
    const Run replica = measure(size, [&] { dcCopy(file, dir.path(), size, false); });
    const Run user = measure(size, [&] { dcCopy(file, dir.path(), size, true); });
    std::printf("%lld MB of random bytes over the data channel\n", static_cast<long long>(size / kMB));
    std::printf("  replica settings:   %8.1f MB/s  peak RSS growth %6lld KiB\n", replica.mbPerSecond,
                static_cast<long long>(replica.peakGrowthKb));
    std::printf("  user-file settings: %8.1f MB/s  peak RSS growth %6lld KiB\n", user.mbPerSecond,
                static_cast<long long>(user.peakGrowthKb));
    std::printf("  target: at least 20 MB/s; peak RSS growth flat across sizes\n");
    std::fflush(stdout);
    QFile::remove(file);
  }
  return 0;
}
