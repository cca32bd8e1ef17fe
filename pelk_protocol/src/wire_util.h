#pragma once
#include <QString>
#include <optional>
#include <vector>

#include "json.h"

namespace pelk {

// Writer values: null for an absent optional, which compact() then leaves out.
inline Json optText(const std::optional<QString>& v) { return v ? Json(ss(*v)) : Json(); }
inline Json optInt(const std::optional<qint64>& v) { return v ? Json(*v) : Json(); }
inline Json optBytes(const std::optional<QByteArray>& v) { return v ? Json(ss(b64e(*v))) : Json(); }
inline Json bytesJson(const QByteArray& v) { return Json(ss(b64e(v))); }

// Readers for the looks and permissions parts of the wire: they never fail.

// The integer elements of an array that are colours (0..0xFFFFFF), in order, the first `max`.
// Anything that is not an array gives an empty list.
std::vector<quint32> colorList(const Json& raw, size_t max);
Json colorListJson(const std::vector<quint32>& colors);

// A text of exactly 32 characters from 0-9 and a-f.
bool isHexId32(const Json& raw);
// The text when raw is such an id, else nullopt.
std::optional<QString> hexId32(const Json& raw);

// Value under key of an object, or null when raw is not an object or lacks the key.
const Json& field(const Json& raw, std::string_view key);

// T::fromJson of an object unless `drop` says the result is the empty/default value;
// nullopt for anything that is not an object.
template <typename T, typename Drop>
std::optional<T> objectUnless(const Json& raw, Drop drop) {
  if (!raw.is_object()) return std::nullopt;
  T v = T::fromJson(raw);
  if (drop(v)) return std::nullopt;
  return v;
}

}  // namespace pelk
