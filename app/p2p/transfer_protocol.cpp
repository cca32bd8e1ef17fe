/*
 * Moves one file over a message channel, with resume, a SHA-256 per block and optional gzip
 * pieces. The receiver opens with a JSON "get" naming its offset; the sender answers with binary
 * frames, an "h" text closing each block and a final "end", then waits for "ok". A compressed
 * piece is announced by a "z" text with its plain and packed sizes. The sender hears the receiver
 * through callbacks that write a shared state its send loop polls, while the receiver pulls
 * messages in order through MessageReader. Failures travel as TransferException, whose flags
 * decide whether the peer is told.
 */
#include "transfer_protocol.h"

#include <cmath>
#include <limits>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "json.h"
#include <openssl/evp.h>
#include <zlib.h>

#include "media/media_util.h"

namespace pelk {

// Both use the block size that onGrid() checks, so an offset reached over one is also accepted
// over the other.
const TransferProtocol TransferProtocol::dataChannel{65536, kBlockSize};
const TransferProtocol TransferProtocol::lan{262144, kBlockSize};

namespace {


// The receiver refuses a "z" announcing more plain bytes than this, so raising it breaks sending
// to peers that still have the smaller value.
constexpr qint64 kZipPiece = 262144;
constexpr qint64 kPlainPiece = 1048576;
constexpr qint64 kMinZip = 1024;
constexpr char kZipName[] = "gzip-chunks-v1";

std::optional<Json> jsonObject(const QString& text) {
  // Parsing without exceptions gives a discarded value for broken text; both sides skip such a
  // message instead of failing the transfer.
  Json j = Json::parse(text.toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

QString dumpText(const Json& j) { return QString::fromStdString(j.dump()); }

QString kindOf(const Json& j) {
  auto it = j.find("t");
  return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::optional<QString> stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// An exact integer field; nothing when absent, fractional or out of range.
std::optional<qint64> intField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer() is true for them too, and one
  // above the qint64 maximum would wrap to a negative number.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
    return qint64(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// "o" of a "get": a number truncated to an integer, -1 otherwise (also past 2^53, where
// a double no longer holds every integer).
qint64 resumeOffsetOf(const Json& j) {
  constexpr double kExact = 9007199254740992.0;
  auto it = j.find("o");
  if (it == j.end() || !it->is_number()) return -1;
  // An unsigned value too large for qint64 gives nothing here and is caught by the double check
  // below. So 4096.7 gives 4096, while 1e300 gives -1, which onGrid() then refuses.
  if (auto exact = intField(j, "o")) return std::abs(double(*exact)) > kExact ? -1 : *exact;
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::abs(d) > kExact) return -1;
  return qint64(std::trunc(d));
}

bool onGrid(qint64 offset, qint64 size) {
  return offset >= 0 && offset <= size &&
         (offset % TransferProtocol::kBlockSize == 0 || offset == size);
}

// Running SHA-256 of one block.
class BlockHash {
 public:
  BlockHash() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~BlockHash() { EVP_MD_CTX_free(_ctx); }
  BlockHash(const BlockHash&) = delete;
  BlockHash& operator=(const BlockHash&) = delete;
  void add(const QByteArray& bytes) { EVP_DigestUpdate(_ctx, bytes.constData(), size_t(bytes.size())); }
  // Ends the digest, so the object cannot take more bytes afterwards; each block needs a new
  // BlockHash. The result is the base64 of the 32 raw bytes, not hex.
  QString finish() {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(_ctx, digest, &n);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), int(n)).toBase64());
  }

 private:
  EVP_MD_CTX* _ctx;
};

QString linkLost(const QString& peer) {
  return QStringLiteral("Связь с ") + peer + QStringLiteral(" прервалась");
}

// One send; a failure other than a TransferException is the link breaking.
QCoro::Task<void> sendOne(TransferChannel& channel, ChannelMessage message, QString peer) {
  try {
    auto sent = message.isText ? channel.sendText(std::move(message.text))
                               : channel.sendBytes(std::move(message.bytes));
    co_await sent;
  } catch (const TransferException&) {
    throw;
  } catch (...) {
    throw TransferException(linkLost(peer), true);
  }
}

QCoro::Task<void> sendText(TransferChannel& channel, QString text, QString peer) {
  return sendOne(channel, ChannelMessage::ofText(std::move(text)), std::move(peer));
}

QCoro::Task<void> sendBytes(TransferChannel& channel, QByteArray bytes, QString peer) {
  return sendOne(channel, ChannelMessage::ofBytes(std::move(bytes)), std::move(peer));
}

// A send whose failure does not matter.
QCoro::Task<void> sendQuietly(TransferChannel& channel, QString text) {
  try {
    auto sent = channel.sendText(std::move(text));
    co_await sent;
  } catch (...) {
  }
}

QString errFrame(const QString& message) {
  Json j;
  j["t"] = "err";
  j["m"] = message.toStdString();
  return dumpText(j);
}

const QString kPeerReceiver = QStringLiteral("получателем");
const QString kPeerSender = QStringLiteral("отправителем");

struct StreamGuard {
  MessageStream& stream;
  ~StreamGuard() { stream.cancel(); }
};

// A piece of the file as read, with its gzip member being made on a worker.
struct Piece {
  qint64 offset = 0;
  qint64 length = 0;
  QByteArray plain;
  std::optional<QString> readError;
  // The outer optional is empty until compression starts; an empty result inside the future means
  // the piece goes out plain.
  std::optional<QFuture<std::optional<QByteArray>>> packed;

  void startCompression() {
    if (readError || plain.size() < length) return;
    // The worker holds its own QByteArray, so the Piece may be moved or dropped while the job
    // runs.
    packed = QtConcurrent::run([bytes = plain.left(qsizetype(length))]() -> std::optional<QByteArray> {
      try {
        return compressPiece(bytes);
      } catch (...) {
        return std::nullopt;  // sent as it is
      }
    });
  }
};

}  // namespace

// Gives the gzip member only when it saves more than 5% plus 64 bytes. For 262144 bytes the limit
// is 248972.8, the buffer gets 248973 bytes, and the longest result kept is 248972. The kMinZip
// floor also keeps the limit positive: 1024 bytes give 908.8.
std::optional<QByteArray> compressPiece(const QByteArray& plain) {
  if (plain.size() < kMinZip) return std::nullopt;
  struct Deflater {
    z_stream z{};
    Deflater() {
      if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
      }
    }
    ~Deflater() { deflateEnd(&z); }
  };
  // One deflate state per worker thread saves setting it up for each piece. The reset sets
  // total_out back to 0 and clears what a piece that did not fit left behind.
  thread_local Deflater d;
  deflateReset(&d.z);
  // Anything at or past the limit is not kept, so the output never needs more room.
  const double limit = 0.95 * double(plain.size()) - 64.0;
  QByteArray out(qsizetype(limit) + 1, Qt::Uninitialized);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
  d.z.avail_in = uInt(plain.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = uInt(out.size());
  // All input is there and Z_FINISH is asked for at once, so a piece that fits ends in this single
  // call.
  const int rc = deflate(&d.z, Z_FINISH);
  if (rc != Z_STREAM_END) return std::nullopt;  // did not fit: not worth it
  const qint64 length = qint64(d.z.total_out);
  if (double(length) + 64.0 >= 0.95 * double(plain.size())) return std::nullopt;
  out.truncate(qsizetype(length));
  return out;
}

FileSender::FileSender(std::shared_ptr<TransferChannel> channel, std::shared_ptr<TransferSource> source,
                       TransferProtocol protocol, ProgressFn onProgress, bool compress,
                       BytesFn onBytes)
    : _channel(std::move(channel)),
      _source(std::move(source)),
      _protocol(protocol),
      _onProgress(std::move(onProgress)),
      _compress(compress),
      _onBytes(std::move(onBytes)) {}

QCoro::Task<void> FileSender::run() {
  struct State {
    std::optional<qint64> offset;
    bool hash = true;
    bool zip = false;
    bool confirmed = false;
    bool stopped = false;
    std::optional<QString> stopText;
    ArrivalWake wake;
    void stop(std::optional<QString> text) {
      // The first stop wins, so the text of an "err" survives the stream ending right after it.
      if (stopped) return;
      stopped = true;
      stopText = std::move(text);
    }
  };
  auto st = std::make_shared<State>();
  auto channel = _channel;
  auto source = _source;
  const bool compress = _compress;
  MessageStream& stream = channel->messages();
  // Declared after the channel pointer, so it is destroyed first and cancels the stream while the
  // channel is still held, on a throw as well as on success.
  StreamGuard guard{stream};
  stream.listen(
      [st, compress](ChannelMessage m) {
        if (!m.isText) return;
        auto j = jsonObject(m.text);
        if (!j) return;
        const QString kind = kindOf(*j);
        if (kind == QLatin1String("get")) {
          auto hash = j->find("hash");
          // Hashing stays on unless "hash" is exactly the boolean false; a missing or mistyped
          // field keeps it.
          st->hash = !(hash != j->end() && hash->is_boolean() && !hash->get<bool>());
          st->zip = compress && stringField(*j, "zip") == QLatin1String(kZipName);
          // A repeated "get" cannot move the offset, but its hash choice applies from the next
          // block and its zip choice from the next piece.
          if (!st->offset) st->offset = resumeOffsetOf(*j);
        } else if (kind == QLatin1String("ok")) {
          st->confirmed = true;
        } else if (kind == QLatin1String("stop")) {
          st->stop(std::nullopt);
        } else if (kind == QLatin1String("err")) {
          st->stop(stringField(*j, "m").value_or(QStringLiteral("Получатель прервал передачу")));
        } else {
          return;
        }
        st->wake.notify();
      },
      [st] {
        st->stop(std::nullopt);
        st->wake.notify();
      });

  while (!st->offset && !st->stopped) co_await st->wake.wait();
  if (!st->offset) throw TransferException(QStringLiteral("Получатель отключился"), true);

  // Captures of a coroutine lambda live in the lambda object, not in the coroutine frame. This
  // one, readPiece and checkRead are therefore named locals that outlive the tasks they return;
  // calling a temporary would leave the captures dangling.
  const auto failWith = [channel](QString frameText) -> QCoro::Task<void> {
    auto sent = sendQuietly(*channel, errFrame(frameText));
    co_await sent;
  };

  const qint64 size = source->size();
  qint64 offset = *st->offset;
  if (!onGrid(offset, size)) {
    auto told = failWith(QStringLiteral("Неверное место для докачки"));
    co_await told;
    throw TransferException(QStringLiteral("Получатель попросил неверное место файла"), false);
  }
  if (_onProgress) _onProgress(offset);
  const qint64 resume = offset;
  // Payload bytes sent, without the JSON texts. The second value given to _onBytes is what
  // compression saved: 262144 bytes sent as 100000 report 100000 and 162144.
  qint64 wire = 0;

  // Each read is checked before anything of it goes out.
  const auto readPiece = [source](qint64 at, qint64 length) -> QCoro::Task<Piece> {
    // A read error is stored, not thrown, because the piece may be read ahead; checkRead() raises
    // it only when the piece's turn comes, after the earlier one went out.
    Piece piece;
    piece.offset = at;
    piece.length = length;
    try {
      auto read = source->read(at, length);
      piece.plain = co_await read;
    } catch (const std::exception& e) {
      piece.readError = errorText(e);
    } catch (...) {
      piece.readError = QStringLiteral("неизвестная ошибка");
    }
    co_return piece;
  };
  const auto checkRead = [&failWith](Piece& piece) -> QCoro::Task<void> {
    if (piece.readError) {
      auto told = failWith(QStringLiteral("Файла больше нет на устройстве отправителя"));
      co_await told;
      throw TransferException(QStringLiteral("Файл не читается: ") + *piece.readError, false);
    }
    // A short read means the file shrank. Extra bytes are cut off below, so hash, frames and
    // announced length agree.
    if (piece.plain.size() < piece.length) {
      auto told =
          failWith(QStringLiteral("Файл изменился на устройстве отправителя — отправьте его заново"));
      co_await told;
      throw TransferException(QStringLiteral("Файл изменился"), false);
    }
    piece.plain.truncate(qsizetype(piece.length));
  };
  const auto zipPieceAt = [&](qint64 at) {
    // A piece stops at its block's end, because the receiver refuses data past it before the "h":
    // with 100000 bytes left in the block, the piece is 100000, not 262144.
    const qint64 end = std::min(at - at % _protocol.blockSize + _protocol.blockSize, size);
    return std::min(kZipPiece, end - at);
  };
  // With compression the next piece is read and compressed on a worker while this one goes out.
  std::optional<Piece> ahead;

  // The offset is on the grid at the top of each turn, so each turn covers one block. An empty or
  // already complete file skips the loop and sends just "end".
  while (offset < size) {
    const qint64 blockStart = offset;
    const qint64 blockEnd = std::min(blockStart + _protocol.blockSize, size);
    std::optional<BlockHash> hash;
    if (st->hash) hash.emplace();
    while (offset < blockEnd) {
      // Looked at between pieces, so a plain piece of up to 1048576 bytes still goes out in full
      // after a stop arrives.
      if (st->stopped) {
        throw TransferException(st->stopText.value_or(QStringLiteral("Получатель остановил передачу")),
                                true);
      }
      if (!st->zip) {
        // A plain piece goes out frame by frame, each frame read straight from the file.
        ahead.reset();
        const qint64 length = std::min(kPlainPiece, blockEnd - offset);
        for (qint64 at = 0; at < length; at += _protocol.frameSize) {
          auto read = readPiece(offset + at, std::min(_protocol.frameSize, length - at));
          Piece frame = co_await read;
          auto checked = checkRead(frame);
          co_await checked;
          // Hashed before the send, which moves the bytes away.
          if (hash) hash->add(frame.plain);
          auto sent = sendBytes(*channel, std::move(frame.plain), kPeerReceiver);
          co_await sent;
        }
        wire += length;
        offset += length;
        if (_onProgress) _onProgress(offset);
        if (_onBytes) _onBytes(wire, std::max<qint64>(0, offset - resume - wire));
        continue;
      }
      Piece piece;
      if (ahead && ahead->offset == offset) {
        piece = std::move(*ahead);
      } else {
        auto read = readPiece(offset, zipPieceAt(offset));
        piece = co_await read;
        piece.startCompression();
      }
      ahead.reset();
      auto checked = checkRead(piece);
      co_await checked;
      const qint64 length = piece.length;
      // The read is awaited here; its compression then overlaps with the sends below. At most two
      // pieces are held at a time.
      if (offset + length < size) {
        auto read = readPiece(offset + length, zipPieceAt(offset + length));
        ahead = co_await read;
        ahead->startCompression();
      }
      if (hash) hash->add(piece.plain);
      // The future is set here: startCompression() skips just the read errors and short reads on
      // which checkRead() has already thrown.
      std::optional<QByteArray> packed = co_await *piece.packed;
      if (packed) {
        // Must go out before the packed bytes: the receiver counts "c" bytes to find the end of
        // the piece, and takes frames without a "z" as plain.
        Json z;
        z["t"] = "z";
        z["n"] = length;
        z["c"] = packed->size();
        auto sent = sendText(*channel, dumpText(z), kPeerReceiver);
        co_await sent;
      }
      const QByteArray payload = packed ? std::move(*packed) : std::move(piece.plain);
      if (payload.size() <= _protocol.frameSize) {
        auto sent = sendBytes(*channel, payload, kPeerReceiver);
        co_await sent;
      } else {
        // With a frame of 65536, a payload of 200000 goes out as three full frames and one of
        // 3392.
        for (qint64 at = 0; at < payload.size(); at += _protocol.frameSize) {
          auto sent = sendBytes(*channel, payload.mid(qsizetype(at), qsizetype(_protocol.frameSize)),
                                kPeerReceiver);
          co_await sent;
        }
      }
      wire += payload.size();
      offset += length;
      if (_onProgress) _onProgress(offset);
      if (_onBytes) _onBytes(wire, std::max<qint64>(0, offset - resume - wire));
    }
    // Sent even with hashing off, then with a null "h", since the receiver moves its block start
    // forward only on this text.
    Json h;
    h["t"] = "h";
    h["o"] = blockStart;
    if (hash) {
      h["h"] = hash->finish().toStdString();
    } else {
      h["h"] = nullptr;
    }
    auto sent = sendText(*channel, dumpText(h), kPeerReceiver);
    co_await sent;
  }
  auto ended = sendText(*channel, QStringLiteral("{\"t\":\"end\"}"), kPeerReceiver);
  co_await ended;
  while (!st->confirmed && !st->stopped) co_await st->wake.wait();
  // Tested before any stop, so a receiver that confirms and closes at once still counts as
  // success.
  if (!st->confirmed) {
    throw TransferException(QStringLiteral("Получатель не подтвердил, что всё получил"), true);
  }
}

FileReceiver::FileReceiver(std::shared_ptr<TransferChannel> channel,
                           std::shared_ptr<ReceiveSink> sink, qint64 size,
                           TransferProtocol protocol, bool verifyHashes, ProgressFn onProgress,
                           BytesFn onBytes)
    : _channel(std::move(channel)),
      _sink(std::move(sink)),
      _size(size),
      _protocol(protocol),
      _verifyHashes(verifyHashes),
      _onProgress(std::move(onProgress)),
      _onBytes(std::move(onBytes)) {}

QCoro::Task<void> FileReceiver::run() {
  auto channel = _channel;
  auto sink = _sink;
  auto started = sink->start();
  const qint64 offset = co_await started;
  if (!onGrid(offset, _size)) {
    throw TransferException(QStringLiteral("Недокачанный файл повреждён (%1 из %2)").arg(offset).arg(_size),
                            false);
  }
  MessageReader reader(channel->messages());
  Json get;
  get["t"] = "get";
  get["o"] = offset;
  if (!_verifyHashes) get["hash"] = false;
  // Offered each time; the sender compresses only if its own setting allows it too.
  get["zip"] = kZipName;
  auto asked = sendText(*channel, dumpText(get), kPeerSender);
  co_await asked;
  if (_onProgress) _onProgress(offset);

  // Kept aside because co_await is not allowed inside a catch handler, and the cleanup below has
  // to await.
  std::exception_ptr failure;
  try {
    auto received = receive(reader, offset);
    co_await received;
    // The sink finishes before "ok" goes out, so the sender is told of success only once the file
    // is complete here.
    auto finished = sink->finish();
    co_await finished;
    auto confirmed = sendQuietly(*channel, QStringLiteral("{\"t\":\"ok\"}"));
    co_await confirmed;
  } catch (...) {
    failure = std::current_exception();
  }
  reader.cancel();
  if (!failure) co_return;
  // An error from pausing the sink is dropped, so that the caller gets the failure that ended the
  // transfer.
  try {
    auto paused = sink->pause();
    co_await paused;
  } catch (...) {
  }
  std::optional<QString> tell;
  try {
    std::rethrow_exception(failure);
  } catch (const TransferException& e) {
    // The sender hears of final failures and of bad data. A lost link is neither, and other
    // exceptions, such as one from the sink, stay local.
    if (!e.retry() || e.badData()) tell = e.message();
  } catch (...) {
  }
  if (tell) {
    auto told = sendQuietly(*channel, errFrame(*tell));
    co_await told;
  }
  std::rethrow_exception(failure);
}

// Keeps blockStart at the last confirmed block boundary and offset at the end of the written data;
// bytes between them are written but not yet verified. Hashing can start at the resume offset
// because run() has checked that it is on the grid.
QCoro::Task<void> FileReceiver::receive(MessageReader& reader, qint64 resumeOffset) {
  const auto bad = [](const char* text) {
    return TransferException(QString::fromUtf8(text), true, true);
  };
  qint64 offset = resumeOffset;
  qint64 blockStart = offset;
  qint64 wire = 0;
  std::optional<BlockHash> hash;
  if (_verifyHashes) hash.emplace();
  struct Pending {
    qint64 n = 0;
    qint64 c = 0;
    QByteArray buffer;
  };
  std::optional<Pending> pending;

  for (;;) {
    auto next = reader.next();
    std::optional<ChannelMessage> m = co_await next;
    if (!m) throw TransferException(linkLost(kPeerSender), true);
    const qint64 blockEnd = std::min(blockStart + _protocol.blockSize, _size);
    if (!m->isText) {
      wire += m->bytes.size();
      QByteArray plain;
      if (pending) {
        // Frames must add up to exactly "c" bytes; one that runs past it is refused, not split.
        // Until the piece is full, neither offset nor progress moves.
        if (pending->buffer.size() + m->bytes.size() > pending->c) throw bad("Повреждённый сжатый кусок");
        if (pending->buffer.isEmpty() && m->bytes.size() == pending->c) {
          pending->buffer = std::move(m->bytes);  // a piece in one message is taken as it is
        } else {
          if (pending->buffer.isEmpty()) pending->buffer.reserve(qsizetype(pending->c));
          pending->buffer.append(m->bytes);
        }
        if (pending->buffer.size() < pending->c) continue;
        try {
          plain = expandPiece(pending->buffer, pending->n);
        } catch (const FormatError&) {
          throw bad("Сжатый файл повреждён — скачайте заново");
        }
      } else {
        plain = std::move(m->bytes);
      }
      pending.reset();
      // The bound is the block's end, not the file's, so a sender that leaves out an "h" is
      // stopped at the next block's first bytes.
      if (offset + plain.size() > blockEnd) throw bad("Пришло больше, чем в файле");
      if (!plain.isEmpty()) {
        // Counted and hashed before the write, which takes the bytes over.
        offset += plain.size();
        if (hash) hash->add(plain);
        auto written = _sink->write(std::move(plain));
        co_await written;
      }
      if (_onProgress) _onProgress(offset);
      if (_onBytes) _onBytes(wire, std::max<qint64>(0, offset - resumeOffset - wire));
      continue;
    }
    // The frames of a packed piece must follow each other with no text between them.
    if (pending) throw bad("Сжатый кусок пришёл не целиком");
    auto j = jsonObject(m->text);
    if (!j) continue;
    const QString kind = kindOf(*j);
    if (kind == QLatin1String("z")) {
      const auto n = intField(*j, "n");
      const auto c = intField(*j, "c");
      // Bounds the buffer before anything is reserved, and checks n first so that offset + n
      // cannot overflow. Packed must be smaller than plain: n 262144 with c 100000 passes, c
      // 262144 does not.
      if (!n || !c || *n <= 0 || *n > kZipPiece || *c < 1 || *c >= *n || offset + *n > blockEnd) {
        throw bad("Неверный размер сжатого куска");
      }
      pending = Pending{*n, *c, {}};
    } else if (kind == QLatin1String("h")) {
      if (intField(*j, "o") != blockStart || offset != blockEnd) {
        throw bad("Куски файла пришли не по порядку — скачайте заново");
      }
      // A null or missing "h" does not equal the digest, so a receiver that verifies refuses a
      // block sent without a hash.
      if (hash && stringField(*j, "h") != hash->finish()) {
        throw bad("Файл пришёл повреждённым — скачайте заново");
      }
      // The sink learns of a block only after its checks pass, and is awaited before the next
      // message is read.
      auto saved = _sink->verified(offset);
      co_await saved;
      if (hash) hash.emplace();
      blockStart = offset;
    } else if (kind == QLatin1String("end")) {
      break;
    } else if (kind == QLatin1String("err")) {
      throw TransferException(stringField(*j, "m").value_or(QStringLiteral("Отправитель прервал передачу")),
                              false);
    }
  }
  // Both are needed: offset alone can reach the size while the last block's "h" never came,
  // leaving blockStart behind. An empty file passes with both at 0.
  if (offset != _size || blockStart != _size) {
    throw TransferException(
        QStringLiteral("Передача закончилась раньше времени: %1 из %2").arg(offset).arg(_size), true);
  }
}

}  // namespace pelk
