/*
 * Parses JSON text with a limit on nesting, reads typed fields with errors that name their path,
 * and converts base64 and server errors. Text is first scanned for depth, then parsed, then
 * wrapped in J, which holds an object and its place in the document. The getters of J rest on
 * find, which treats null as missing, and on fail, which throws FormatError. Lists can be read in
 * two ways: strictly, where one bad entry fails the field, or entry by entry, where bad entries
 * are counted and skipped.
 */
#include "json.h"

#include "json_lists.h"
#include "json_text.h"
#include "log.h"

#include <algorithm>
#include <cmath>

namespace pelk {

namespace {

// A list element nested past the limit: where it lies in the text.
struct DeepElement {
  // Byte offsets; to is one past the element, at the comma or bracket that ends it.
  qsizetype from = 0, to = 0;
};

// Counts brackets outside strings before the parser builds anything: FormatError for nesting
// past the limit. With lists, an element of a list directly under the top-level object may
// nest as deep as the limit itself, and one that nests deeper is given back instead.
std::vector<DeepElement> checkDepth(QByteArrayView utf8, bool lists) {
  // One pass that only tracks strings and brackets. It does not check that brackets match, which
  // is left to the parser.
  std::vector<DeepElement> out;
  int depth = 0;
  bool inString = false;
  bool inList = false;        // inside a list whose parent is the top-level object
  qsizetype elementFrom = -1;  // start of the current element of that list
  int elementDepth = 0;       // its deepest nesting, counted from the list
  const auto endElement = [&](qsizetype at) {
    // With no element open, as in an empty list, elementFrom is -1 and nothing is recorded. Both
    // values are reset for the next element.
    if (elementFrom >= 0 && elementDepth > kMaxJsonDepth) out.push_back({elementFrom, at});
    elementFrom = -1;
    elementDepth = 0;
  };
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    // Runs before the bracket and string handling, so an element that opens with a bracket or a
    // quote starts at that very byte. The bracket that opens the list is not taken for an element,
    // because inList is still false there.
    if (inList && depth == 2 && elementFrom < 0 && !blank && c != ',' && c != ']') elementFrom = i;
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string and the second
        // of two backslashes does not escape what follows.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
      // Only the depth is looked at, so a list within a top-level list matches too; decodeLists
      // refuses such a document after parsing because it is no object.
      if (lists && depth == 2 && c == '[') inList = true;
      if (inList && depth > 2) {
        // Depth is counted from the element: in {"a":[{"b":[1]}]} the inner object has total depth
        // 3 and counts as 1, and its list counts as 2.
        elementDepth = std::max(elementDepth, depth - 2);
        // An element's nesting is only counted: one past the limit is cut out before parsing.
        continue;
      }
      if (depth > kMaxJsonDepth) {
        throw FormatError(QStringLiteral("JSON вложен глубже %1 уровней").arg(kMaxJsonDepth));
      }
    } else if (c == '}' || c == ']') {
      // depth is not yet lowered, so 2 means that this bracket closes the list itself. The last
      // element has no comma after it and must be ended here.
      if (inList && depth == 2) {
        endElement(i);
        inList = false;
      }
      --depth;
    } else if (c == ',' && inList && depth == 2) {
      endElement(i);
    }
  }
  return out;
}

Json parseChecked(QByteArrayView utf8) {
  try {
    // The parser's own exceptions are turned into FormatError, the type that eachObject catches.
    return Json::parse(utf8.begin(), utf8.end());
  } catch (const Json::exception& e) {
    throw FormatError(QString::fromUtf8(e.what()));
  }
}

}  // namespace

// The result can be ignored: without lists no element is ever recorded, and too deep a nesting
// throws.
void checkJsonDepth(QByteArrayView utf8) { checkDepth(utf8, false); }

Json parseJson(QByteArrayView utf8) {
  // Must come before the parse, since parseChecked applies no limit of its own.
  checkDepth(utf8, false);
  return parseChecked(utf8);
}

J::J(Json map, QString path) : _map(std::move(map)), _path(std::move(path)) {
  // From here on a J is known to hold an object, so the getters search it without testing its
  // type.
  if (!_map.is_object()) throw FormatError(QStringLiteral("ожидался объект JSON"));
}

J J::decode(const QByteArray& utf8) {
  Json value = parseJson(utf8);
  if (!value.is_object()) throw FormatError(QStringLiteral("ожидался объект JSON"));
  return J(std::move(value));
}

J J::decode(const QString& text) { return decode(text.toUtf8()); }

J decodeLists(const QByteArray& utf8) {
  // Replaces each element that is too deep with null before parsing: [1,DEEP,2] becomes
  // [1,null,2]. The other elements keep their index, so error paths stay right, and eachObject
  // counts the null as skipped.
  const std::vector<DeepElement> deep = checkDepth(utf8, true);
  QByteArray text;
  text.reserve(utf8.size());
  qsizetype at = 0;
  for (const DeepElement& e : deep) {
    // The elements come in text order and do not overlap, so e.from is never before at, the end of
    // what has been dealt with.
    text += QByteArrayView(utf8).sliced(at, e.from - at);
    text += "null";
    at = e.to;
  }
  // Copies the rest after the last cut, or the whole text when nothing was cut.
  text += QByteArrayView(utf8).sliced(at);
  // Every element left nests within the limit, so the document within the limit plus its list.
  Json value = parseChecked(text);
  if (!value.is_object()) throw FormatError(QStringLiteral("ожидался объект JSON"));
  return J(std::move(value));
}

QString J::pathOf(std::string_view key) const {
  const QString k = QString::fromUtf8(key.data(), qsizetype(key.size()));
  // The key "id" inside "peer" gives "peer.id"; at the top level the key stands alone.
  return _path.isEmpty() ? k : _path + QLatin1Char('.') + k;
}

const Json* J::find(std::string_view key) const {
  auto it = _map.find(std::string(key));
  // Null counts as missing for every getter built on this, so the OrNull forms return nullopt for
  // both.
  if (it == _map.end() || it->is_null()) return nullptr;
  return &*it;
}

void J::fail(std::string_view key, const char* what) const {
  // Always throws, so callers may use the pointer they tested without a further check.
  throw FormatError(QStringLiteral("поле ") + pathOf(key) + QStringLiteral(": ") + QString::fromUtf8(what));
}

QString J::str(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_string()) fail(key, "ожидалась строка");
  return qs(v->get_ref<const std::string&>());
}

std::optional<QString> J::strOrNull(std::string_view key) const {
  // Only absence is forgiven; a present value of the wrong type still throws in str.
  if (!find(key)) return std::nullopt;
  return str(key);
}

std::optional<qint64> wholeNumber(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // A value above the signed maximum would turn negative in the conversion, so
      // 9223372036854775808 gives nullopt.
      if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
      return qint64(u);
    }
    return v.get<qint64>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Floats that are whole are accepted: 5.0 gives 5, while 5.5 gives nullopt.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // 2^63 is exactly representable; anything at or past it has no 64-bit value.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return qint64(d);
  }
  return std::nullopt;
}

qint64 J::integer(std::string_view key) const {
  const Json* v = find(key);
  if (v) {
    if (auto n = wholeNumber(*v)) return *n;
  }
  fail(key, "ожидалось целое число");
}

std::optional<qint64> J::intOrNull(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return integer(key);
}

bool J::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_boolean()) fail(key, "ожидалось да/нет");
  return v->get<bool>();
}

bool J::boolean(std::string_view key, bool fallback) const {
  // The fallback covers a missing key or null, not a value that is no boolean.
  if (!find(key)) return fallback;
  return boolean(key);
}

bool J::has(std::string_view key) const { return find(key) != nullptr; }

std::optional<Json> J::raw(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

J J::obj(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_object()) fail(key, "ожидался объект");
  // The nested J gets its own copy and the longer path, so errors further down name the full
  // place.
  return J(*v, pathOf(key));
}

std::optional<J> J::objOrNull(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return obj(key);
}

void eachObject(const J& j, std::string_view key, const std::function<void(const J&)>& use, int& skipped) {
  const auto v = j.map().find(std::string(key));
  // Searches the map directly, so a missing list, null and any other type all throw; only faults
  // of single entries are skipped.
  if (v == j.map().end() || !v->is_array()) {
    throw FormatError(QStringLiteral("поле ") + j.pathOf(key) + QStringLiteral(": ожидался список"));
  }
  const QString base = j.pathOf(key);
  for (size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_object()) {
      ++skipped;
      continue;
    }
    try {
      // The index counts skipped entries too, so the path names the entry's place in the original
      // list. Exceptions other than FormatError leave the loop.
      use(J((*v)[i], base + QLatin1Char('[') + QString::number(i) + QLatin1Char(']')));
    } catch (const FormatError&) {
      ++skipped;
    }
  }
}

int eachObjectOf(const Json& list, const std::function<void(const Json&)>& use) {
  int skipped = 0;
  for (const Json& e : list) {
    // Catches more than eachObject does, because use gets raw Json, whose accessors throw the
    // library's own exceptions rather than FormatError.
    try {
      if (!e.is_object()) throw FormatError(QStringLiteral("ожидался объект"));
      use(e);
    } catch (const std::exception&) {
      ++skipped;
    }
  }
  return skipped;
}

void logUnreadable(const QString& prefix, int skipped) {
  if (skipped > 0) debugLog(prefix, QStringLiteral("пропущено непонятных элементов списка: %1").arg(skipped));
}

std::vector<J> J::objList(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_array()) fail(key, "ожидался список");
  std::vector<J> out;
  out.reserve(v->size());
  const QString base = pathOf(key);
  for (size_t i = 0; i < v->size(); ++i) {
    const QString p = base + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
    // Strict, unlike eachObject: one entry that is no object fails the whole list, with its index
    // in the message.
    if (!(*v)[i].is_object()) throw FormatError(QStringLiteral("поле ") + p + QStringLiteral(": ожидался объект"));
    out.emplace_back((*v)[i], p);
  }
  return out;
}

std::vector<qint64> J::intList(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return {};
  if (!v->is_array()) fail(key, "ожидался список");
  std::vector<qint64> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // Stricter than integer: a list entry of 7.0 is refused, though integer would read it as 7.
    if (!e.is_number_integer()) fail(key, "ожидались числа");
    auto n = wholeNumber(e);
    if (!n) fail(key, "ожидались числа");
    out.push_back(*n);
  }
  return out;
}

QByteArray J::bytes(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_string()) fail(key, "ожидалась строка");
  return b64d(qs(v->get_ref<const std::string&>()), pathOf(key));
}

QString b64e(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray b64d(const QString& text, const QString& label) {
  auto bad = [&]() { return FormatError(label + QStringLiteral(": неверный base64")); };
  const qsizetype n = text.size();
  if (n == 0) return {};
  // Unpadded text is refused unless its length happens to be a multiple of 4. Empty text has
  // already returned as empty bytes.
  if (n % 4 != 0) throw bad();
  auto value = [](QChar c) -> int {
    const char16_t u = c.unicode();
    if (u >= 'A' && u <= 'Z') return u - 'A';
    if (u >= 'a' && u <= 'z') return u - 'a' + 26;
    if (u >= '0' && u <= '9') return u - '0' + 52;
    // Both the standard and the URL-safe alphabet are accepted, even mixed in one text.
    if (u == '+' || u == '-') return 62;
    if (u == '/' || u == '_') return 63;
    return -1;
  };
  qsizetype pad = 0;
  // n is at least 4 here, so looking two characters back stays inside the text.
  if (text[n - 1] == QLatin1Char('=')) pad = (text[n - 2] == QLatin1Char('=')) ? 2 : 1;
  QByteArray out;
  out.reserve(n / 4 * 3);
  for (qsizetype i = 0; i < n; i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const qsizetype at = i + k;
      // Only the counted padding at the very end reads as zero bits; an "=" anywhere else reaches
      // value and is refused.
      if (at >= n - pad) {
        v[k] = 0;
        continue;
      }
      v[k] = value(text[at]);
      if (v[k] < 0) throw bad();
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so word is 0x4D6100 and the
    // bytes are 0x4D and 0x61; the third is padding and is left out below.
    const quint32 word = (quint32(v[0]) << 18) | (quint32(v[1]) << 12) | (quint32(v[2]) << 6) | quint32(v[3]);
    out.append(char(word >> 16));
    // Only the last group can be short: one "=" leaves two bytes, two leave one.
    if (i + 4 < n || pad < 2) out.append(char((word >> 8) & 0xff));
    if (i + 4 < n || pad < 1) out.append(char(word & 0xff));
  }
  return out;
}

Json compact(const Json& object) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Looks at the top level only; nested nulls stay, and so do false, 0, empty texts and empty
    // lists.
    if (!it->is_null()) out[it.key()] = *it;
  }
  return out;
}

// _utf8 is made from the member _message, since the parameter has been moved from by then.
// _message must therefore stay declared before _utf8.
ApiError::ApiError(qint64 status, QString code, QString message, std::optional<Json> details)
    : _status(status),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)),
      _utf8(_message.toStdString()) {}

ApiError ApiError::fromJson(qint64 status, const J& j) {
  // Missing fields get defaults, but a code that is no text or details that are no object throw
  // FormatError instead of giving an ApiError.
  auto code = j.strOrNull("code");
  auto message = j.strOrNull("message");
  auto details = j.objOrNull("details");
  return ApiError(status, code.value_or(QStringLiteral("server_error")),
                  message.value_or(QStringLiteral("Ошибка сервера")),
                  details ? std::optional<Json>(details->map()) : std::nullopt);
}

Json ApiError::toJson() const {
  // The status is not written, so reading the object back needs it passed in again.
  Json out = Json::object();
  out["code"] = ss(_code);
  out["message"] = ss(_message);
  if (_details) out["details"] = *_details;
  return out;
}

}  // namespace pelk
