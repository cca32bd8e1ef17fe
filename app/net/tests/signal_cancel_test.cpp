/*
 * Pins two small contracts. A peer signal's envelope gains the chat id on encoding, and decoding
 * checks that id and takes it out again. A cancellation token ends either cancelled or committed,
 * and each token test drives it to one end and then shows that the other is closed.
 */
#include <gmock/gmock.h>

#include "net/peer_signal.h"
#include "platform/transfer_cancellation.h"

namespace pelk {
namespace {

using ::testing::ElementsAre;

TEST(PeerSignalTest, EnvelopeCarriesTheChat) {
  const QByteArray bytes = PeerSignal::encode(Json{{"k", "x"}, {"chat", 5}}, 7);
  EXPECT_EQ(bytes, R"({"k":"x","chat":7})");
  EXPECT_EQ(PeerSignal::decode(bytes, 7), Json({{"k", "x"}}));
  try {
    PeerSignal::decode(bytes, 8);
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "Сигнал из другого чата");
  }
  // An array, bytes that are not UTF-8 and an object without a chat must each surface as
  // FormatError.
  for (const QByteArray& bad : {QByteArray("[1]"), QByteArray("\xff{}"), QByteArray("{\"k\":1}")}) {
    EXPECT_THROW(PeerSignal::decode(bad, 7), FormatError) << bad.constData();
  }
  const PeerSignal offer{1, 2, 3, Json{{"k", "fx-offer"}}};
  const PeerSignal bare{1, 2, 3, Json::object()};
  EXPECT_EQ(offer.kind(), "fx-offer");
  EXPECT_EQ(bare.kind(), "");
}

TEST(TransferCancellationTest, HooksRunOnceInOrder) {
  TransferCancellation c;
  std::vector<int> ran;
  c.onCancel([&] { ran.push_back(1); });
  // Declared before it is assigned, so that the hook can capture it by reference and call it while
  // running.
  std::function<void()> unhook2;
  unhook2 = c.onCancel([&] {
    ran.push_back(2);
    unhook2();  // a hook may unregister itself
  });
  auto unhook3 = c.onCancel([&] { ran.push_back(3); });
  unhook3();
  EXPECT_TRUE(c.canCancel());
  c.cancel();
  c.cancel();
  EXPECT_THAT(ran, ElementsAre(1, 2));
  EXPECT_THROW(c.check(), TransferCancelled);
  c.onCancel([&] { ran.push_back(4); });  // after cancel: at once
  EXPECT_THAT(ran, ElementsAre(1, 2, 4));
  EXPECT_THROW(c.commit(), TransferCancelled);
}

TEST(TransferCancellationTest, CommitEndsCancelling) {
  TransferCancellation c;
  int ran = 0;
  c.onCancel([&] { ++ran; });
  c.commit();
  // Added after the commit, this hook must stay unrun, whereas one added after a cancel runs at
  // once.
  c.onCancel([&] { ++ran; });
  EXPECT_FALSE(c.canCancel());
  c.cancel();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(c.cancelled());
  EXPECT_NO_THROW(c.check());
}

}  // namespace
}  // namespace pelk
