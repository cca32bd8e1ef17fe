// Every wire model reader over one decoded object. The first byte picks the model so
// the fuzzer can learn each one's shape; strict readers may refuse, lenient ones never.
#include <cstdlib>

#include "account_models.h"
#include "chat_models.h"
#include "device_models.h"
#include "fuzz_support.h"
#include "group_models.h"
#include "profile_style.h"
#include "runtime_config.h"

using namespace pelk;

namespace {

template <typename T>
void strictRoundTrip(const J& j) {
  const T first = T::fromJson(j);
  // What a model wrote it must read back, to the same text.
  const Json written = first.toJson();
  try {
    if (T::fromJson(J(written)).toJson() != written) std::abort();
  } catch (const PelkError&) {
    std::abort();
  }
}

template <typename T>
void lenient(const Json& raw) {
  try {
    (void)T::fromJson(raw).toJson();
  } catch (...) {
    std::abort();  // lenient readers never fail
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  fuzz::expectRefusalOnly([&] {
    const J j = J::decode(fuzz::bytesOf(data + 1, size - 1));
    switch (pick % 16) {
      case 0: strictRoundTrip<PreloginDto>(j); break;
      case 1: strictRoundTrip<UserPublic>(j); break;
      case 2: strictRoundTrip<MeDto>(j); break;
      case 3: strictRoundTrip<AuthResult>(j); break;
      case 4: strictRoundTrip<SessionDto>(j); break;
      case 5: strictRoundTrip<VaultDto>(j); break;
      case 6: strictRoundTrip<MessageDto>(j); break;
      case 7: strictRoundTrip<ChatDto>(j); break;
      case 8: strictRoundTrip<UserBlobDto>(j); break;
      case 9: strictRoundTrip<PreKeyBundleDto>(j); break;
      case 10: strictRoundTrip<DeviceKeysStatus>(j); break;
      case 11: strictRoundTrip<GroupDto>(j); break;
      case 12: strictRoundTrip<GroupMemberDto>(j); break;
      case 13:
        lenient<GroupPolicy>(j.map());
        lenient<GroupFace>(j.map());
        break;
      case 14: lenient<ProfileStyle>(j.map()); break;
      case 15:
        (void)parseDeviceMap(j.map());
        (void)RuntimeConfig::parse(j.map());
        break;
    }
  });
  return 0;
}
