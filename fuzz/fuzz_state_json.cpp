// Stored key material read back from JSON: device state, sessions, identities, vault body.
#include "fuzz_support.h"
#include "signal/device_state.h"
#include "signal/session.h"
#include "vault.h"

using namespace pelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::expectRefusalOnly([&] {
    const J j = J::decode(fuzz::bytesOf(data + 1, size - 1));
    // The selector wraps, so a first byte of 7 picks case 2. What a reader accepts is written out
    // again at once, so toJson() also runs on state that came from arbitrary input. make_seeds.cpp
    // relies on these case numbers.
    switch (data[0] % 5) {
      case 0: (void)DeviceState::fromJson(j).toJson(); break;
      case 1: (void)SessionRecord::fromJson(j).toJson(); break;
      case 2: (void)RatchetSession::fromJson(j).toJson(); break;
      case 3: (void)IdentityKeyPair::fromJson(j).toJson(); break;
      case 4: (void)AccountVault::fromJson(j).toJson(); break;
    }
  });
  return 0;
}
