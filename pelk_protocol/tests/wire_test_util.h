#pragma once
#include <QString>
#include <functional>

#include "json.h"

namespace pelk::test {

// The message of the FormatError that fn raises, or "<no error>".
inline QString formatError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FormatError& e) {
    return e.message();
  }
  return QStringLiteral("<no error>");
}

inline J jsonOf(const char* text) { return J::decode(QByteArray(text)); }
inline Json rawOf(const char* text) { return Json::parse(text); }

// Compact JSON text, for comparing key order and left-out keys.
inline std::string dumped(const Json& j) { return j.dump(); }

}  // namespace pelk::test
