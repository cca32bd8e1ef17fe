// The transfer channel over a data channel: messages in, closing, the send buffer's
// back-pressure on virtual time, a reader that falls behind holding the peer back (also over
// real webrtcbin connections); closing a connection whose sender waits for room; candidates
// as they travel in signals.
#include <gtest/gtest.h>

#include <optional>

#include "clock.h"
#include "dc_pair.h"
#include "fake_data_channel.h"
#include "loop_watch.h"
#include "platform/gst_runtime.h"
#include "run_task.h"

namespace pelk::test {
namespace {

using testing::FakePort;
using testing::launch;
using testing::runTask;
using testing::waitUntil;

using pelk::testing::kMiB;

TEST(DcChannelTest, MessagesArriveInOrderAndThePeersCloseEndsThem) {
  auto port = std::make_shared<FakePort>();
  int activity = 0;
  DcChannel channel(port, [&] { ++activity; });
  EXPECT_EQ(port->threshold, kMiB);
  std::vector<QString> got;
  bool ended = false;
  channel.messages().listen([&](ChannelMessage m) { got.push_back(m.isText ? m.text : QString::fromLatin1(m.bytes)); },
                            [&] { ended = true; });
  port->onMessage(ChannelMessage::ofText(QStringLiteral("a")));
  port->onMessage(ChannelMessage::ofBytes("b"));
  channel.closedByPeer();
  port->onMessage(ChannelMessage::ofText(QStringLiteral("late")));
  EXPECT_EQ(got, (std::vector<QString>{"a", "b"}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(activity, 3);
}

TEST(DcChannelTest, SendingOnAClosedChannelFails) {
  auto port = std::make_shared<FakePort>();
  DcChannel channel(port, {});
  for (bool text : {true, false}) {
    try {
      if (text) {
        runTask(channel.sendText(QStringLiteral("x")));
      } else {
        runTask(channel.sendBytes("x"));
      }
      ADD_FAILURE() << "sent on a closed channel";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("канал закрыт"));
    }
  }
  EXPECT_TRUE(port->sent.empty());
}

// Sends of 1 MiB each: the buffer is read after every MiB; above 4 MiB the send waits for the
// low event, or looks again every 50 ms, and fails once the channel closed.
TEST(DcChannelTest, AFullSendBufferHoldsTheSenderBack) {
  FakeClock clock;
  ScopedClock scoped(clock);
  struct Case {
    const char* what;
    std::function<void(FakePort&)> release;  // after the fifth send waits
    qint64 advanceMs;                        // virtual time given before it must be done
    bool fails;
  };
  const std::vector<Case> cases = {
      {"low event", [](FakePort& p) { p.drain(4 * kMiB); }, 0, false},
      {"drained above the low mark: seen by the next look", [](FakePort& p) { p.drain(2 * kMiB); }, 50, false},
      {"closed", [](FakePort& p) { p.open = false; }, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = std::make_shared<FakePort>();
    port->open = true;
    port->holdSent = true;
    DcChannel channel(port, {});
    const QByteArray piece(int(kMiB), 'x');
    for (int i = 0; i < 4; ++i) runTask(channel.sendBytes(piece));
    EXPECT_EQ(port->buffered, 4 * kMiB);
    auto fifth = launch(channel.sendBytes(piece));
    testing::spin(20);
    EXPECT_FALSE(fifth->done);
    c.release(*port);
    if (c.advanceMs > 0) {
      clock.advance(c.advanceMs - 1);
      testing::spin(20);
      EXPECT_FALSE(fifth->done);
      clock.advance(1);
    }
    ASSERT_TRUE(waitUntil([&] { return fifth->done; }));
    EXPECT_EQ(bool(fifth->error), c.fails);
    if (c.fails) {
      EXPECT_EQ(fifth->errorText(), QStringLiteral("канал закрыт"));
    }
  }
}

// While the reader pauses the messages, up to 4 MiB more wait for it; past that the port holds
// the peer back until the reader takes messages again, stops, or the channel goes.
TEST(DcChannelTest, AReaderThatFallsBehindHoldsThePeerBack) {
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<DcChannel>&)> release;
  };
  const std::vector<Case> cases = {
      {"reading again", [](auto& channel) { channel->messages().resume(); }},
      {"reading stopped", [](auto& channel) { channel->messages().cancel(); }},
      {"channel gone", [](auto& channel) { channel.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = std::make_shared<FakePort>();
    auto channel = std::make_unique<DcChannel>(port, [] {});
    int taken = 0;
    channel->messages().listen([&](ChannelMessage) { ++taken; }, [] {});
    port->onMessage(ChannelMessage::ofBytes(QByteArray(int(kMiB), 'x')));
    channel->messages().pause();
    for (int i = 0; i < 4; ++i) port->onMessage(ChannelMessage::ofBytes(QByteArray(int(kMiB), 'x')));
    EXPECT_FALSE(port->held);
    port->onMessage(ChannelMessage::ofText(QStringLiteral("h")));
    EXPECT_TRUE(port->held);
    c.release(channel);
    EXPECT_FALSE(port->held);
    EXPECT_EQ(taken, c.what == std::string("reading again") ? 6 : 1);
  }
}

// A receiver that stops reading over a real connection: what reaches it stays bounded while
// the sender waits on its full buffer, and once it reads again every byte arrives in order.
TEST(GstDcChannelTest, AReceiverThatStopsReadingHoldsTheSenderBackAndLosesNothing) {
  auto pair = testing::connectDcPair();
  DcChannel receiving(pair.offered, {});
  DcChannel sending(pair.answered, {});
  qint64 delivered = 0;  // what the connection handed to the receiving side
  auto inner = pair.offered->onMessage;
  pair.offered->onMessage = [&delivered, inner](ChannelMessage m) {
    delivered += m.bytes.size();
    inner(std::move(m));
  };
  MessageReader reader(receiving.messages());
  constexpr int kFrame = 65536;
  constexpr int kFrames = 768;  // 48 MiB
  int sent = 0;
  auto sendAll = [](DcChannel& channel, int* sent) -> QCoro::Task<void> {
    for (int i = 0; i < kFrames; ++i) {
      auto sending = channel.sendBytes(QByteArray(kFrame, char(i % 251)));
      co_await sending;
      ++*sent;
    }
  };
  auto sender = launch(sendAll(sending, &sent));
  // The sender's buffer fills because the receiver holds it back.
  ASSERT_TRUE(waitUntil([&] { return pair.answered->bufferedAmount() > DcChannel::kMaxBuffered; }, 60000))
      << "delivered " << delivered;
  testing::spin(1000);  // nothing more gets through while nobody reads
  EXPECT_FALSE(sender->done);
  EXPECT_LT(delivered, 20 * kMiB);  // 4 MiB read ahead, 4 MiB waiting, 4 MiB posted, the window
  EXPECT_LT(sent, kFrames);

  qint64 got = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto m = runTask(reader.next(), 60000);
    ASSERT_TRUE(m && !m->isText) << i;
    ASSERT_EQ(m->bytes, QByteArray(kFrame, char(i % 251))) << i;
    got += m->bytes.size();
  }
  EXPECT_EQ(got, qint64(kFrames) * kFrame);
  ASSERT_TRUE(waitUntil([&] { return sender->done; }, 60000));
  EXPECT_FALSE(sender->error) << sender->errorText().toStdString();
  reader.cancel();
  pair.close();
}

// The receiver stops reading until the sender's SCTP association has no room left, so the
// sender's streaming thread waits inside the encoder; then one side closes, the other after
// it. Neither close waits for the media stack, the interface thread keeps answering, and
// every pipeline still comes to a stop.
TEST(GstDcChannelTest, ClosingWhileTheEncoderWaitsForRoomNeverHoldsTheInterfaceThread) {
  const struct {
    const char* what;
    qint64 readFirst;  // bytes the receiver reads before it goes; 0: it never reads
    bool senderFirst;
  } rows[] = {
      {"a reading receiver goes away early", 2 * kMiB, false},
      {"a reading receiver goes away later", 12 * kMiB, false},
      {"a reading receiver goes away much later", 40 * kMiB, false},
      {"a receiver that stopped reading goes away", 0, false},
      {"the sender closes first", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::LoopWatch watch;
    auto pair = testing::connectDcPair();
    auto receiving = std::make_unique<DcChannel>(pair.offered, [] {});
    auto sending = std::make_unique<DcChannel>(pair.answered, [] {});
    qint64 got = 0;
    std::optional<MessageReader> reader;
    if (row.readFirst > 0) {
      receiving->messages().listen([&got](ChannelMessage m) { got += m.bytes.size(); }, [] {});
    } else {
      reader.emplace(receiving->messages());  // never reads
    }
    auto sendAll = [](DcChannel& channel) -> QCoro::Task<void> {
      for (int i = 0; i < 65536; ++i) {
        auto piece = channel.sendBytes(QByteArray(65536, char(i)));
        co_await piece;
      }
    };
    auto sender = launch(sendAll(*sending));
    if (row.readFirst > 0) {
      ASSERT_TRUE(waitUntil([&] { return got > row.readFirst; }, 60000));
    } else {
      ASSERT_TRUE(waitUntil([&] { return pair.answered->bufferedAmount() > DcChannel::kMaxBuffered; }, 60000));
      testing::spin(300);
    }

    // Each side closes its channel, then its connection, as a link does.
    auto closeSide = [](DcPeer& peer, DcPort& port) {
      QElapsedTimer clock;
      clock.start();
      port.close();
      peer.close();
      return clock.elapsed();
    };
    const qint64 first = row.senderFirst ? closeSide(*pair.answerer, *pair.answered) : closeSide(*pair.offerer, *pair.offered);
    testing::spin(1500);
    const qint64 second = row.senderFirst ? closeSide(*pair.offerer, *pair.offered) : closeSide(*pair.answerer, *pair.answered);
    EXPECT_LT(first, 1000);
    EXPECT_LT(second, 1000);
    ASSERT_TRUE(waitUntil([&] { return sender->done; }, 30000));
    EXPECT_TRUE(sender->failedWith<StateError>());
    if (reader) reader->cancel();
    testing::spin(500);
    EXPECT_LT(watch.worstLateMs(), 1000) << "as measured " << watch.worstMeasuredMs() << " ms";
    EXPECT_TRUE(gst::waitForStops(20000));
  }
}

TEST(DcCandidateTest, ReadsWhatASignalCarries) {
  const struct {
    Json c;
    std::optional<DcCandidate> read;
  } rows[] = {
      {Json{{"candidate", "candidate:1 1 udp 5 127.0.0.1 9 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}},
       DcCandidate{QStringLiteral("candidate:1 1 udp 5 127.0.0.1 9 typ host"), QStringLiteral("0"), 0}},
      {Json{{"candidate", "c"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 1.9}}, DcCandidate{QStringLiteral("c"), std::nullopt, 1}},
      {Json{{"candidate", 5}, {"sdpMid", 7}, {"sdpMLineIndex", "0"}}, DcCandidate{QString(), std::nullopt, std::nullopt}},
      {Json("text"), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.dump());
    const auto read = DcCandidate::fromJson(row.c);
    ASSERT_EQ(read.has_value(), row.read.has_value());
    if (!read) continue;
    EXPECT_EQ(read->candidate, row.read->candidate);
    EXPECT_EQ(read->sdpMid, row.read->sdpMid);
    EXPECT_EQ(read->sdpMLineIndex, row.read->sdpMLineIndex);
    const auto again = DcCandidate::fromJson(read->toJson());
    EXPECT_EQ(again->sdpMLineIndex, read->sdpMLineIndex);
  }
}

}  // namespace
}  // namespace pelk::test
