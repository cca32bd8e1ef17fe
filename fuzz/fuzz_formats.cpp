// The binary formats: message body, history record, key payload, whole media container,
// ratchet header, identity, vault, reaction envelope. The first byte picks the reader.
#include "e2e_engine.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "media_crypto.h"
#include "message_crypto.h"
#include "signal/ratchet.h"
#include "vault.h"

using namespace pelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
  const MessageContext context{5, 7, QStringLiteral("c1")};
  fuzz::expectRefusalOnly([&] {
    switch (data[0] % 8) {
      case 0: (void)MessageCrypto::open(fuzz::messageKey(), input, context); break;
      case 1: (void)HistoryCrypto::open(fuzz::historyKey(), input, context); break;
      case 2: (void)MessageKeyPayload::parse(input).matches(input); break;
      case 3: (void)MediaCrypto::decrypt(input, fuzz::messageKey()); break;
      case 4: (void)RatchetHeader::parse(input); break;
      case 5: (void)IdentityPublic::fromBytes(input); break;
      case 6: (void)AccountVault::open(input, fuzz::vaultKey()); break;
      case 7: (void)E2eEngine::openReaction(fuzz::messageKey(), 7, input); break;
    }
  });
  return 0;
}
