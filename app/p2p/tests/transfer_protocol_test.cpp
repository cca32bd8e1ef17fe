/*
 * Runs the sending and receiving halves of the file transfer protocol over in-memory channels and
 * compares the messages on the wire with exact expected text. The receiver opens with a "get"
 * naming an offset, the sender answers with binary data, "h" messages at block ends and an "end",
 * and the receiver closes with "ok". Some tests join a real sender to a real receiver. Others
 * queue scripted messages for one side and check the error it throws, whether a retry is allowed
 * and what "err" it sends. The memory sink carries the verified position from one attempt to the
 * next, which is what resuming relies on.
 */
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include "media/media_util.h"
#include "memory_transfer.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::MemoryChannel;
using testing::MemorySink;
using testing::MemorySource;
using testing::runTask;

// The span one "h" message covers, 16 MiB, and also the grid for resume offsets: a "get" must name
// a multiple of it or the exact file size.
constexpr qint64 kBlock = 16777216;
// The opening request of a receiver that verifies hashes. One that does not adds "hash":false, so
// hashing is on when the key is absent. Tests compare it as text, so key order and spacing matter.
const QString kGetZip = QStringLiteral(R"({"t":"get","o":0,"zip":"gzip-chunks-v1"})");

// Binary messages are reduced to their length, so a matching transcript proves order and sizes but
// not content. Tests that care about the bytes check them separately.
QStringList transcript(const std::vector<ChannelMessage>& sent) {
  QStringList out;
  for (const auto& m : sent) out << (m.isText ? m.text : QStringLiteral("bin:%1").arg(m.bytes.size()));
  return out;
}

// The fixed seed gives the same bytes on every run, so whether a piece compresses does not vary
// between runs. The buffer may start uninitialized because the loop writes each byte.
QByteArray randomBytes(qsizetype n, quint32 seed) {
  QByteArray out(n, Qt::Uninitialized);
  QRandomGenerator gen(seed);
  for (qsizetype i = 0; i < n; ++i) out[i] = char(gen.generate() & 0xff);
  return out;
}

// A null pointer means that side ended without an exception.
struct Outcome {
  std::exception_ptr senderError;
  std::exception_ptr receiverError;
};

// Runs a real sender against a real receiver over an in-memory pair.
Outcome transfer(std::shared_ptr<MemoryChannel> a, std::shared_ptr<MemoryChannel> b,
                 std::shared_ptr<TransferSource> source, std::shared_ptr<ReceiveSink> sink, qint64 size,
                 TransferProtocol protocol, bool verify, bool compress) {
  // The sender is launched first and waits for the receiver's "get", while runTask drives the
  // receiver to its end. A receiver failure is stored instead of leaving the function, because the
  // launched task still works on the local sender and has to finish before that goes away.
  Outcome out;
  FileSender sender(a, source, protocol, {}, compress);
  FileReceiver receiver(b, sink, size, protocol, verify);
  auto sent = testing::launch(sender.run());
  try {
    runTask(receiver.run());
  } catch (...) {
    out.receiverError = std::current_exception();
  }
  testing::waitUntil([&] { return sent->done; });
  out.senderError = sent->error;
  return out;
}

// Here verify is the receiver's choice and compress the sender's. The receiver offers zip in its
// "get" in all the cases, so with compress off the sender declines an offer that was made.
struct ExactCase {
  const char* name;
  TransferProtocol protocol;
  bool verify;
  bool compress;
};

class ExactFrames : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactFrames, SixteenMebibytesAndOneZeroByte) {
  const ExactCase c = GetParam();
  // One byte more than a block gives a full block and a last block of a single byte, so both a
  // regular block end and a short final one are covered.
  const QByteArray zeros(kBlock + 1, '\0');
  auto [a, b] = MemoryChannel::pair();
  auto sink = std::make_shared<MemorySink>();
  const Outcome out = transfer(a, b, std::make_shared<MemorySource>(zeros), sink, zeros.size(),
                               c.protocol, c.verify, c.compress);
  ASSERT_FALSE(out.senderError);
  ASSERT_FALSE(out.receiverError);

  const QString get = c.verify ? kGetZip
                               : QStringLiteral(R"({"t":"get","o":0,"hash":false,"zip":"gzip-chunks-v1"})");
  // The receiver's whole side of the talk is two messages: the request and the confirmation after
  // "end".
  EXPECT_EQ(transcript(b->sent), (QStringList{get, QStringLiteral(R"({"t":"ok"})")}));

  QStringList expected;
  if (c.compress) {
    // Every 256 KiB piece goes as one "z" and one gzip member expanding to the zeros.
    for (int i = 0; i < 64; ++i) {
      // Messages alternate, so piece i has its "z" at index 2i and its gzip bytes at 2i+1; 64
      // pieces of 262144 bytes make the 16777216 of the block. The check guards the indexing below
      // if too few messages were sent.
      ASSERT_LT(size_t(2 * i + 1), a->sent.size());
      const QByteArray packed = a->sent[size_t(2 * i + 1)].bytes;
      EXPECT_EQ(expandPiece(packed, 262144), QByteArray(262144, '\0'));
      // The packed size comes from the bytes really sent, since the exact gzip length is the
      // compressor's business. What is checked is that "c" agrees with the binary message after
      // it.
      expected << QStringLiteral(R"({"t":"z","n":262144,"c":%1})").arg(packed.size())
               << QStringLiteral("bin:%1").arg(packed.size());
    }
  } else {
    // The count is exact because the frame size divides the block: frames of 262144 bytes give 64.
    for (qint64 i = 0; i < kBlock / c.protocol.frameSize; ++i) {
      expected << QStringLiteral("bin:%1").arg(c.protocol.frameSize);
    }
  }
  // Without verification the "h" messages are still sent at each block end, with null in place of
  // the hash.
  const QString first = c.verify ? QStringLiteral("\"CArPNaUHrJhJz8ukfcKtg+AbdWY6UWJ5yLnSQ7cZZD4=\"")
                                 : QStringLiteral("null");
  const QString second = c.verify ? QStringLiteral("\"bjQLnP+zepicpUTmu3gKLHiQHT+zNzh2hRGjBhevoB0=\"")
                                  : QStringLiteral("null");
  // The last byte goes plain even with compression on, because pieces under 1024 bytes are not
  // compressed. Its "h" starts at 16777216, the beginning of the second block.
  expected << QStringLiteral(R"({"t":"h","o":0,"h":%1})").arg(first) << QStringLiteral("bin:1")
           << QStringLiteral(R"({"t":"h","o":16777216,"h":%1})").arg(second)
           << QStringLiteral(R"({"t":"end"})");
  EXPECT_EQ(transcript(a->sent), expected);
  // The last three messages are the single byte, its "h" and "end", so the third from the end is
  // the byte.
  EXPECT_EQ(a->sent[a->sent.size() - 3].bytes, QByteArray(1, '\0'));
  EXPECT_EQ(sink->data, zeros);
  // Progress is recorded per block, at 16777216 and then 16777217. This holds for the case without
  // hashes too, where a null "h" is enough to pass the block.
  EXPECT_EQ(sink->verifiedLog, (std::vector<qint64>{kBlock, kBlock + 1}));
  EXPECT_TRUE(sink->finished);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, ExactFrames,
    ::testing::Values(ExactCase{"DataChannelGzip", TransferProtocol::dataChannel, true, true},
                      ExactCase{"DataChannelPlain", TransferProtocol::dataChannel, true, false},
                      ExactCase{"Lan", TransferProtocol::lan, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferProtocol, MixedDataArrivesWholeWithSavedBytesCounted) {
  // Random and compressible stretches, crossing a block edge.
  QByteArray data = randomBytes(700000, 7);
  // The file is 700000 + 16777216 + 5000 = 17482216 bytes, so the block edge falls inside the run
  // of 'a' and the second block holds 705000 bytes.
  data += QByteArray(kBlock, 'a');
  data += randomBytes(5000, 8);
  auto [a, b] = MemoryChannel::pair();
  auto sink = std::make_shared<MemorySink>();
  qint64 wire = 0, saved = 0, progress = 0;
  FileSender sender(a, std::make_shared<MemorySource>(data), TransferProtocol::dataChannel, {}, true);
  FileReceiver receiver(b, sink, data.size(), TransferProtocol::dataChannel, true,
                        [&](qint64 o) { progress = o; },
                        [&](qint64 w, qint64 s) { wire = w, saved = s; });
  auto sent = testing::launch(sender.run());
  runTask(receiver.run());
  ASSERT_TRUE(testing::waitUntil([&] { return sent->done; }));
  EXPECT_FALSE(sent->error);
  EXPECT_EQ(sink->data, data);
  EXPECT_EQ(progress, data.size());
  // Bytes received plus bytes saved by compression must make up the file size, whichever pieces
  // went packed.
  EXPECT_EQ(wire + saved, data.size());
  EXPECT_GT(saved, kBlock / 2);
  // Random pieces go plain: at least as many plain bytes as random input.
  qint64 plainBytes = 0;
  for (size_t i = 0; i < a->sent.size(); ++i) {
    // A binary message directly after a "z" is packed data and is left out of the plain count.
    const bool afterZ = i > 0 && a->sent[i - 1].isText && a->sent[i - 1].text.startsWith(QStringLiteral(R"({"t":"z")"));
    if (!a->sent[i].isText && !afterZ) plainBytes += a->sent[i].bytes.size();
  }
  // The bound is 705000 random bytes less one piece, 442856. The first two pieces are wholly
  // random and give 524288 plain bytes; the third mixes random bytes with 'a' and may go packed.
  EXPECT_GE(plainBytes, 705000 - 262144);
}

TEST(TransferProtocol, EmptyFileAndResumeAtSizeSendEndAtOnce) {
  for (const qint64 size : {qint64(0), qint64(3000)}) {
    auto [a, b] = MemoryChannel::pair();
    auto sink = std::make_shared<MemorySink>();
    sink->data = QByteArray(size, 'x');
    // The sink already holds the whole file as verified, so the receiver asks from offset `size`.
    // For 3000 that is off the block grid but allowed, being the file's end. No block is left to
    // cover, so "end" comes without any "h".
    sink->verifiedAt = size;
    const Outcome out = transfer(a, b, std::make_shared<MemorySource>(QByteArray(size, 'x')), sink,
                                 size, TransferProtocol::lan, false, true);
    EXPECT_FALSE(out.senderError);
    EXPECT_FALSE(out.receiverError);
    EXPECT_EQ(transcript(a->sent), QStringList{QStringLiteral(R"({"t":"end"})")});
    EXPECT_TRUE(sink->finished);
  }
}

TEST(TransferProtocol, CompressionKeptOnlyWhenItSavesEnough) {
  // Zeros compress very well, so this refusal is due to length alone: 1024 bytes is the shortest
  // piece taken.
  EXPECT_FALSE(compressPiece(QByteArray(1023, '\0')));
  ASSERT_TRUE(compressPiece(QByteArray(1024, '\0')));
  EXPECT_EQ(expandPiece(*compressPiece(QByteArray(1024, '\0')), 1024), QByteArray(1024, '\0'));
  EXPECT_FALSE(compressPiece(randomBytes(262144, 1)));
  // Half random: saves well under 5 % plus 64 bytes? No: about half, so it is kept.
  EXPECT_TRUE(compressPiece(randomBytes(2048, 2) + QByteArray(2048, 'z')));
  // 97 % random saves less than 5 %.
  EXPECT_FALSE(compressPiece(randomBytes(9700, 3) + QByteArray(300, 'z')));
}

// Both requests are queued before the sender starts, so the second one's choices hold from the
// first piece. Its offset is ignored: all 786432 bytes go out as three frames, where starting at
// 262144 would give two.
TEST(TransferProtocol, SecondGetChangesOnlyTheChoices) {
  const QByteArray data(3 * 262144, 'q');
  auto [a, b] = MemoryChannel::pair();
  a->feedText(kGetZip);
  a->feedText(QStringLiteral(R"({"t":"get","o":262144,"hash":false})"));
  FileSender sender(a, std::make_shared<MemorySource>(data), TransferProtocol::lan, {}, true);
  auto sent = testing::launch(sender.run());
  ASSERT_TRUE(testing::waitUntil([&] { return !a->sent.empty() && a->sent.back().text.contains("end"); }));
  // From offset 0, plain 1 MiB pieces (zip off), no hash.
  EXPECT_EQ(transcript(a->sent),
            (QStringList{"bin:262144", "bin:262144", "bin:262144", R"({"t":"h","o":0,"h":null})",
                         R"({"t":"end"})"}));
  // After "end" the sender keeps waiting for this confirmation; run() does not finish without it.
  a->feedText(QStringLiteral(R"({"t":"ok"})"));
  ASSERT_TRUE(testing::waitUntil([&] { return sent->done; }));
  EXPECT_FALSE(sent->error);
}

// A failure the side under test must report, with the frame it sends first.
struct FailureCase {
  const char* name;
  std::vector<QString> frames;  // "bin:N" gives N bytes of 'x', "gz:N" junk of N bytes
  // Closes the incoming stream after the queued frames, as when the link drops.
  bool closeAfter;
  QString message;
  // What the exception's retry() must return, that is, whether another attempt may follow.
  bool retry;
  QString errSent;  // empty: no "err"
};

// The count follows the four characters of the prefix, so "bin:1001" feeds 1001 bytes. Other
// strings go out unchanged as text, including ones that are not valid JSON.
void feed(MemoryChannel& ch, const std::vector<QString>& frames) {
  for (const QString& f : frames) {
    if (f.startsWith("bin:")) {
      ch.feedBytes(QByteArray(f.mid(4).toInt(), 'x'));
    } else {
      ch.feedText(f);
    }
  }
}

// Looks at the final message alone, so a match also shows that nothing was sent after the "err".
// The result is empty when the side sent nothing or ended with another message.
QString lastErr(const MemoryChannel& ch) {
  if (ch.sent.empty() || !ch.sent.back().isText || !ch.sent.back().text.startsWith(R"({"t":"err")")) {
    return {};
  }
  return ch.sent.back().text;
}

// The text is inserted without JSON escaping, so it must hold no quotes or backslashes.
QString errText(const QString& m) { return QStringLiteral(R"({"t":"err","m":"%1"})").arg(m); }

class ReceiverFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReceiverFailures, ReportsAndKeepsVerifiedBytes) {
  const FailureCase c = GetParam();
  // A file shorter than one block, so a single "h" with offset 0 is due after byte 3000.
  const qint64 size = 3000;
  auto [a, b] = MemoryChannel::pair();
  feed(*b, c.frames);
  if (c.closeAfter) b->incoming.close();
  auto sink = std::make_shared<MemorySink>();
  FileReceiver receiver(b, sink, size, TransferProtocol::dataChannel, true);
  try {
    runTask(receiver.run());
    FAIL() << "no failure";
  } catch (const TransferException& e) {
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.retry(), c.retry);
  }
  EXPECT_EQ(lastErr(*b), c.errSent.isEmpty() ? QString() : errText(c.errSent));
  // A failure pauses the sink once and leaves the partial file in place, even in the rows where no
  // retry is allowed.
  EXPECT_EQ(sink->pauses, 1);
  EXPECT_FALSE(sink->discarded);
  EXPECT_FALSE(sink->finished);
}

// After a "z" the next messages must be binary until "c" bytes have come; the row using this text
// breaks in after 5 of 10.
const QString kZipNotWhole = QStringLiteral("Сжатый кусок пришёл не целиком");
// A "z" is accepted when both numbers are integers, "n" is from 1 to 262144 and fits in the rest
// of the file, and "c" is at least 1 and less than "n". In NPastFile, 1000 + 2001 = 3001 is one
// byte past the end.
const QString kBadZ = QStringLiteral("Неверный размер сжатого куска");
// An "h" must arrive exactly at a block's end and carry that block's start as an integer; the
// string "0" and a number beyond signed 64 bits are refused alike.
const QString kOutOfOrder = QStringLiteral("Куски файла пришли не по порядку — скачайте заново");

// A broken link or an early "end" is reported locally with no "err" sent, while bad data is also
// reported to the sender. EndBeforeLastHash shows that having all 3000 bytes is not enough: the
// closing "h" must come before "end". ZipLonger delivers 6 + 5 = 11 bytes where 10 were declared.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ReceiverFailures,
    ::testing::Values(
        FailureCase{"StreamEnds", {"bin:10"}, true, "Связь с отправителем прервалась", true, ""},
        FailureCase{"EarlyEnd", {"bin:100", R"({"t":"end"})"}, false,
                    "Передача закончилась раньше времени: 100 из 3000", true, ""},
        FailureCase{"EndBeforeLastHash", {"bin:3000", R"({"t":"end"})"}, false,
                    "Передача закончилась раньше времени: 3000 из 3000", true, ""},
        FailureCase{"ZipLonger", {R"({"t":"z","n":2000,"c":10})", "bin:6", "bin:5"}, false,
                    "Повреждённый сжатый кусок", true, "Повреждённый сжатый кусок"},
        FailureCase{"ZipNotGzip", {R"({"t":"z","n":2000,"c":10})", "bin:4", "bin:6"}, false,
                    "Сжатый файл повреждён — скачайте заново", true,
                    "Сжатый файл повреждён — скачайте заново"},
        FailureCase{"PastBlockEnd", {"bin:2000", "bin:1001"}, false, "Пришло больше, чем в файле", true,
                    "Пришло больше, чем в файле"},
        FailureCase{"TextInsideZip", {R"({"t":"z","n":2000,"c":10})", "bin:5", "not json"}, false,
                    kZipNotWhole, true, kZipNotWhole},
        FailureCase{"ZeroN", {R"({"t":"z","n":0,"c":1})"}, false, kBadZ, true, kBadZ},
        FailureCase{"NPastPiece", {R"({"t":"z","n":262145,"c":10})"}, false, kBadZ, true, kBadZ},
        FailureCase{"CZero", {R"({"t":"z","n":2000,"c":0})"}, false, kBadZ, true, kBadZ},
        FailureCase{"CNotSmaller", {R"({"t":"z","n":2000,"c":2000})"}, false, kBadZ, true, kBadZ},
        FailureCase{"NFraction", {R"({"t":"z","n":2000.5,"c":10})"}, false, kBadZ, true, kBadZ},
        FailureCase{"CMissing", {R"({"t":"z","n":2000})"}, false, kBadZ, true, kBadZ},
        FailureCase{"NPastFile", {"bin:1000", R"({"t":"z","n":2001,"c":10})"}, false, kBadZ, true, kBadZ},
        FailureCase{"HashWrongStart", {"bin:3000", R"({"t":"h","o":1,"h":null})"}, false, kOutOfOrder,
                    true, kOutOfOrder},
        FailureCase{"HashStartNotInteger", {"bin:3000", R"({"t":"h","o":"0","h":null})"}, false,
                    kOutOfOrder, true, kOutOfOrder},
        FailureCase{"HashStartHuge", {"bin:3000", R"({"t":"h","o":18446744073709551615,"h":null})"},
                    false, kOutOfOrder, true, kOutOfOrder},
        FailureCase{"HashBeforeBlockEnd", {"bin:100", R"({"t":"h","o":0,"h":null})"}, false,
                    kOutOfOrder, true, kOutOfOrder},
        FailureCase{"HashMismatch",
                    {"bin:3000", R"({"t":"h","o":0,"h":"CArPNaUHrJhJz8ukfcKtg+AbdWY6UWJ5yLnSQ7cZZD4="})"},
                    false, "Файл пришёл повреждённым — скачайте заново", true,
                    "Файл пришёл повреждённым — скачайте заново"},
        FailureCase{"HashNull", {"bin:3000", R"({"t":"h","o":0,"h":null})"}, false,
                    "Файл пришёл повреждённым — скачайте заново", true,
                    "Файл пришёл повреждённым — скачайте заново"},
        FailureCase{"SenderErr", {R"({"t":"err","m":"Нет места"})"}, false, "Нет места", false,
                    "Нет места"},
        FailureCase{"SenderErrWithoutText", {R"({"t":"err"})"}, false, "Отправитель прервал передачу",
                    false, "Отправитель прервал передачу"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferProtocol, ReceiverRejectsAnOffGridPartialWithoutAsking) {
  auto [a, b] = MemoryChannel::pair();
  auto sink = std::make_shared<MemorySink>();
  // 5 is neither a multiple of the block size nor the file size, so the receiver gives up before
  // sending its "get". The sink is not paused, as the transfer had not begun.
  sink->startAt = 5;
  FileReceiver receiver(b, sink, 3000, TransferProtocol::dataChannel, true);
  try {
    runTask(receiver.run());
    FAIL();
  } catch (const TransferException& e) {
    EXPECT_EQ(e.message(), "Недокачанный файл повреждён (5 из 3000)");
    EXPECT_FALSE(e.retry());
  }
  EXPECT_TRUE(b->sent.empty());
  EXPECT_EQ(sink->pauses, 0);
}

TEST(TransferProtocol, FailedSendsBreakTheLinkOnBothSides) {
  auto [a, b] = MemoryChannel::pair();
  // The receiver's first send is its "get", so it fails at once. The sender below is first given a
  // request and fails when it starts to answer.
  b->failSends = true;
  FileReceiver receiver(b, std::make_shared<MemorySink>(), 3000, TransferProtocol::dataChannel, true);
  try {
    runTask(receiver.run());
    FAIL();
  } catch (const TransferException& e) {
    EXPECT_EQ(e.message(), "Связь с отправителем прервалась");
    EXPECT_TRUE(e.retry());
  }
  a->failSends = true;
  a->feedText(kGetZip);
  FileSender sender(a, std::make_shared<MemorySource>(QByteArray(3000, 'x')), TransferProtocol::lan);
  try {
    runTask(sender.run());
    FAIL();
  } catch (const TransferException& e) {
    EXPECT_EQ(e.message(), "Связь с получателем прервалась");
    EXPECT_TRUE(e.retry());
  }
}

// A damaged second block fails the attempt, keeps the first, and the next attempt resumes there.
TEST(TransferProtocol, DamagedBlockKeepsVerifiedBlocksForTheNextAttempt) {
  const QByteArray data = randomBytes(kBlock + 5000, 11);
  auto sink = std::make_shared<MemorySink>();
  {
    auto [a, b] = MemoryChannel::pair();
    FileReceiver receiver(b, sink, data.size(), TransferProtocol::dataChannel, true);
    auto received = testing::launch(receiver.run());
    ASSERT_TRUE(testing::waitUntil([&] { return !b->sent.empty(); }));
    testing::feedBlock(*b, data.left(kBlock), 0, 65536);
    // The damaged tail has the right length, so nothing but the hash comparison can catch it.
    b->feedBytes(QByteArray(5000, 'j'));
    b->feedText(QStringLiteral(R"({"t":"h","o":16777216,"h":"AAAA"})"));
    ASSERT_TRUE(testing::waitUntil([&] { return received->done; }));
    EXPECT_EQ(received->errorText(), "Файл пришёл повреждённым — скачайте заново");
    const auto e = received->errorAs<TransferException>();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->retry());
    EXPECT_EQ(lastErr(*b), errText("Файл пришёл повреждённым — скачайте заново"));
    // The 5000 bad bytes do not move the verified position, which stays at the end of the first
    // block.
    EXPECT_EQ(sink->verifiedAt, kBlock);
  }
  auto [a, b] = MemoryChannel::pair();
  const Outcome out = transfer(a, b, std::make_shared<MemorySource>(data), sink, data.size(),
                               TransferProtocol::dataChannel, true, true);
  EXPECT_FALSE(out.senderError);
  EXPECT_FALSE(out.receiverError);
  // The new request starts at the second block, and the comparison below shows that the good tail
  // replaced the damaged one.
  EXPECT_EQ(b->sent.front().text, R"({"t":"get","o":16777216,"zip":"gzip-chunks-v1"})");
  EXPECT_EQ(sink->data, data);
}

class SenderFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SenderFailures, Reports) {
  const FailureCase c = GetParam();
  auto [a, b] = MemoryChannel::pair();
  auto source = std::make_shared<MemorySource>(QByteArray(3000, 'x'));
  // These two rows need a faulty source, and the expected "err" text selects it. Rewording those
  // messages in the table means changing these conditions as well. Dropping one byte after
  // construction makes the read come up one short of 3000.
  if (c.errSent == "Файла больше нет на устройстве отправителя") source->failReads = true;
  if (c.errSent.startsWith("Файл изменился")) source->data.chop(1);
  feed(*a, c.frames);
  if (c.closeAfter) a->incoming.close();
  FileSender sender(a, source, TransferProtocol::lan);
  try {
    runTask(sender.run());
    FAIL() << "no failure";
  } catch (const TransferException& e) {
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.retry(), c.retry);
  }
  EXPECT_EQ(lastErr(*a), c.errSent.isEmpty() ? QString() : errText(c.errSent));
  EXPECT_FALSE(a->incoming.flowing()) << "the sender stops listening";
}

// The sender's own error and the text it sends to the receiver differ, hence two constants.
const QString kBadOffset = QStringLiteral("Получатель попросил неверное место файла");
const QString kBadOffsetErr = QStringLiteral("Неверное место для докачки");

// Offsets must be non-negative integers on the block grid and within the file: 16777216 is on the
// grid but past 3000, and 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. When
// the receiver stops, fails or disconnects, the sender sends no "err" and allows a retry.
// NoOkAfterEnd asks from 3000, the file's end, so "end" is due at once and the queued "err" stands
// where "ok" was expected.
INSTANTIATE_TEST_SUITE_P(
    Protocol, SenderFailures,
    ::testing::Values(
        FailureCase{"ClosedBeforeGet", {}, true, "Получатель отключился", true, ""},
        FailureCase{"StopBeforeGet", {R"({"t":"stop"})"}, false, "Получатель отключился", true, ""},
        FailureCase{"OffsetOffGrid", {R"({"t":"get","o":5})"}, false, kBadOffset, false, kBadOffsetErr},
        FailureCase{"OffsetNegative", {R"({"t":"get","o":-1})"}, false, kBadOffset, false, kBadOffsetErr},
        FailureCase{"OffsetPastSize", {R"({"t":"get","o":16777216})"}, false, kBadOffset, false,
                    kBadOffsetErr},
        FailureCase{"OffsetText", {R"({"t":"get","o":"0"})"}, false, kBadOffset, false, kBadOffsetErr},
        FailureCase{"OffsetPast2To53", {R"({"t":"get","o":9007199254740993})"}, false, kBadOffset, false,
                    kBadOffsetErr},
        FailureCase{"OffsetHugeDouble", {R"({"t":"get","o":1e300})"}, false, kBadOffset, false,
                    kBadOffsetErr},
        FailureCase{"StoppedDuring", {R"({"t":"get","o":0})", R"({"t":"stop"})"}, false,
                    "Получатель остановил передачу", true, ""},
        FailureCase{"ErrDuring", {R"({"t":"get","o":0})", R"({"t":"err","m":"Диск полон"})"}, false,
                    "Диск полон", true, ""},
        FailureCase{"ClosedDuring", {R"({"t":"get","o":0})"}, true, "Получатель остановил передачу", true,
                    ""},
        FailureCase{"ReadError", {R"({"t":"get","o":0})"}, false, "Файл не читается: нет доступа", false,
                    "Файла больше нет на устройстве отправителя"},
        FailureCase{"ShortRead", {R"({"t":"get","o":0})"}, false, "Файл изменился", false,
                    "Файл изменился на устройстве отправителя — отправьте его заново"},
        FailureCase{"NoOkAfterEnd", {R"({"t":"get","o":3000})", R"({"t":"err"})"}, false,
                    "Получатель не подтвердил, что всё получил", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelk
