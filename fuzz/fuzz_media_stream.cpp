// The streamed media container reader, with the input cut into pieces where the fuzzer says.
// It must refuse exactly what the whole-buffer reader refuses and give the same plaintext.
#include <cstdlib>

#include <qcoro/qcoroasyncgenerator.h>

#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "media_crypto.h"
#include "spawn.h"

using namespace pelk;

namespace {

QCoro::AsyncGenerator<QByteArray> pieces(QList<QByteArray> parts) {
  for (auto& p : parts) co_yield p;
}

struct Outcome {
  bool done = false;
  bool refused = false;
  QByteArray plain;
};

Detached drain(QList<QByteArray> parts, qint64 size, Outcome* out) {
  try {
    auto stream = MediaCrypto::decryptStream(pieces(std::move(parts)), fuzz::messageKey(), size);
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      out->plain += *it;
      co_await ++it;
    }
  } catch (const PelkError&) {
    out->refused = true;
  }
  out->done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the piece length (16..4096 in steps of 16); the rest is the container.
  const qsizetype piece = (qsizetype(data[0]) + 1) * 16;
  const QByteArray container = fuzz::bytesOf(data + 1, size - 1);
  QList<QByteArray> parts;
  for (qsizetype at = 0; at < container.size(); at += piece) parts.append(container.mid(at, piece));

  bool wholeRefused = false;
  QByteArray whole;
  try {
    whole = MediaCrypto::decrypt(container, fuzz::messageKey());
  } catch (const PelkError&) {
    wholeRefused = true;
  }
  // The plaintext size comes with the reference; for a refused container any guess must fail too.
  const qint64 plainSize = wholeRefused ? std::max<qint64>(0, container.size() - 25) : whole.size();

  Outcome streamed;
  drain(parts, plainSize, &streamed);
  if (!streamed.done) std::abort();  // nothing here waits on the event loop
  if (wholeRefused != streamed.refused) std::abort();
  if (!wholeRefused && whole != streamed.plain) std::abort();
  return 0;
}
