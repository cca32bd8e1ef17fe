// The strict reader over arbitrary text: every typed read either answers or refuses.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelk::fuzz::expectRefusalOnly([&] {
    const pelk::J j = pelk::J::decode(pelk::fuzz::bytesOf(data, size));
    for (auto it = j.map().begin(); it != j.map().end(); ++it) {
      const std::string& k = it.key();
      // Each read has its own guard, so a refusal by one type, say str() on a number, does not
      // skip the other reads of that key or the keys after it. The outer guard takes a refusal by
      // decode(), which ends the input.
      pelk::fuzz::expectRefusalOnly([&] { (void)j.str(k); });
      pelk::fuzz::expectRefusalOnly([&] { (void)j.integer(k); });
      pelk::fuzz::expectRefusalOnly([&] { (void)j.boolean(k, false); });
      pelk::fuzz::expectRefusalOnly([&] { (void)j.objList(k); });
      pelk::fuzz::expectRefusalOnly([&] { (void)j.intList(k); });
      pelk::fuzz::expectRefusalOnly([&] { (void)j.bytes(k); });
      pelk::fuzz::expectRefusalOnly([&] { (void)j.obj(k); });
    }
    pelk::fuzz::expectRefusalOnly([&] { (void)pelk::ApiError::fromJson(400, j); });
  });
  return 0;
}
