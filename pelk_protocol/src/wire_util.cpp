/*
 * Lenient readers for decoded JSON: a value of the wrong shape gives an empty list, nullopt or a
 * shared null instead of an exception.
 */
#include "wire_util.h"

namespace pelk {

std::vector<quint32> colorList(const Json& raw, size_t max) {
  std::vector<quint32> out;
  if (!raw.is_array()) return out;
  for (const auto& e : raw) {
    if (out.size() >= max) break;
    if (!e.is_number_integer()) continue;
    // Elements outside the range, such as -1 or 16777216, are skipped and take up no place in max.
    const auto v = wholeNumber(e);
    if (v && *v >= 0 && *v <= 0xFFFFFF) out.push_back(quint32(*v));
  }
  return out;
}

Json colorListJson(const std::vector<quint32>& colors) {
  Json out = Json::array();
  for (quint32 c : colors) out.push_back(qint64(c));
  return out;
}

bool isHexId32(const Json& raw) {
  if (!raw.is_string()) return false;
  const auto& s = raw.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<QString> hexId32(const Json& raw) {
  if (!isHexId32(raw)) return std::nullopt;
  return qs(raw.get_ref<const std::string&>());
}

const Json& field(const Json& raw, std::string_view key) {
  static const Json null;
  if (!raw.is_object()) return null;
  auto it = raw.find(std::string(key));
  // The reference points into raw or at the static null, so a caller that keeps it must keep raw
  // alive too.
  return it == raw.end() ? null : *it;
}

}  // namespace pelk
