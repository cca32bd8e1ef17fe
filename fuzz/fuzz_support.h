#pragma once
// Shared bits of the fuzz targets: every expected refusal is one of the program's own
// errors; anything else escaping (or a sanitizer report) is a finding.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "errors.h"
#include "json.h"

namespace pelk::fuzz {

inline QByteArray bytesOf(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Runs fn and swallows the refusals a hostile input may rightly cause.
template <typename Fn>
void expectRefusalOnly(Fn&& fn) {
  try {
    fn();
  } catch (const pelk::PelkError&) {
  } catch (const pelk::ApiError&) {
  }
}

}  // namespace pelk::fuzz
