// The transfer engine between two real clients on the test server: shares, downloads over
// the LAN link, breaks, pauses, restarts and refusals, the stored records, and the outgoing
// signal queue of a link.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include "bytes.h"
#include "chats_fixture.h"
#include "media/downloads.h"
#include "net/realtime.h"
#include "virtual_time.h"
#include "p2p/file_transfers.h"
#include "p2p/gst_data_channel.h"
#include "p2p/transfer_signals.h"
#include "platform/wake_lock.h"
#include "fake_data_channel.h"
#include "loop_watch.h"
#include "platform/gst_runtime.h"
#include "server_accounts.h"
#include "server_calls.h"
#include "server_transfers.h"

namespace pelk::test {
namespace {

using testing::runTask;
using testing::waitUntil;

using pelk::testing::kMiB;

// ---- The outgoing queue of one link ----

struct SendLog {
  std::vector<QString> sent;
  std::vector<std::shared_ptr<Completion>> gates;  // one per send, opened by the test
  QSet<QString> failing;
  TransferSignals::Send send() {
    return [this](Json signal) -> QCoro::Task<bool> {
      const QString name = qs(signal.value("n", std::string()));
      auto gate = Completion::make();
      gates.push_back(gate);
      auto waiting = gate->wait();
      co_await waiting;
      sent.push_back(name);
      co_return !failing.contains(name);
    };
  }
  void openAll() {
    for (size_t i = 0; i < gates.size(); ++i) {
      if (!gates[i]->done()) gates[i]->setValue();
    }
  }
};

Json sig(const char* name) { return Json{{"n", name}}; }

TEST(TransferSignalsQueue, CandidatesWaitForTheDescriptionAndFollowInOrder) {
  SendLog log;
  TransferSignals queue(log.send());
  for (const char* c : {"c1", "c2", "c3"}) runTask(queue.candidate(sig(c)));
  EXPECT_TRUE(log.gates.empty());  // held
  auto described = std::make_shared<std::optional<bool>>();
  auto run = [](TransferSignals& s, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
    auto d = s.description(sig("d"));
    *out = co_await d;
  };
  auto task = run(queue, described);
  // Each send completes only when the test opens it; the description reports after the third.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(waitUntil([&] { return int(log.gates.size()) > i; }));
    EXPECT_FALSE(described->has_value());
    log.openAll();
  }
  ASSERT_TRUE(waitUntil([&] { return described->has_value(); }));
  EXPECT_TRUE(**described);
  EXPECT_EQ(log.sent, (std::vector<QString>{"d", "c1", "c2", "c3"}));
}

TEST(TransferSignalsQueue, AFailedCandidateDoesNotStopTheNextAndCloseDropsTheRest) {
  SendLog log;
  log.failing = {QStringLiteral("c1")};
  TransferSignals queue(log.send());
  auto d = queue.description(sig("d"));
  ASSERT_TRUE(waitUntil([&] { return !log.gates.empty(); }));
  log.openAll();
  EXPECT_TRUE(runTask(std::move(d)));
  auto c1 = queue.candidate(sig("c1"));
  auto c2 = queue.candidate(sig("c2"));
  ASSERT_TRUE(waitUntil([&] {
    log.openAll();
    return log.sent.size() == 3;
  }));
  EXPECT_THROW(runTask(std::move(c1)), StateError);
  runTask(std::move(c2));
  queue.close();
  runTask(queue.candidate(sig("c3")));
  EXPECT_EQ(log.sent, (std::vector<QString>{"d", "c1", "c2"}));
  EXPECT_EQ(log.gates.size(), 3u);
}

TEST(TransferSignalsQueue, AFailedDescriptionKeepsTheCandidatesHeld) {
  SendLog log;
  log.failing = {QStringLiteral("d")};
  TransferSignals queue(log.send());
  runTask(queue.candidate(sig("c1")));
  auto d = queue.description(sig("d"));
  ASSERT_TRUE(waitUntil([&] { return !log.gates.empty(); }));
  log.openAll();
  EXPECT_FALSE(runTask(std::move(d)));
  log.failing.clear();
  auto again = queue.description(sig("d2"));
  ASSERT_TRUE(waitUntil([&] {
    log.openAll();
    return log.sent.size() == 3;
  }));
  EXPECT_TRUE(runTask(std::move(again)));
  EXPECT_EQ(log.sent, (std::vector<QString>{"d", "d2", "c1"}));
}

// ---- The engine between two clients ----

// Reads a transfer through the real channel and can cut it after some bytes, once.
class CuttingChannel final : public TransferChannel {
 public:
  // flipAt: the payload byte at that count arrives with its lowest bit flipped. hold: past
  // cutAfter the real channel is read on and stays open, but nothing more is handed on, so
  // the sender can send every byte while the receiver is still behind.
  CuttingChannel(std::shared_ptr<TransferChannel> inner, qint64 cutAfter, std::vector<QString>* texts,
                 qint64 flipAt = -1, bool hold = false)
      : _inner(std::move(inner)), _cutAfter(cutAfter), _texts(texts), _flipAt(flipAt) {
    MessageStream* out = &_out;
    MessageStream* in = &_inner->messages();
    _out.onFlow = [in](bool flowing) { flowing ? in->resume() : in->pause(); };
    _out.onCancel = [in] { in->cancel(); };
    auto inner2 = _inner;
    in->listen(
        [this, out, inner2, hold](ChannelMessage m) {
          if (_cut) return;
          if (hold && _cutAfter >= 0 && _bytes >= _cutAfter) {
            _cut = true;
            return;
          }
          if (_flipAt >= _bytes && _flipAt < _bytes + m.bytes.size()) m.bytes[qsizetype(_flipAt - _bytes)] ^= 1;
          _bytes += m.bytes.size();
          out->add(std::move(m));
          if (!hold && _cutAfter >= 0 && _bytes >= _cutAfter) {
            _cut = true;
            inner2->close();
            out->close();
          }
        },
        [out] { out->close(); });
  }
  MessageStream& messages() override { return _out; }
  QCoro::Task<void> sendText(QString text) override {
    if (_texts) _texts->push_back(text);
    return _inner->sendText(std::move(text));
  }
  QCoro::Task<void> sendBytes(QByteArray bytes) override { return _inner->sendBytes(std::move(bytes)); }
  void close() override { _inner->close(); }

 private:
  std::shared_ptr<TransferChannel> _inner;
  qint64 _cutAfter;
  std::vector<QString>* _texts;
  qint64 _flipAt;
  MessageStream _out;
  qint64 _bytes = 0;
  bool _cut = false;
};

// Sends through the real channel but never reads from it.
class StalledChannel final : public TransferChannel {
 public:
  explicit StalledChannel(std::shared_ptr<TransferChannel> inner) : _inner(std::move(inner)) {}
  MessageStream& messages() override { return _out; }
  QCoro::Task<void> sendText(QString text) override { return _inner->sendText(std::move(text)); }
  QCoro::Task<void> sendBytes(QByteArray bytes) override { return _inner->sendBytes(std::move(bytes)); }
  void close() override {
    _out.close();
    _inner->close();
  }

 private:
  std::shared_ptr<TransferChannel> _inner;
  MessageStream _out;
};

// Hands the real channel's messages on and, once, runs act between two of them at a point of
// the file's end; what comes meanwhile waits until act has run.
class EndingChannel final : public TransferChannel {
 public:
  enum class At { beforeLastBytes, afterLastBytes, afterLastHash, afterEnd, afterFinal };
  EndingChannel(std::shared_ptr<TransferChannel> inner, qint64 size, At at, std::function<void()> act)
      : _inner(std::move(inner)), _state(std::make_shared<State>()) {
    _state->act = std::move(act);
    _state->at = at;
    MessageStream* out = &_out;
    MessageStream* in = &_inner->messages();
    _out.onFlow = [in](bool flowing) { flowing ? in->resume() : in->pause(); };
    _out.onCancel = [in] { in->cancel(); };
    auto state = _state;
    in->listen(
        [state, out, size, at](ChannelMessage m) {
          if (state->holding) {
            state->held.push_back(std::move(m));
            return;
          }
          const bool last = !m.isText && state->bytes + m.bytes.size() == size;
          state->bytes += m.bytes.size();
          const Json j = m.isText ? Json::parse(m.text.toStdString(), nullptr, false) : Json();
          const std::string kind = j.is_object() ? j.value("t", std::string()) : std::string();
          const bool here = (at == At::beforeLastBytes && last) || (at == At::afterLastBytes && last) ||
                            (at == At::afterLastHash && kind == "h" && state->bytes == size) ||
                            (at == At::afterEnd && kind == "end");
          if (!here || state->fired) {
            out->add(std::move(m));
            return;
          }
          state->fired = true;
          state->holding = true;
          if (at == At::beforeLastBytes) {
            state->held.push_back(std::move(m));
          } else {
            out->add(std::move(m));
          }
          // The act comes as an event of its own, as a click does.
          QTimer::singleShot(0, [state, out] {
            state->act();
            state->holding = false;
            for (auto& h : std::exchange(state->held, {})) out->add(std::move(h));
            if (state->ended) out->close();
          });
        },
        [state, out] {
          state->ended = true;
          if (!state->holding) out->close();
        });
  }
  MessageStream& messages() override { return _out; }
  QCoro::Task<void> sendText(QString text) override {
    // The receiver confirms once the file is final: the act then comes while the download ends.
    if (_state->at == At::afterFinal && !_state->fired && text.contains(QLatin1String("\"ok\""))) {
      _state->fired = true;
      QTimer::singleShot(0, [state = _state] { state->act(); });
    }
    return _inner->sendText(std::move(text));
  }
  QCoro::Task<void> sendBytes(QByteArray bytes) override { return _inner->sendBytes(std::move(bytes)); }
  void close() override { _inner->close(); }

 private:
  struct State {
    std::function<void()> act;
    At at = At::beforeLastBytes;
    std::vector<ChannelMessage> held;
    qint64 bytes = 0;
    bool fired = false;
    bool holding = false;
    bool ended = false;
  };
  std::shared_ptr<TransferChannel> _inner;
  std::shared_ptr<State> _state;
  MessageStream _out;
};

QByteArray sha(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

QByteArray fileSha(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result();
}

QByteArray randomBytes(qint64 n) {
  QByteArray out(n, Qt::Uninitialized);
  QRandomGenerator gen(42);
  gen.fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
  return out;
}

// The offsets of the receiver's "get" requests.
std::vector<qint64> requestedOffsets(const std::vector<QString>& texts) {
  std::vector<qint64> out;
  for (const QString& t : texts) {
    const Json j = Json::parse(t.toStdString(), nullptr, false);
    if (j.is_object() && j.value("t", std::string()) == "get") out.push_back(j.value("o", qint64(-1)));
  }
  return out;
}

class Transfers : public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    ASSERT_TRUE(files.isValid());
    a->withMedia();
    b->withMedia();
    runTask(a->prefs->setDownloadFolder(files.filePath(QStringLiteral("a"))));
    runTask(b->prefs->setDownloadFolder(files.filePath(QStringLiteral("b"))));
    QDir().mkpath(files.filePath(QStringLiteral("a")));
    QDir().mkpath(files.filePath(QStringLiteral("b")));
    ta = engine(*a);
    tb = engine(*b);
    openBoth();
  }
  void TearDown() override {
    ta.reset();
    tb.reset();
    TwoClients::TearDown();
  }
  std::unique_ptr<FileTransfers> engine(ChatClient& c) {
    auto t = std::make_unique<FileTransfers>();
    t->lanAddresses = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    t->lanDialable = [](const QHostAddress&) { return true; };
    auto lock = std::make_unique<FakeWakeLock>();
    t->setWakeLock(std::move(lock));
    t->attach(c.client.get(), c.chats, c.media.get());
    return t;
  }
  // A file of n random bytes shared by A in the chat; B's copy of the offer message.
  ChatMessagePtr shareFromA(qint64 n, const QString& name = QStringLiteral("data.bin")) {
    content = randomBytes(n);
    path = files.filePath(QStringLiteral("a/") + name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    runTask(ta->sharePicked(chat, PickedShare{path, name, n, QStringLiteral("application/octet-stream")}));
    return offerAtB(name);
  }
  // B's copy of the last offer of that name.
  ChatMessagePtr offerAtB(const QString& name) {
    ChatMessagePtr out;
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& m : b->chats->thread(chat).messages) {
        if (m->content && m->content->p2p() && m->content->p2p()->name == name) out = m;
      }
      return bool(out);
    }, 20000));
    return out;
  }
  static QString keyOf(const ChatMessagePtr& m) {
    return FileTransfers::downloadKey(m->chatId, m->senderId, *m->content->p2p());
  }
  DownloadState& stateAtB(const ChatMessagePtr& m) { return tb->stateOf(m->chatId, m->senderId, *m->content->p2p()); }
  bool finished(const ChatMessagePtr& m) {
    auto& s = stateAtB(m);
    return s.status == DownloadStatus::done || s.status == DownloadStatus::failed;
  }
  QString partialRecords(ChatClient& c) {
    return c.prefs->downloadRecords(QStringLiteral("partial-") + *tb->scope()).value_or(QString());
  }
  // A signs out and in (a new device) and shares the file of its earlier offer again; again:
  // B's copy of the new offer.
  void shareAgainFromANewDevice(const P2pFileInfo& earlier, ChatMessagePtr& again) {
    runTask(a->client->logout(true));
    ASSERT_FALSE(runTask(a->client->login(url(), QStringLiteral("alice"), kPassword)).has_value());
    a->waitReady();
    ASSERT_NE(a->client->e2e().engine()->deviceId(), earlier.dev);
    runTask(a->chats->openThread(chat));
    ChatMessagePtr atA;
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& m : a->chats->thread(chat).messages) {
        if (m->content && m->content->p2p() && m->content->p2p()->id == earlier.id) atA = m;
      }
      return atA && ta->earlierShare(chat, a->id(), earlier) == FileTransfers::Earlier::here;
    }, 30000));
    runTask(ta->shareAgain(atA));
    ASSERT_TRUE(waitUntil([&] {
      again = offerAtB(QStringLiteral("data.bin"));
      return again && again->content->p2p()->id != earlier.id;
    }, 30000));
  }

  QTemporaryDir files;
  std::unique_ptr<FileTransfers> ta, tb;
  QByteArray content;
  QString path;
};

TEST_F(Transfers, AShareReachesTheOtherSideOverTheLanLink) {
  auto offer = shareFromA(3 * kMiB + 123);
  ASSERT_TRUE(offer);
  const auto info = *offer->content->p2p();
  EXPECT_EQ(info.name, QStringLiteral("data.bin"));
  EXPECT_EQ(info.size, 3 * kMiB + 123);
  EXPECT_TRUE(ta->sharing(info.id));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::idle);

  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 60000));
  auto& s = stateAtB(offer);
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_TRUE(s.lan);
  ASSERT_TRUE(s.savedPath);
  EXPECT_EQ(fileSha(*s.savedPath), sha(content));
  EXPECT_EQ(QFileInfo(*s.savedPath).fileName(), QStringLiteral("data.bin"));
  EXPECT_FALSE(partialRecords(*b).contains(info.id));
  // The uploads ended and the wake locks were let go.
  ASSERT_TRUE(waitUntil([&] { return ta->uploads(info.id).empty() && !ta->wakeLock()->held(); }));
  EXPECT_GE(static_cast<FakeWakeLock*>(ta->wakeLock())->changes, 2);
  EXPECT_FALSE(tb->wakeLock()->held());
  // A second start finds the saved copy.
  runTask(tb->startDownload(offer, false));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::done);
}

// ---- Over the data channel ----

class DcTransfers : public Transfers {
 protected:
  void SetUp() override {
    Transfers::SetUp();
    if (HasFatalFailure()) return;
    ta->dataChannels = std::make_shared<GstDcStack>();
    tb->dataChannels = std::make_shared<GstDcStack>();
  }
};

TEST_F(DcTransfers, WithoutALanEndpointTheFileMovesOverTheDataChannel) {
  ta->lanAddresses = [] { return QStringList{}; };
  auto offer = shareFromA(5 * kMiB + 77);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 60000));
  auto& s = stateAtB(offer);
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_FALSE(s.lan);
  EXPECT_EQ(fileSha(*s.savedPath), sha(content));
  ASSERT_TRUE(waitUntil([&] { return ta->uploads(offer->content->p2p()->id).empty() && ta->linkCount() == 0; }, 60000));
  EXPECT_EQ(tb->linkCount(), 0);
}

// A bad byte in the fourth block costs that block only: the retry asks from 48 MiB.
TEST_F(DcTransfers, ABadBlockIsFetchedAgainFromTheLastVerifiedBlock) {
  ta->lanAddresses = [] { return QStringList{}; };
  auto offer = shareFromA(64 * kMiB + 4321);
  std::vector<QString> texts;
  int runs = 0;
  tb->receiveFilter = [&](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    return std::make_shared<CuttingChannel>(inner, -1, &texts, runs++ == 0 ? 50 * kMiB + 3 : -1);
  };
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 120000));
  auto& s = stateAtB(offer);
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_FALSE(s.lan);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(requestedOffsets(texts), (std::vector<qint64>{0, 48 * kMiB}));
  EXPECT_EQ(fileSha(*s.savedPath), sha(content));
  EXPECT_FALSE(partialRecords(*b).contains(offer->content->p2p()->id));
}

// The receiver pauses and resumes many times at random points, several near the end, then
// cancels, then vanishes (its program gone without a word) and comes back, and at last the
// sender quits mid-send. The sender's interface thread keeps answering throughout, however
// its streaming threads wait inside the SCTP encoder, and each run ends in an identical file.
TEST_F(DcTransfers, PausesCancelsAndVanishingPeersNeverHoldTheSendersInterfaceThread) {
  ta->lanAddresses = [] { return QStringList{}; };
  const quint32 seed = QRandomGenerator::global()->generate();
  SCOPED_TRACE(seed);
  QRandomGenerator gen(seed);
  const qint64 size = 24 * kMiB + 333;
  // The test's own work on the interface thread (writing and hashing files, making an
  // engine) is left out of the lateness.
  testing::LoopWatch watch;
  qint64 worst = 0;
  auto note = [&] { worst = std::max(worst, watch.take()); };
  auto offer = shareFromA(size);
  watch.take();
  const QString key = keyOf(offer);
  const QString shareId = offer->content->p2p()->id;
  // Waits until this much came, or the download ended first.
  auto reach = [&](qint64 at) {
    return waitUntil([&] { return stateAtB(offer).received >= at || finished(offer); }, 120000);
  };

  std::vector<double> points;
  for (int i = 0; i < 6; ++i) points.push_back(0.05 + 0.85 * gen.generateDouble());
  for (int i = 0; i < 4; ++i) points.push_back(0.93 + 0.06 * gen.generateDouble());
  std::shuffle(points.begin(), points.end(), gen);
  int paused = 0;
  for (double point : points) {
    SCOPED_TRACE(point);
    runTask(tb->startDownload(offer, false));
    ASSERT_TRUE(reach(qint64(point * double(size))));
    if (finished(offer)) break;
    runTask(tb->pause(key));
    if (finished(offer)) break;  // every byte had come and was checked: done
    ASSERT_EQ(stateAtB(offer).status, DownloadStatus::paused);
    ++paused;
    testing::spin(int(gen.bounded(400)));
  }
  EXPECT_GE(paused, 6);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 120000));
  ASSERT_EQ(stateAtB(offer).status, DownloadStatus::done) << stateAtB(offer).message.value_or(QString()).toStdString();
  note();
  EXPECT_EQ(fileSha(*stateAtB(offer).savedPath), sha(content));
  ASSERT_TRUE(waitUntil([&] { return ta->uploads(shareId).empty() && ta->linkCount() == 0; }, 60000));

  // A second file: cancelled mid-send, then fetched while the receiver's program vanishes.
  note();
  auto second = shareFromA(size, QStringLiteral("second.bin"));
  watch.take();
  const QString secondKey = keyOf(second);
  const QString secondId = second->content->p2p()->id;
  runTask(tb->startDownload(second, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(second).received > size / 3; }, 120000));
  runTask(tb->cancel(secondKey));
  EXPECT_EQ(stateAtB(second).status, DownloadStatus::idle);
  runTask(tb->startDownload(second, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(second).received > size / 2; }, 120000));
  // Gone without a word: the sender's association fills up, and the receiver's next offer
  // ends the sender's earlier link.
  note();
  tb.reset();
  watch.take();
  testing::spin(1000);
  note();
  tb = engine(*b);
  tb->dataChannels = std::make_shared<GstDcStack>();
  watch.take();
  auto& back = stateAtB(second);
  EXPECT_EQ(back.status, DownloadStatus::paused);
  runTask(tb->startDownload(second, false));
  ASSERT_TRUE(waitUntil([&] { return finished(second); }, 120000));
  auto& got = stateAtB(second);
  ASSERT_EQ(got.status, DownloadStatus::done) << got.message.value_or(QString()).toStdString();
  note();
  EXPECT_EQ(fileSha(*got.savedPath), sha(content));
  watch.take();
  ASSERT_TRUE(waitUntil([&] { return ta->uploads(secondId).empty() && ta->linkCount() == 0; }, 60000));

  // The sender quits while it sends: the receiver stops receiving.
  note();
  auto third = shareFromA(size, QStringLiteral("third.bin"));
  watch.take();
  runTask(tb->startDownload(third, false));
  auto& last = stateAtB(third);
  ASSERT_TRUE(waitUntil([&] { return last.received > size / 4 || last.status == DownloadStatus::done; }, 120000));
  const bool whole = last.status == DownloadStatus::done;
  ta.reset();
  if (!whole) {
    ASSERT_TRUE(waitUntil([&] { return last.status != DownloadStatus::receiving; }, 90000));
  }

  testing::spin(500);
  note();
  EXPECT_LT(worst, 1000);
  EXPECT_TRUE(gst::waitForStops(20000));
}

// Candidates that come before the answer wait for it, then go in as they came; later ones at once.
TEST_F(Transfers, EarlyCandidatesAreHeldInOrderUntilTheAnswer) {
  auto stack = std::make_shared<testing::FakeDcStack>();
  stack->connects = false;
  stack->candidatesPerPeer = 0;
  stack->answerGate = Completion::make();
  ta->dataChannels = tb->dataChannels = stack;
  ta->lanAddresses = [] { return QStringList{}; };
  QObject owner;
  QString x;
  QObject::connect(a->client.get(), &PelkClient::signalReceived, &owner, [&](const PeerSignal& s) {
    if (s.kind() == QLatin1String("fx-offer")) x = qs(s.payload.value("x", std::string()));
  });
  auto offer = shareFromA(1000);
  auto starting = testing::launch(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return !x.isEmpty() && stack->peers.size() == 2; }, 30000));
  std::shared_ptr<testing::FakePeer> atB;
  for (auto& p : stack->peers) {
    if (p->port) atB = p;
  }
  ASSERT_TRUE(atB);
  const qint64 device = b->client->e2e().engine()->deviceId();
  const auto candidate = [&](const QString& name) {
    const QString text = QStringLiteral("candidate:%1 1 udp 1 127.0.0.1 9 typ host").arg(name);
    runTask(a->client->sendSignal(chat, b->id(),
                                  Json{{"k", "fx-ice"}, {"x", ss(x)}, {"c", DcCandidate{text, std::nullopt, 0}.toJson()}},
                                  device));
    return text;
  };
  std::vector<QString> early;
  for (const char* name : {"c1", "c2", "c3"}) early.push_back(candidate(QString::fromLatin1(name)));
  testing::spin(300);
  EXPECT_TRUE(atB->added.empty());
  stack->answerGate->setValue();
  ASSERT_TRUE(waitUntil([&] { return atB->added.size() == 3; }, 30000));
  EXPECT_EQ(atB->added, early);
  early.push_back(candidate(QStringLiteral("c4")));
  ASSERT_TRUE(waitUntil([&] { return atB->added.size() == 4; }, 30000));
  EXPECT_EQ(atB->added, early);
  runTask(tb->pause(keyOf(offer)));
  ASSERT_TRUE(waitUntil([&] { return starting->done; }, 30000));
}

// Both sides' peer connections get the server's ICE list; a list that fails to come is empty.
TEST_F(Transfers, PeerConnectionsGetTheServersIceList) {
  const Json servers = Json::array({Json{{"urls", "stun:127.0.0.1:3478"}},
                                    Json{{"urls", Json::array({"turn:127.0.0.1:3478"})}, {"username", "u"}, {"credential", "p"}}});
  const struct {
    const char* what;
    bool failing;
    Json expected;
  } rows[] = {{"listed", false, servers}, {"server error", true, Json::array()}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto stack = std::make_shared<testing::FakeDcStack>();
    ta->dataChannels = tb->dataChannels = stack;
    testserver::calls(server).iceServers = servers;
    testserver::calls(server).failing = row.failing;
    auto offer = shareFromA(1000 + n, QStringLiteral("ice%1.bin").arg(n));
    ++n;
    runTask(tb->startDownload(offer, false));
    ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 30000));
    EXPECT_EQ(stateAtB(offer).status, DownloadStatus::done);
    ASSERT_EQ(stack->iceServers.size(), 2u);
    for (const Json& got : stack->iceServers) EXPECT_EQ(got, row.expected);
  }
}

TEST_F(Transfers, ABreakResumesByItselfFromTheLastVerifiedBlock) {
  auto offer = shareFromA(40 * kMiB + 5);
  std::vector<QString> texts;
  int runs = 0;
  tb->receiveFilter = [&](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    // The first run breaks past the first block; the others go through.
    return std::make_shared<CuttingChannel>(inner, runs++ == 0 ? 20 * kMiB : -1, &texts);
  };
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] {
    return stateAtB(offer).message == QStringLiteral("Связь прервалась — продолжаю…");
  }, 60000));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::connecting);
  EXPECT_EQ(stateAtB(offer).attempts, 1);
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 90000));
  auto& s = stateAtB(offer);
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_EQ(fileSha(*s.savedPath), sha(content));
  EXPECT_EQ(requestedOffsets(texts), (std::vector<qint64>{0, 16 * kMiB}));
  EXPECT_FALSE(partialRecords(*b).contains(offer->content->p2p()->id));
}

// A pause, a cancel or a quit at the very end of a download: whichever way it falls, the
// state and the folder agree (done beside the whole file, paused beside its partial file,
// idle beside nothing), and going on ends in one identical file. A cancel, also one that
// races a pause, never ends in a pause: it ends idle, or done when every byte was in and
// checked.
TEST_F(Transfers, APauseCancelOrQuitAtTheLastBytesLeavesStateAndFolderAgreeing) {
  enum class Act { pause, cancel, quit, pauseThenCancel, cancelThenPause };
  using At = EndingChannel::At;
  const qint64 size = 3 * kMiB + 123;
  const QString folder = files.filePath(QStringLiteral("b"));
  int n = 0;
  for (Act act : {Act::pause, Act::cancel, Act::quit, Act::pauseThenCancel, Act::cancelThenPause}) {
    const bool cancels = act == Act::cancel || act == Act::pauseThenCancel || act == Act::cancelThenPause;
    for (At at : {At::beforeLastBytes, At::afterLastBytes, At::afterLastHash, At::afterEnd, At::afterFinal}) {
      const QString name = QStringLiteral("end%1.bin").arg(n++);
      SCOPED_TRACE(name.toStdString());
      auto offer = shareFromA(size, name);
      const QString key = keyOf(offer);
      std::vector<std::shared_ptr<testing::Launched>> acting;
      tb->receiveFilter = [&](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
        return std::make_shared<EndingChannel>(inner, size, at, [&] {
          switch (act) {
            case Act::pause: acting.push_back(testing::launch(tb->pause(key))); break;
            case Act::cancel: acting.push_back(testing::launch(tb->cancel(key))); break;
            case Act::quit: acting.push_back(testing::launch(tb->leave())); break;
            case Act::pauseThenCancel:
              acting.push_back(testing::launch(tb->pause(key)));
              acting.push_back(testing::launch(tb->cancel(key)));
              break;
            case Act::cancelThenPause:
              acting.push_back(testing::launch(tb->cancel(key)));
              acting.push_back(testing::launch(tb->pause(key)));
              break;
          }
        });
      };
      // A cancel of a running download shows no pause on its way out.
      bool pauseShown = false;
      QObject watcher;
      QObject::connect(tb.get(), &FileTransfers::changed, &watcher, [&] {
        pauseShown = pauseShown || (!acting.empty() && stateAtB(offer).status == DownloadStatus::paused);
      });
      runTask(tb->startDownload(offer, false));
      const auto acted = [&] {
        return !acting.empty() && std::all_of(acting.begin(), acting.end(), [](const auto& l) { return l->done; });
      };
      ASSERT_TRUE(waitUntil(acted, 30000));
      for (const auto& l : acting) EXPECT_FALSE(l->error) << l->errorText().toStdString();
      if (act == Act::quit) {
        tb.reset();
        tb = engine(*b);
        waitUntil([&] { return stateAtB(offer).status != DownloadStatus::idle; }, 3000);
      }
      ASSERT_TRUE(waitUntil([&] {
        const auto st = stateAtB(offer).status;
        return st != DownloadStatus::connecting && st != DownloadStatus::receiving;
      }, 30000));
      if (cancels) {
        const auto st = stateAtB(offer).status;
        EXPECT_TRUE(st == DownloadStatus::idle || st == DownloadStatus::done) << "status " << int(st);
      }
      if (act == Act::cancel || act == Act::cancelThenPause) EXPECT_FALSE(pauseShown);
      const auto agree = [&] {
        auto& s = stateAtB(offer);
        const QStringList present = QDir(folder).entryList({QFileInfo(name).completeBaseName() + "*"}, QDir::Files);
        switch (s.status) {
          case DownloadStatus::done:
            EXPECT_EQ(present, QStringList{name});
            EXPECT_EQ(s.savedPath, QDir(folder).filePath(name));
            EXPECT_EQ(fileSha(QDir(folder).filePath(name)), sha(content));
            EXPECT_FALSE(partialRecords(*b).contains(key));
            break;
          case DownloadStatus::paused:
            EXPECT_EQ(present, QStringList{name + kPartialSuffix});
            EXPECT_TRUE(partialRecords(*b).contains(key));
            break;
          case DownloadStatus::idle:
            EXPECT_TRUE(present.isEmpty()) << present.join(' ').toStdString();
            EXPECT_FALSE(partialRecords(*b).contains(key));
            break;
          default:
            ADD_FAILURE() << "status " << int(s.status);
        }
      };
      agree();
      tb->receiveFilter = nullptr;
      if (stateAtB(offer).status == DownloadStatus::paused) {
        runTask(tb->startDownload(offer, false));
        ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 30000));
        EXPECT_EQ(stateAtB(offer).status, DownloadStatus::done);
        agree();
      }
    }
  }
}

// A device that goes away tells the other side of each running transfer: a receiver waits
// for the sender with the offline text at once (not after the link's silence) and goes on
// from its partial file; a sender stops sending to a receiver that left.
TEST_F(Transfers, LeavingTellsThePeersOfRunningTransfersAtOnce) {
  bool holding = true;  // B's runs hold what comes past 20 MiB, so each transfer stays mid-file
  tb->receiveFilter = [&holding](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    if (!holding) return inner;
    return std::make_shared<CuttingChannel>(inner, 20 * kMiB, nullptr, -1, true);
  };
  auto offer = shareFromA(40 * kMiB + 5);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).received >= 20 * kMiB; }, 60000));
  runTask(ta->leave());
  EXPECT_TRUE(waitUntil([&] { return ta->uploads(offer->content->p2p()->id).empty() && ta->linkCount() == 0; }, 5000));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).status == DownloadStatus::waiting; }, 5000));
  EXPECT_EQ(stateAtB(offer).message, QStringLiteral("Отправитель сейчас не в сети — скачивание начнётся, когда он появится"));
  EXPECT_EQ(tb->linkCount(), 0);
  EXPECT_TRUE(partialRecords(*b).contains(keyOf(offer)));
  holding = false;
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 60000));
  ASSERT_EQ(stateAtB(offer).status, DownloadStatus::done) << stateAtB(offer).message.value_or(QString()).toStdString();
  EXPECT_EQ(fileSha(*stateAtB(offer).savedPath), sha(content));

  // The receiver leaves: the sender's upload ends within seconds, not after 45 s of silence.
  holding = true;
  auto second = shareFromA(40 * kMiB + 7, QStringLiteral("second.bin"));
  const QString secondId = second->content->p2p()->id;
  runTask(tb->startDownload(second, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(second).received >= 20 * kMiB && !ta->uploads(secondId).empty(); }, 60000));
  runTask(tb->leave());
  EXPECT_EQ(stateAtB(second).status, DownloadStatus::paused);
  EXPECT_TRUE(waitUntil([&] { return ta->uploads(secondId).empty() && ta->linkCount() == 0; }, 5000));
}

TEST_F(Transfers, APausedDownloadSurvivesARestartAndGoesOnWhereItStopped) {
  auto offer = shareFromA(40 * kMiB + 5);
  const QString id = keyOf(offer);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).received > 20 * kMiB; }, 60000));
  runTask(tb->pause(id));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::paused);
  ASSERT_TRUE(partialRecords(*b).contains(id));

  // B's program restarts: a new engine over the same preferences shows the recorded count.
  tb.reset();
  tb = engine(*b);
  auto& restored = stateAtB(offer);
  EXPECT_EQ(restored.status, DownloadStatus::paused);
  EXPECT_GE(restored.received, 16 * kMiB);
  EXPECT_EQ(restored.received % (16 * kMiB), 0);

  std::vector<QString> texts;
  tb->receiveFilter = [&](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    return std::make_shared<CuttingChannel>(inner, -1, &texts);
  };
  const qint64 resumeAt = restored.received;
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 60000));
  ASSERT_EQ(stateAtB(offer).status, DownloadStatus::done);
  EXPECT_EQ(fileSha(*stateAtB(offer).savedPath), sha(content));
  EXPECT_EQ(requestedOffsets(texts), std::vector<qint64>{resumeAt});
  EXPECT_FALSE(partialRecords(*b).contains(id));
}

TEST_F(Transfers, CancelDeletesThePartialFileAndItsRecord) {
  auto offer = shareFromA(40 * kMiB);
  const QString id = keyOf(offer);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).received > 18 * kMiB; }, 60000));
  runTask(tb->cancel(id));
  auto& s = stateAtB(offer);
  EXPECT_EQ(s.status, DownloadStatus::idle);
  EXPECT_EQ(s.received, 0);
  EXPECT_FALSE(partialRecords(*b).contains(id));
  EXPECT_TRUE(QDir(files.filePath(QStringLiteral("b"))).entryList(QDir::Files).isEmpty());
}

TEST_F(Transfers, NoLanAddressMeansNotConnectedAndRetries) {
  ta->lanAddresses = [] { return QStringList{}; };
  auto offer = shareFromA(1000);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] {
    return stateAtB(offer).message == QStringLiteral("Не получилось соединиться — пробую ещё раз…");
  }, 30000));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::connecting);
  EXPECT_EQ(stateAtB(offer).attempts, 1);
  runTask(tb->pause(keyOf(offer)));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::paused);
}

TEST_F(Transfers, AnOfferToADeviceThatIsGoneFailsAtOnce) {
  // The offer names a device id that no longer exists.
  auto m = std::make_shared<ChatMessage>(
      999999, QStringLiteral("c"), chat, a->id(), 0,
      MessageContent(QStringLiteral("p2p"), QString(), std::nullopt,
                     Json{{"p2p", P2pFileInfo{QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                              QStringLiteral("x"), 10, QStringLiteral("application/octet-stream"),
                                              987654}
                                  .toJson()}}));
  runTask(tb->startDownload(m, false));
  auto& s = stateAtB(m);
  EXPECT_EQ(s.status, DownloadStatus::failed);
  EXPECT_EQ(s.message, QStringLiteral("Устройства, с которого раздавался файл, больше нет — попросите отправить заново"));
  EXPECT_TRUE(QDir(files.filePath(QStringLiteral("b"))).entryList(QDir::Files).isEmpty());
}

// A signs out and in (a new device) and offers its file again. B's paused downloads of the
// earlier offers can never resume: once B tries one, its partial file and record are gone,
// unless another record still names that partial file. The new offer downloads whole.
TEST_F(Transfers, APartialFileOfAnOfferWhoseDeviceIsGoneIsRemoved) {
  bool holding = true;  // B's runs hold what comes past 20 MiB, so a pause finds them mid-file
  tb->receiveFilter = [&holding](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    if (!holding) return inner;
    return std::make_shared<CuttingChannel>(inner, 20 * kMiB, nullptr, -1, true);
  };
  const QString folder = files.filePath(QStringLiteral("b"));
  const auto partial = [&](const QString& name) { return QDir(folder).filePath(name + kPartialSuffix); };
  const auto pauseMidFile = [&](const ChatMessagePtr& offer) {
    runTask(tb->startDownload(offer, false));
    EXPECT_TRUE(waitUntil([&] { return stateAtB(offer).received >= 20 * kMiB; }, 60000));
    runTask(tb->pause(keyOf(offer)));
    EXPECT_TRUE(partialRecords(*b).contains(keyOf(offer)));
  };
  auto alone = shareFromA(40 * kMiB + 5, QStringLiteral("data.bin"));
  const QByteArray wanted = sha(content);
  pauseMidFile(alone);
  auto named = shareFromA(40 * kMiB + 7, QStringLiteral("other.bin"));
  pauseMidFile(named);
  ASSERT_TRUE(QFile::exists(partial(QStringLiteral("data.bin"))));
  ASSERT_TRUE(QFile::exists(partial(QStringLiteral("other.bin"))));
  // Another download's record names other.bin's partial file too.
  const QString recordsKey = QStringLiteral("partial-") + *tb->scope();
  Json records = Json::parse(partialRecords(*b).toStdString());
  const std::string otherKey = "1:2:3:44444444-5555-4666-8777-888888888888";
  records[otherKey] = records[ss(keyOf(named))];
  runTask(b->prefs->setDownloadRecords(recordsKey, QString::fromStdString(records.dump())));

  const P2pFileInfo earlier = *alone->content->p2p();
  ChatMessagePtr again;
  ASSERT_NO_FATAL_FAILURE(shareAgainFromANewDevice(earlier, again));

  // B writes to A and so learns A's devices of now.
  runTask(b->chats->sendText(chat, QStringLiteral("скачаю новую")));
  const QString gone = QStringLiteral("Устройства, с которого раздавался файл, больше нет — попросите отправить заново");
  for (const auto& old : {alone, named}) {
    runTask(tb->startDownload(old, false));
    EXPECT_EQ(stateAtB(old).status, DownloadStatus::failed);
    EXPECT_EQ(stateAtB(old).message, gone);
    EXPECT_EQ(stateAtB(old).received, 0);
  }
  EXPECT_TRUE(waitUntil([&] {
    return !QFile::exists(partial(QStringLiteral("data.bin"))) && !partialRecords(*b).contains(keyOf(alone)) &&
           !partialRecords(*b).contains(keyOf(named));
  }));
  EXPECT_TRUE(QFile::exists(partial(QStringLiteral("other.bin"))));
  EXPECT_TRUE(partialRecords(*b).contains(QString::fromStdString(otherKey)));

  holding = false;
  runTask(tb->startDownload(again, false));
  ASSERT_TRUE(waitUntil([&] { return finished(again); }, 60000));
  auto& s = stateAtB(again);
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_EQ(s.savedPath, QDir(folder).filePath(QStringLiteral("data.bin")));
  EXPECT_EQ(fileSha(*s.savedPath), wanted);
}

TEST_F(Transfers, SignalsFromAnotherDeviceOrChatOrOfBadShapeChangeNothing) {
  auto offer = shareFromA(1000);
  // A stops answering: B's link stays connecting while the foreign queue arrive.
  testserver::transfers(server).unrelayed.insert(offer->content->p2p()->dev);
  auto starting = tb->startDownload(offer, false);
  ASSERT_TRUE(waitUntil([&] { return tb->linkCount() == 1; }));
  const std::vector<Json> junk = {
      Json{{"k", "fx-err"}, {"x", "not-a-link"}, {"e", "busy"}},
      Json{{"k", "fx-err"}, {"x", 5}, {"e", "busy"}},
      Json{{"k", "fx-answer"}, {"sdp", 5}},
      Json{{"k", "fx-ice"}, {"c", "text"}},
      Json{{"k", "fx-what"}},
      Json{{"k", "fx-offer"}, {"x", "y"}, {"id", 3}, {"sdp", ""}},
      Json{{"k", "fx-offer"}, {"x", "z"}, {"id", "nope/../x"}, {"sdp", ""}, {"lan", true}},
  };
  for (const auto& j : junk) runTask(a->client->sendSignal(chat, b->id(), j));
  testing::spin(300);
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::connecting);
  EXPECT_EQ(tb->linkCount(), 1);
  runTask(tb->pause(keyOf(offer)));
  runTask(std::move(starting));
}

// ---- The same life on virtual time ----

class TimedTransfers : public VirtualClock, public Transfers {
 protected:
  void SetUp() override {
    Transfers::SetUp();
    if (HasFatalFailure()) return;
    pa.watch(*a, &owner);
    pb.watch(*b, &owner);
    QObject::connect(a->client.get(), &PelkClient::signalReceived, &owner, [this](const PeerSignal& s) {
      if (s.kind() == QLatin1String("fx-offer")) ++offersAtA;
    });
  }
  void TearDown() override {
    QObject::disconnect(a->client.get(), nullptr, &owner, nullptr);
    Transfers::TearDown();
  }
  // Moves virtual time in steps of at most a second, letting the network answer in between.
  void advance(qint64 ms) {
    advanceAnswered(clock, ms, [&] { return pa.answered(*a) && pb.answered(*b); }, 5);
  }
  QObject owner;
  PongCount pa, pb;
  int offersAtA = 0;
};

// The sender never answers: 25 s of connecting, then waiting with the offline text.
TEST_F(TimedTransfers, AnUnansweredOfferWaitsTwentyFiveSecondsThenWaitsForTheSender) {
  auto offer = shareFromA(1000);
  testserver::transfers(server).unrelayed.insert(b->client->e2e().engine()->deviceId());
  auto starting = testing::launch(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return offersAtA == 1; }, 30000));
  // The text follows what B last heard of A's presence.
  const auto seen = b->client->users().cached(a->id());
  const QString waitingText =
      seen && seen->online
          ? QStringLiteral("Устройство, где лежит файл, не отвечает — скачивание начнётся, когда оно появится в сети")
          : QStringLiteral("Отправитель сейчас не в сети — скачивание начнётся, когда он появится");
  const struct {
    qint64 advance;
    DownloadStatus status;
    std::optional<QString> message;
  } rows[] = {
      {24000, DownloadStatus::connecting, std::nullopt},
      {999, DownloadStatus::connecting, std::nullopt},
      {1, DownloadStatus::waiting, waitingText},
  };
  for (const auto& row : rows) {
    advance(row.advance);
    if (row.status != DownloadStatus::connecting) {
      ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).status == row.status; }, 30000));
    }
    EXPECT_EQ(stateAtB(offer).status, row.status) << clock.nowMs();
    EXPECT_EQ(stateAtB(offer).message, row.message);
  }
  ASSERT_TRUE(waitUntil([&] { return starting->done; }, 30000));
  EXPECT_EQ(tb->linkCount(), 0);
  // The sender's link, answered into the void, ends by its watchdog 45 to 50 s after it was made.
  EXPECT_EQ(ta->linkCount(), 1);
  advance(25000);
  EXPECT_TRUE(waitUntil([&] { return ta->linkCount() == 0; }, 30000));
  EXPECT_EQ(offersAtA, 1);
}

// The sender's link whose answer reached nobody closes after 45 s of silence counted from
// its acceptance, within 5 s more, however long its listener's key and answer took meanwhile.
TEST_F(TimedTransfers, TheSendersSilentLinkClosesAfterFortyFiveSeconds) {
  auto offer = shareFromA(1000);
  testserver::transfers(server).unrelayed.insert(b->client->e2e().engine()->deviceId());
  auto starting = testing::launch(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return offersAtA == 1 && ta->linkCount() == 1; }, 30000));
  advance(45000);
  EXPECT_EQ(ta->linkCount(), 1);
  advance(5000);
  EXPECT_TRUE(waitUntil([&] { return ta->linkCount() == 0; }, 30000)) << "offers at A: " << offersAtA;
  EXPECT_EQ(offersAtA, 1);
  runTask(tb->pause(keyOf(offer)));
  ASSERT_TRUE(waitUntil([&] { return starting->done; }, 30000));
}

// Answered, but no channel comes up: offers again after 3, 6 and 9 s, then pauses.
TEST_F(TimedTransfers, NotConnectedTriesAgainAfterThreeSixAndNineSecondsThenPauses) {
  ta->lanAddresses = [] { return QStringList{}; };
  auto offer = shareFromA(1000);
  auto starting = testing::launch(tb->startDownload(offer, false));
  const QString again = QStringLiteral("Не получилось соединиться — пробую ещё раз…");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).attempts == attempt && tb->linkCount() == 0; }, 30000));
    EXPECT_EQ(stateAtB(offer).status, DownloadStatus::connecting);
    EXPECT_EQ(stateAtB(offer).message, again);
    EXPECT_EQ(offersAtA, attempt);
    advance(attempt * 3000 - 100);
    EXPECT_EQ(offersAtA, attempt);  // not yet
    advance(100);
    ASSERT_TRUE(waitUntil([&] { return offersAtA == attempt + 1; }, 30000));
  }
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).status == DownloadStatus::paused; }, 30000));
  EXPECT_EQ(stateAtB(offer).message,
            QStringLiteral("Не удалось соединиться с устройством отправителя. Нажмите «Продолжить»"));
  advance(20000);
  EXPECT_EQ(offersAtA, 4);
  ASSERT_TRUE(waitUntil([&] { return starting->done; }, 30000));
}

// Every run breaks: five more tries after 2, 4, 6, 8 and 10 s, then paused with the break's text.
TEST_F(TimedTransfers, ABrokenTransferTriesFiveTimesWithGrowingWaitsThenPauses) {
  auto offer = shareFromA(3 * kMiB);
  std::vector<QString> texts;
  int runs = 0;
  tb->receiveFilter = [&](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    ++runs;
    return std::make_shared<CuttingChannel>(inner, 256 * 1024, &texts);
  };
  runTask(tb->startDownload(offer, false));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).attempts == attempt && !stateAtB(offer).link; }, 30000));
    EXPECT_EQ(stateAtB(offer).status, DownloadStatus::connecting);
    EXPECT_EQ(stateAtB(offer).message, QStringLiteral("Связь прервалась — продолжаю…"));
    EXPECT_EQ(runs, attempt);
    advance(attempt * 2000 - 100);
    EXPECT_EQ(offersAtA, attempt);  // not yet
    advance(100);
    ASSERT_TRUE(waitUntil([&] { return runs == attempt + 1; }, 30000));
  }
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).status == DownloadStatus::paused; }, 30000));
  const QString message = stateAtB(offer).message.value_or(QString());
  EXPECT_TRUE(message.endsWith(QStringLiteral(". Нажмите «Продолжить»"))) << message.toStdString();
  EXPECT_EQ(runs, 6);
  // Nothing verified was lost: every run asked from the start of the only block.
  EXPECT_EQ(requestedOffsets(texts), std::vector<qint64>(6, 0));
}

// The answer offers a LAN endpoint nobody reaches: the data channel, open already, carries
// the file once the LAN attempt gave up (5 s at most).
TEST_F(TimedTransfers, AnUnreachableLanEndpointFallsBackToTheDataChannelWithinFiveSeconds) {
  auto stack = std::make_shared<testing::FakeDcStack>();
  ta->dataChannels = tb->dataChannels = stack;
  ta->lanAddresses = [] { return QStringList{QStringLiteral("203.0.113.1")}; };
  auto offer = shareFromA(200000);
  runTask(tb->startDownload(offer, false));
  advance(5000);
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 30000));
  auto& s = stateAtB(offer);
  ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
  EXPECT_FALSE(s.lan);
  EXPECT_EQ(fileSha(*s.savedPath), sha(content));
}

// A pause goes on at once when resumed, to identical bytes: in the middle of the file, and
// after the sender has sent every byte and waits only for the receiver's confirmation. No
// virtual time passes, so no time-out may stand in for the sender's answer.
TEST_F(TimedTransfers, APausedDownloadResumesAtOnceWhereverItPaused) {
  const qint64 size = 40 * kMiB + 5;
  const struct {
    const char* what;
    qint64 hold;
    bool senderDone;
  } rows[] = {
      {"in the middle", 20 * kMiB, false},
      {"after the sender sent every byte", 38 * kMiB, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto offer = shareFromA(size, QStringLiteral("pause%1.bin").arg(n++));
    const QString shareId = offer->content->p2p()->id;
    std::vector<QString> texts;
    int runs = 0;
    tb->receiveFilter = [&](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
      return std::make_shared<CuttingChannel>(inner, runs++ == 0 ? row.hold : -1, &texts, -1, true);
    };
    runTask(tb->startDownload(offer, false));
    ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).received >= row.hold; }, 60000));
    if (row.senderDone) {
      ASSERT_TRUE(waitUntil([&] {
        const auto up = ta->uploads(shareId);
        return !up.empty() && up.front().offset == size;
      }, 60000));
    }
    runTask(tb->pause(keyOf(offer)));
    ASSERT_EQ(stateAtB(offer).status, DownloadStatus::paused);
    std::vector<DownloadStatus> seen;
    QObject watch;
    QObject::connect(tb.get(), &FileTransfers::changed, &watch, [&] { seen.push_back(stateAtB(offer).status); });

    runTask(tb->startDownload(offer, false));
    ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 60000))
        << int(stateAtB(offer).status) << " " << stateAtB(offer).message.value_or(QString()).toStdString();
    auto& s = stateAtB(offer);
    ASSERT_EQ(s.status, DownloadStatus::done) << s.message.value_or(QString()).toStdString();
    EXPECT_EQ(fileSha(*s.savedPath), sha(content));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(requestedOffsets(texts), (std::vector<qint64>{0, row.hold / (16 * kMiB) * 16 * kMiB}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), DownloadStatus::waiting), 0);
    ASSERT_TRUE(waitUntil([&] { return ta->uploads(shareId).empty(); }, 30000));
  }
}

// The receiver's new offer for a file ends what the sender still held of its earlier link to
// that receiver (here an upload blocked on a reader that went away unheard).
TEST_F(TimedTransfers, ANewOfferEndsTheSameReceiversEarlierLink) {
  tb->receiveFilter = [](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    return std::make_shared<StalledChannel>(inner);
  };
  auto offer = shareFromA(40 * kMiB);
  const QString shareId = offer->content->p2p()->id;
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return ta->uploads(shareId).size() == 1 && ta->uploads(shareId).front().offset > 0; }, 30000));
  const int offers = offersAtA;
  // The same device asks again on a new link, as a resume does.
  const Json again{{"k", "fx-offer"}, {"x", ss(uuidV4())}, {"id", ss(shareId)}, {"sdp", ""}, {"lan", true}};
  runTask(b->client->sendSignal(chat, a->id(), again, offer->content->p2p()->dev));
  ASSERT_TRUE(waitUntil([&] { return offersAtA == offers + 1 && ta->uploads(shareId).empty(); }, 30000));
  EXPECT_EQ(ta->linkCount(), 1);  // the new one
  runTask(tb->pause(keyOf(offer)));
}

// A data channel that breaks before the answer came is a failed connection, tried again in
// 3 s, not a sender that does not answer.
TEST_F(TimedTransfers, AChannelBrokenBeforeTheAnswerIsTriedAgain) {
  auto stack = std::make_shared<testing::FakeDcStack>();
  stack->answerGate = Completion::make();
  ta->dataChannels = tb->dataChannels = stack;
  auto offer = shareFromA(200000);
  auto starting = testing::launch(tb->startDownload(offer, false));
  std::shared_ptr<testing::FakePeer> atB;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& p : stack->peers) {
      if (p->port) atB = p;
    }
    return atB && offersAtA == 1;
  }, 30000));
  atB->port->close();
  ASSERT_TRUE(waitUntil([&] { return starting->done; }, 30000));
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::connecting);
  EXPECT_EQ(stateAtB(offer).message, QStringLiteral("Не получилось соединиться — пробую ещё раз…"));
  EXPECT_EQ(stateAtB(offer).attempts, 1);
  stack->answerGate->setValue();
  advance(3000);
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 30000));
  ASSERT_EQ(stateAtB(offer).status, DownloadStatus::done) << stateAtB(offer).message.value_or(QString()).toStdString();
  EXPECT_EQ(fileSha(*stateAtB(offer).savedPath), sha(content));
}

// B's copy of an offer, naming another file.
ChatMessagePtr craftedOffer(const ChatMessagePtr& from, const P2pFileInfo& file) {
  Json extra = from->content->extra();
  extra["p2p"] = file.toJson();
  return std::make_shared<ChatMessage>(from->id, from->clientId, from->chatId, from->senderId, from->createdAt,
                                       MessageContent(from->content->type(), from->content->text(), std::nullopt, extra));
}

// Refusals by the sender, each with the text the receiver shows.
TEST_F(TimedTransfers, RefusalsNameWhyTheSenderSaidNo) {
  // Downloads whose receiver never reads: their uploads keep running.
  tb->receiveFilter = [](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    return std::make_shared<StalledChannel>(inner);
  };
  // A's chat with a third account.
  Profile pc;
  auto carol = signUp(pc, QStringLiteral("carol"));
  auto carolUser = runTask(a->client->users().get(carol->id()));
  ASSERT_TRUE(carolUser);
  const qint64 carolChat = runTask(a->chats->openDirect(*carolUser));
  const qint64 aDevice = a->client->e2e().engine()->deviceId();
  std::vector<ChatMessagePtr> running;
  struct Case {
    const char* what;
    // The offer B asks for, made from B's copy of a fresh share of A in their chat.
    std::function<ChatMessagePtr(const ChatMessagePtr& shared)> offer;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"sharing stopped",
       [&](const ChatMessagePtr& shared) {
         runTask(ta->stopSharing(shared->content->p2p()->id));
         return shared;
       },
       "Отправитель больше не раздаёт этот файл"},
      {"file changed in size",
       [&](const ChatMessagePtr& shared) {
         QFile f(path);
         EXPECT_TRUE(f.open(QIODevice::Append));
         f.write("more");
         return shared;
       },
       "Отправитель больше не раздаёт этот файл"},
      {"asked in another chat",
       [&](const ChatMessagePtr& shared) {
         // The id B names is of A's share in the chat with the third account.
         runTask(ta->sharePicked(carolChat, PickedShare{path, QStringLiteral("c.bin"), QFileInfo(path).size(),
                                                        QStringLiteral("application/octet-stream")}));
         const auto mine = ta->shares();
         const auto it = std::find_if(mine.begin(), mine.end(), [&](const P2pShare& s) { return s.chat == carolChat; });
         EXPECT_NE(it, mine.end());
         P2pFileInfo file = *shared->content->p2p();
         file.id = it == mine.end() ? QString() : it->id;
         return craftedOffer(shared, file);
       },
       "Отправитель больше не раздаёт этот файл"},
      {"shared from another device",
       [&](const ChatMessagePtr& shared) {
         // The profile holds a share that another device recorded.
         const QString key = QStringLiteral("shares-") + *ta->scope();
         Json stored = Json::parse(a->prefs->downloadRecords(key).value_or(QStringLiteral("[]")).toStdString());
         P2pShare other{QStringLiteral("other-device"), chat, 424242, path, QStringLiteral("x.bin"), QFileInfo(path).size()};
         stored.push_back(other.toJson());
         runTask(a->prefs->setDownloadRecords(key, QString::fromStdString(stored.dump())));
         P2pFileInfo file = *shared->content->p2p();
         file.id = other.id;
         file.dev = aDevice;
         return craftedOffer(shared, file);
       },
       "Отправитель больше не раздаёт этот файл"},
      {"sharing stopped after a start that got nothing",
       [&](const ChatMessagePtr& shared) {
         // The first start opened the partial file and its record, then paused before a byte came.
         runTask(tb->startDownload(shared, false));
         EXPECT_TRUE(waitUntil([&] {
           return stateAtB(shared).status == DownloadStatus::receiving && partialRecords(*b).contains(keyOf(shared));
         }, 30000));
         runTask(tb->pause(keyOf(shared)));
         EXPECT_EQ(stateAtB(shared).received, 0);
         runTask(ta->stopSharing(shared->content->p2p()->id));
         return shared;
       },
       "Отправитель больше не раздаёт этот файл"},
      {"four uploads running",
       [&](const ChatMessagePtr& shared) {
         for (int i = 0; i < FileTransfers::kMaxUploads; ++i) {
           running.push_back(shareFromA(4 * kMiB, QStringLiteral("up%1.bin").arg(i)));
           runTask(tb->startDownload(running.back(), false));
         }
         EXPECT_TRUE(waitUntil([&] {
           size_t n = 0;
           for (const auto& m : running) n += ta->uploads(m->content->p2p()->id).size();
           return n == running.size();
         }, 30000));
         return shared;
       },
       "Отправитель сейчас отдаёт файлы другим — попробуйте чуть позже"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString name = QStringLiteral("f%1.bin").arg(n++);
    auto shared = shareFromA(1000 + n, name);
    const QByteArray kept = content;
    const QString keptPath = path;
    auto offer = c.offer(shared);
    content = kept;
    path = keptPath;
    runTask(tb->startDownload(offer, false));
    ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 30000))
        << int(stateAtB(offer).status) << " " << stateAtB(offer).message.value_or(QString()).toStdString();
    EXPECT_EQ(stateAtB(offer).status, DownloadStatus::failed);
    EXPECT_EQ(stateAtB(offer).message, QString::fromUtf8(c.text));
    // Nothing came, so nothing is left: no partial file, no partial record.
    EXPECT_TRUE(waitUntil([&] { return !partialRecords(*b).contains(keyOf(offer)); }, 5000)) << partialRecords(*b).toStdString();
    EXPECT_EQ(QDir(files.filePath(QStringLiteral("b"))).entryList({name + QLatin1Char('*')}, QDir::Files), QStringList());
  }
  EXPECT_EQ(ta->linkCount(), int(running.size()));  // no refused offer kept a link
  for (const auto& m : running) runTask(tb->pause(keyOf(m)));
  EXPECT_TRUE(waitUntil([&] { return ta->linkCount() == 0; }, 30000));
  carol->close();
}

// Offers beyond eight open links are refused as busy before any listener is made.
TEST_F(TimedTransfers, ANinthOpenLinkIsRefusedAsBusy) {
  for (int i = 0; i < 9; ++i) {
    const QString name = QStringLiteral("l%1.bin").arg(i);
    QFile f(files.filePath(QStringLiteral("a/") + name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(100 + i, 'x'));
    f.close();
    runTask(ta->sharePicked(chat, PickedShare{f.fileName(), name, 100 + i, QStringLiteral("application/octet-stream")}));
  }
  // B's copies of the offers, in the order of the names.
  std::vector<ChatMessagePtr> offers(9);
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : b->chats->thread(chat).messages) {
      if (m->content && m->content->p2p()) offers[m->content->p2p()->name.mid(1, 1).toInt()] = m;
    }
    return std::all_of(offers.begin(), offers.end(), [](const auto& m) { return bool(m); });
  }, 20000));
  // A's answers do not reach B, so A's links stay open.
  testserver::transfers(server).unrelayed.insert(b->client->e2e().engine()->deviceId());
  std::vector<std::shared_ptr<testing::Launched>> started;
  for (int i = 0; i < 8; ++i) started.push_back(testing::launch(tb->startDownload(offers[i], false)));
  ASSERT_TRUE(waitUntil([&] { return ta->linkCount() == 8; }, 30000));
  testserver::transfers(server).unrelayed.clear();
  runTask(tb->startDownload(offers[8], false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offers[8]).status == DownloadStatus::failed; }, 30000));
  EXPECT_EQ(stateAtB(offers[8]).message, QStringLiteral("Отправитель сейчас отдаёт файлы другим — попробуйте чуть позже"));
  EXPECT_LE(ta->linkCount(), 8);  // no ninth link (one may have ended meanwhile on a loaded machine)
  for (int i = 0; i < 8; ++i) runTask(tb->pause(keyOf(offers[i])));
  for (const auto& s : started) EXPECT_TRUE(waitUntil([&] { return s->done; }, 30000));
}

// A signs out and in (a new device) and shares its file again. B, which has heard nothing of
// A's devices since, resumes its paused download of the old offer: the offer goes to the old
// device and nobody answers, but before B says the device does not answer it asks for A's
// devices again and, the old one gone, ends at once with "больше нет" and no partial file.
// After a restart the card stays ended, and trying again ends the same way at once.
TEST_F(TimedTransfers, AnOldOfferAfterAShareAgainEndsOnItsFirstResumeAndStaysEnded) {
  tb->receiveFilter = [](std::shared_ptr<TransferChannel> inner) -> std::shared_ptr<TransferChannel> {
    return std::make_shared<CuttingChannel>(inner, 20 * kMiB, nullptr, -1, true);
  };
  const QString folder = files.filePath(QStringLiteral("b"));
  auto old = shareFromA(40 * kMiB + 5);
  runTask(tb->startDownload(old, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(old).received >= 20 * kMiB; }, 60000));
  runTask(tb->pause(keyOf(old)));
  ASSERT_TRUE(QFile::exists(QDir(folder).filePath(QStringLiteral("data.bin") + kPartialSuffix)));
  ASSERT_TRUE(partialRecords(*b).contains(keyOf(old)));

  const P2pFileInfo earlier = *old->content->p2p();
  ChatMessagePtr again;
  ASSERT_NO_FATAL_FAILURE(shareAgainFromANewDevice(earlier, again));
  pa = PongCount{};
  pa.watch(*a, &owner);

  // Every status the old card shows from here on.
  std::vector<DownloadStatus> seen;
  QObject::connect(tb.get(), &FileTransfers::changed, &owner, [&] {
    const auto status = stateAtB(old).status;
    if (seen.empty() || seen.back() != status) seen.push_back(status);
  });
  auto resuming = testing::launch(tb->startDownload(old, false));
  // The offer goes to the device B still knows, and beside it B asks for A's devices of now:
  // the end comes while the clock stands still or within 3 s, never after the 25 s wait for
  // an answer.
  waitUntil([&] { return stateAtB(old).status != DownloadStatus::connecting; }, 10000);
  qint64 advanced = 0;
  for (; advanced < 60000 && stateAtB(old).status == DownloadStatus::connecting; advanced += 1000) advance(1000);
  EXPECT_LE(advanced, 3000);
  ASSERT_TRUE(waitUntil([&] { return resuming->done; }, 30000));
  const QString gone = QStringLiteral("Устройства, с которого раздавался файл, больше нет — попросите отправить заново");
  EXPECT_EQ(stateAtB(old).status, DownloadStatus::failed);
  EXPECT_EQ(stateAtB(old).message, gone);
  EXPECT_EQ(stateAtB(old).received, 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), DownloadStatus::waiting), 0);
  EXPECT_TRUE(waitUntil([&] {
    return !QFile::exists(QDir(folder).filePath(QStringLiteral("data.bin") + kPartialSuffix)) &&
           !partialRecords(*b).contains(keyOf(old));
  }));
  QObject::disconnect(tb.get(), nullptr, &owner, nullptr);

  // B's program restarts: the card reads as it ended, not as a new offer; the new offer is one.
  tb.reset();
  tb = engine(*b);
  EXPECT_EQ(stateAtB(old).status, DownloadStatus::failed);
  EXPECT_EQ(stateAtB(old).message, gone);
  EXPECT_EQ(stateAtB(again).status, DownloadStatus::idle);
  runTask(tb->startDownload(old, false));
  EXPECT_EQ(stateAtB(old).status, DownloadStatus::failed);
  EXPECT_EQ(stateAtB(old).message, gone);
  EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty()) << QDir(folder).entryList(QDir::Files).join(' ').toStdString();
}

// ---- Stored records ----

TEST_F(Transfers, AnUnreadableShareEntryIsKeptAndTheOthersStillWork) {
  const QString key = QStringLiteral("shares-") + *ta->scope();
  runTask(a->prefs->setDownloadRecords(key, QStringLiteral("[{\"id\":5},\"junk\"]")));
  auto offer = shareFromA(1000);
  const QString id = offer->content->p2p()->id;
  EXPECT_TRUE(ta->sharing(id));
  const Json stored = Json::parse(a->prefs->downloadRecords(key)->toStdString());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], Json({{"id", 5}}));
  EXPECT_EQ(stored[1], Json("junk"));
  runTask(ta->stopSharing(id));
  EXPECT_EQ(Json::parse(a->prefs->downloadRecords(key)->toStdString()), Json::parse(R"([{"id":5},"junk"])"));
}

TEST_F(Transfers, AWholeValueThatIsNotAListIsSetAsideBeforeItIsReplaced) {
  const QString key = QStringLiteral("shares-") + *ta->scope();
  runTask(a->prefs->setDownloadRecords(key, QStringLiteral("{not json")));
  EXPECT_TRUE(ta->shares().empty());
  auto offer = shareFromA(1000);
  EXPECT_EQ(a->prefs->downloadRecords(key + QStringLiteral(".unreadable")), QStringLiteral("{not json"));
  EXPECT_TRUE(ta->sharing(offer->content->p2p()->id));

  const QString partial = QStringLiteral("partial-") + *tb->scope();
  runTask(b->prefs->setDownloadRecords(partial, QStringLiteral("[1,2]")));
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return finished(offer); }, 30000));
  EXPECT_EQ(b->prefs->downloadRecords(partial + QStringLiteral(".unreadable")), QStringLiteral("[1,2]"));
}

TEST_F(Transfers, SharesOfAnotherDeviceAreDroppedAndAPartialRecordShowsPaused) {
  const QString key = QStringLiteral("shares-") + *ta->scope();
  P2pShare mine{QStringLiteral("m"), chat, ta ? a->client->e2e().engine()->deviceId() : 0, path,
                QStringLiteral("m"), 1};
  P2pShare other{QStringLiteral("o"), chat, 424242, path, QStringLiteral("o"), 1};
  runTask(a->prefs->setDownloadRecords(key, QString::fromStdString(Json::array({mine.toJson(), other.toJson()}).dump())));
  runTask(ta->dropStaleShares());
  EXPECT_TRUE(ta->sharing(QStringLiteral("m")));
  EXPECT_FALSE(ta->sharing(QStringLiteral("o")));

  const QString partial = QStringLiteral("partial-") + *tb->scope();
  const P2pFileInfo f1{QStringLiteral("f1"), QStringLiteral("x"), 40 * kMiB, QStringLiteral("application/octet-stream"), 7};
  const QString downloadKey = FileTransfers::downloadKey(chat, a->id(), f1);
  runTask(b->prefs->setDownloadRecords(
      partial, QStringLiteral("{\"%1\":{\"target\":\"/nowhere/x\",\"verified\":33554432.7,\"name\":\"x\",\"size\":9,"
                              "\"chat\":%2,\"sender\":%3,\"dev\":7}}")
                   .arg(downloadKey)
                   .arg(chat)
                   .arg(a->id())));
  auto& s = tb->stateOf(chat, a->id(), f1);
  EXPECT_EQ(s.status, DownloadStatus::paused);
  EXPECT_EQ(s.received, 32 * kMiB);
  EXPECT_EQ(&tb->stateOf(chat, a->id(), f1), &s);
}

// Another member who offers a file under an id already known here gets a download of its
// own: it neither shows nor resumes the partial file of the first sender's file.
TEST_F(Transfers, AReusedFileIdNeverResumesAnotherSendersPartialFile) {
  auto offer = shareFromA(40 * kMiB + 5);
  runTask(tb->startDownload(offer, false));
  ASSERT_TRUE(waitUntil([&] { return stateAtB(offer).received > 20 * kMiB; }, 60000));
  runTask(tb->pause(keyOf(offer)));
  ASSERT_EQ(stateAtB(offer).status, DownloadStatus::paused);
  const P2pFileInfo original = *offer->content->p2p();
  const QString records = *b->prefs->downloadRecords(QStringLiteral("partial-") + *tb->scope());

  // The same id from another sender (here Bob's own device, as another member would claim it),
  // and from the first sender's record altered to name someone else.
  P2pFileInfo reused = original;
  reused.dev = b->client->e2e().engine()->deviceId();
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "while running");
    if (restarted) {
      tb.reset();
      tb = engine(*b);
    }
    auto& other = tb->stateOf(chat, b->id(), reused);
    EXPECT_NE(&other, &stateAtB(offer));
    EXPECT_EQ(other.status, DownloadStatus::idle);
    EXPECT_EQ(other.received, 0);
    EXPECT_EQ(stateAtB(offer).status, DownloadStatus::paused);
  }
  Json altered = Json::parse(records.toStdString());
  for (auto& [k, record] : altered.items()) record["sender"] = b->id();
  runTask(b->prefs->setDownloadRecords(QStringLiteral("partial-") + *tb->scope(), QString::fromStdString(altered.dump())));
  tb.reset();
  tb = engine(*b);
  EXPECT_EQ(stateAtB(offer).status, DownloadStatus::idle);
  EXPECT_EQ(stateAtB(offer).received, 0);
}

TEST(TransferRecords, EtaWholeSecondsOnlyWhileReceivingFastEnough) {
  DownloadState s;
  s.file.size = 100 * kMiB;
  s.received = 40 * kMiB;
  s.speed = kMiB;
  EXPECT_FALSE(s.eta());
  s.status = DownloadStatus::receiving;
  EXPECT_EQ(s.eta(), 60);
  s.speed = 0.6;
  EXPECT_FALSE(s.eta());
  s.speed = 7 * kMiB;
  EXPECT_EQ(s.eta(), 9);  // 8.57 up
}

TEST(TransferRecords, ShareJsonRoundTripsAndRejectsBadShapes) {
  P2pShare s{QStringLiteral("id"), 3, 4, QStringLiteral("/p"), QStringLiteral("n"), 5};
  EXPECT_EQ(P2pShare::fromJson(s.toJson()).toJson(), s.toJson());
  EXPECT_EQ(P2pShare::fromJson(Json::parse(R"({"id":"i","chat":1.9,"dev":2,"at":"a","name":"n","size":7.5,"mime":null})")).size, 7);
  for (const char* bad : {R"({"chat":1,"dev":2,"at":"a","name":"n","size":7})", R"({"id":"i","chat":"1","dev":2,"at":"a","name":"n","size":7})",
                          R"("x")", R"({"id":"i","chat":1,"dev":2,"name":"n","size":7})"}) {
    EXPECT_THROW(P2pShare::fromJson(Json::parse(bad)), FormatError) << bad;
  }
}

}  // namespace
}  // namespace pelk::test
