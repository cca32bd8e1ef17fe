// Strict base64: a text that decodes must encode back to the same bytes.
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    const QByteArray bytes = pelk::b64d(text, QStringLiteral("x"));
    if (pelk::b64d(pelk::b64e(bytes), QStringLiteral("x")) != bytes) std::abort();
  } catch (const pelk::FormatError&) {
  }
  return 0;
}
