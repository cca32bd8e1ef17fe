// Session messages "PS" of both types, fed one after another to Bob's record for Alice.
// A refused message must leave the record exactly as it was.
#include <cstdlib>

#include "fuzz_keys.h"
#include "fuzz_support.h"

using namespace pelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IdentityKeyPair own = fuzz::bob();
  static const fuzz::BobPreKeys store;
  SessionRecord record;
  size_t at = 0;
  for (int count = 0; at + 2 <= size && count < 16; ++count) {
    const size_t n = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    const size_t take = std::min(n, size - at);
    const QByteArray message = fuzz::bytesOf(data + at, take);
    at += take;
    const std::string before = record.toJson().dump();
    try {
      (void)SessionCipher::senderIdentity(message);
      (void)SessionCipher::decrypt(own, record, store, message);
    } catch (const PelkError&) {
      if (record.toJson().dump() != before) std::abort();
    }
  }
  return 0;
}
