#pragma once
#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace pelk {

// JSON on the wire: keys keep document order, integers stay exact 64-bit.
using Json = nlohmann::ordered_json;

// Text helpers between JSON (UTF-8 std::string) and QString.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

// Strict reader over one JSON object; every failure names the field's full path.
class J {
 public:
  explicit J(Json map = Json::object(), QString path = {});

  static J decode(const QString& text);
  static J decode(const QByteArray& utf8);

  const Json& map() const { return _map; }
  const QString& path() const { return _path; }

  QString str(std::string_view key) const;
  std::optional<QString> strOrNull(std::string_view key) const;
  qint64 integer(std::string_view key) const;
  std::optional<qint64> intOrNull(std::string_view key) const;
  bool boolean(std::string_view key) const;
  bool boolean(std::string_view key, bool fallback) const;
  bool has(std::string_view key) const;
  // The raw value, or nullopt when absent or null.
  std::optional<Json> raw(std::string_view key) const;
  J obj(std::string_view key) const;
  std::optional<J> objOrNull(std::string_view key) const;
  std::vector<J> objList(std::string_view key) const;
  std::vector<qint64> intList(std::string_view key) const;
  QByteArray bytes(std::string_view key) const;

  // Path of a key under this object.
  QString pathOf(std::string_view key) const;

 private:
  // The value under key, or nullptr when absent or null.
  const Json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const char* what) const;

  Json _map;
  QString _path;
};

// Whole-valued number to a 64-bit integer: integers as they are, a float only when it is
// whole and inside the 64-bit range. nullopt for anything else.
std::optional<qint64> wholeNumber(const Json& v);

QString b64e(const QByteArray& bytes);
// Strict base64: both alphabets, padding required, nothing else allowed.
QByteArray b64d(const QString& text, const QString& label);
// A copy of an object without its null values.
Json compact(const Json& object);

// The one error of server and network failures.
class ApiError : public std::exception {
 public:
  ApiError(qint64 status, QString code, QString message, std::optional<Json> details = std::nullopt);

  static ApiError fromJson(qint64 status, const J& j);
  Json toJson() const;

  qint64 status() const { return _status; }
  const QString& code() const { return _code; }
  const QString& message() const { return _message; }
  const std::optional<Json>& details() const { return _details; }
  const char* what() const noexcept override { return _utf8.c_str(); }

 private:
  qint64 _status;
  QString _code;
  QString _message;
  std::optional<Json> _details;
  std::string _utf8;
};

}  // namespace pelk
