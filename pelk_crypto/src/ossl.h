#pragma once
// Small helpers around the platform library, for this library's own sources only.
#include <QByteArrayView>
#include <QString>

#include <openssl/err.h>

#include <stdexcept>
#include <string>

#include "errors.h"

namespace pelk::ossl {

// Pointer the library may read even for an empty view.
inline const unsigned char* u(QByteArrayView v) {
  static const unsigned char empty = 0;
  return v.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(v.data());
}

inline unsigned char* u(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Raises the library's own error for what failed, and clears its error queue.
[[noreturn]] inline void fail(const char* what) {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + text);
}

// A key, nonce or seed of the wrong length stops here instead of reaching the library.
inline void requireLength(QByteArrayView v, qsizetype expected, const char* what) {
  if (v.size() != expected) {
    throw FormatError(QString::fromUtf8(what) +
                      QStringLiteral(": ожидалось %1 байт, получено %2").arg(expected).arg(v.size()));
  }
}

}  // namespace pelk::ossl
