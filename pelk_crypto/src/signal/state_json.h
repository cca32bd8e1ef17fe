#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include "json.h"

// Readers for the stored records of sessions and device state, on top of J.
namespace pelk::statejson {

// Any JSON number, truncated toward zero; FormatError when absent or not a number.
qint64 truncated(const J& j, std::string_view key);
// The same for a bare value; label names it in the error.
qint64 truncatedValue(const Json& v, const QString& label);
// Base64 bytes, or nullopt when the key is absent or null.
std::optional<QByteArray> bytesOrNull(const J& j, std::string_view key);
// Decimal integer text (a map key of user or chat ids); FormatError otherwise.
qint64 decimalKey(const std::string& key, const QString& label);
// Writes bytes as base64 text, absent as null.
Json bytesOrNullJson(const std::optional<QByteArray>& v);

}  // namespace pelk::statejson
