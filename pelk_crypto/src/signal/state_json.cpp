/*
 * Reads numbers, optional bytes and integer map keys from stored JSON, turning values that do not
 * fit into a FormatError that names the field.
 */
#include "state_json.h"

#include <cmath>
#include <limits>

namespace pelk::statejson {

qint64 truncatedValue(const Json& v, const QString& label) {
  if (v.is_number_integer()) {
    if (auto n = wholeNumber(v)) return *n;
  } else if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The limits lie just inside the qint64 range (about 9.223e18), which keeps the cast defined.
    // 2.9 gives 2 and -2.9 gives -2; NaN and infinity fall through to the error.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return qint64(d);
  }
  throw FormatError(QStringLiteral("поле ") + label + QStringLiteral(": ожидалось число"));
}

qint64 truncated(const J& j, std::string_view key) {
  auto v = j.raw(key);
  if (!v) throw FormatError(QStringLiteral("поле ") + j.pathOf(key) + QStringLiteral(": ожидалось число"));
  return truncatedValue(*v, j.pathOf(key));
}

std::optional<QByteArray> bytesOrNull(const J& j, std::string_view key) {
  if (!j.has(key)) return std::nullopt;
  return j.bytes(key);
}

qint64 decimalKey(const std::string& key, const QString& label) {
  bool ok = false;
  // A leading minus is accepted, so "-5" gives -5.
  const qint64 n = QString::fromStdString(key).toLongLong(&ok, 10);
  // toLongLong accepts surrounding spaces; a key must be the bare number.
  if (!ok || key.empty() || key.front() == ' ' || key.back() == ' ' || key.front() == '+') {
    throw FormatError(QStringLiteral("поле ") + label + QStringLiteral(": ключ не число"));
  }
  return n;
}

Json bytesOrNullJson(const std::optional<QByteArray>& v) {
  if (!v) return nullptr;
  return ss(b64e(*v));
}

}  // namespace pelk::statejson
