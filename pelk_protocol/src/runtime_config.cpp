/*
 * Checks a settings document strictly and works out the settings a platform gets. decode limits
 * the size, parses the JSON and calls parse, which copies accepted fields into a RuntimeConfig and
 * throws FormatError at the first bad one, so a caller gets a whole config or none. forClient then
 * layers defaults, common values and the platform's section. kSettings decides which keys and
 * values pass, defaults() which of them reach a client.
 */
#include "runtime_config.h"

#include "json_text.h"

#include <QRegularExpression>

namespace pelk {

namespace {

enum class Kind { boolean, integer, text };

struct Setting {
  const char* key;
  Kind kind;
  qint64 min;  // integers: bounds; texts: the length bounds
  qint64 max;
};

// A setting has to be both here and in defaults(): without a row checkSettings treats its key as
// unknown, without a default forClient drops it.
constexpr Setting kSettings[] = {
    {"autoplayEnabled", Kind::boolean, 0, 0},
    {"formattingEnabled", Kind::boolean, 0, 0},
    {"autoplayDelayMs", Kind::integer, 0, 1500},
    {"photoAutoDownloadMb", Kind::integer, 0, 30},
    {"photoPreviewMaxPixels", Kind::integer, 256, 2048},
    {"composerHint", Kind::text, 1, 80},
    {"searchHint", Kind::text, 1, 80},
    {"loginSubtitle", Kind::text, 1, 200},
};

const char* const kTopKeys[] = {"schema", "revision", "minVersion", "values", "platforms", "largeFileDays", "notice"};

[[noreturn]] void fail(const QString& message) { throw FormatError(message); }

const QString kUnknownField = QStringLiteral("Неизвестное поле настроек");

const Setting* settingOf(const std::string& key) {
  for (const auto& s : kSettings) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

// Control characters other than tab and line feed, and the bidirectional controls.
bool forbidden(char16_t c) {
  // Tab (0x09) and line feed (0x0A) fall between the first two ranges; carriage return (0x0D) does
  // not, so text with CRLF line ends is refused.
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || c == 0x7F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool cleanText(const QString& text) {
  return std::none_of(text.begin(), text.end(), [](QChar c) { return forbidden(c.unicode()); });
}

// The value under key, or nullptr when absent or null.
const Json* find(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Keys of an object that pass `known`; others fail unless allowUnknown, then they are dropped.
template <typename Known>
Json knownKeys(const Json& object, bool allowUnknown, Known known) {
  // allowUnknown forgives extra keys only; a value that isn't an object fails either way.
  if (!object.is_object()) fail(kUnknownField);
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (known(it.key())) {
      out[it.key()] = *it;
    } else if (!allowUnknown) {
      fail(kUnknownField);
    }
  }
  return out;
}

Json checkSettings(const Json& raw, bool allowUnknown) {
  Json out = knownKeys(raw, allowUnknown, [](const std::string& k) { return settingOf(k) != nullptr; });
  for (auto it = out.begin(); it != out.end(); ++it) {
    // knownKeys kept only keys that settingOf finds, so the pointer can't be null.
    const Setting& s = *settingOf(it.key());
    const QString key = qs(it.key());
    const Json& v = *it;
    switch (s.kind) {
      case Kind::boolean:
        if (!v.is_boolean()) fail(QStringLiteral("Неверный тип ") + key);
        break;
      case Kind::integer: {
        // wholeNumber takes whole floats such as 180.0, so the type is tested first to refuse
        // them.
        if (!v.is_number_integer()) fail(QStringLiteral("Неверный тип ") + key);
        const auto n = wholeNumber(v);
        if (!n || *n < s.min || *n > s.max) fail(QStringLiteral("За пределами диапазона: ") + key);
        break;
      }
      case Kind::text: {
        if (!v.is_string()) fail(QStringLiteral("Неверный тип ") + key);
        const QString t = qs(v.get_ref<const std::string&>());
        // The limits apply to the untrimmed text in UTF-16 units, so many emoji take two. Blank
        // text needs its own test, as a single space meets the minimum of 1.
        if (t.trimmed().isEmpty() || t.size() < s.min || t.size() > s.max || !cleanText(t)) {
          fail(QStringLiteral("Неверный текст: ") + key);
        }
        break;
      }
    }
  }
  return out;
}

// Three dot-separated integers, or nullopt.
std::optional<std::array<qint64, 3>> versionParts(const QString& version) {
  const QStringList parts = version.split(QLatin1Char('.'));
  if (parts.size() != 3) return std::nullopt;
  std::array<qint64, 3> out{};
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    out[i] = parts[i].toLongLong(&ok);
    if (!ok) return std::nullopt;
  }
  return out;
}

}  // namespace

const Json& RuntimeConfig::defaults() {
  static const Json d = {
      {"autoplayEnabled", true},
      {"formattingEnabled", true},
      {"autoplayDelayMs", 180},
      {"photoAutoDownloadMb", 10},
      {"photoPreviewMaxPixels", 1600},
      {"composerHint", "Написать сообщение…"},
      {"searchHint", "Найти человека или чат"},
      {"loginSubtitle", "Переписка со сквозным шифрованием: читаете её только вы"},
  };
  return d;
}

const QStringList& RuntimeConfig::platformNames() {
  static const QStringList names = {QStringLiteral("android"), QStringLiteral("ios"),   QStringLiteral("windows"),
                                    QStringLiteral("linux"),   QStringLiteral("macos"), QStringLiteral("web")};
  return names;
}

RuntimeConfig RuntimeConfig::parse(const Json& raw, bool allowUnknown) {
  const Json doc = knownKeys(raw, allowUnknown, [](const std::string& k) {
    return std::find(std::begin(kTopKeys), std::end(kTopKeys), k) != std::end(kTopKeys);
  });
  RuntimeConfig c;

  const Json* schema = find(doc, "schema");
  // The schema may be written 1 or 1.0, while the revision below must be an integer.
  const bool schemaOne = schema && ((schema->is_number_integer() && wholeNumber(*schema) == 1) ||
                                    (schema->is_number_float() && schema->get<double>() == 1.0));
  if (!schemaOne) fail(QStringLiteral("Неизвестная схема настроек"));

  const Json* revision = find(doc, "revision");
  const auto rev = revision && revision->is_number_integer() ? wholeNumber(*revision) : std::nullopt;
  if (!rev || *rev < 0 || *rev > kMaxRevision) fail(QStringLiteral("Неверная ревизия"));
  c._revision = *rev;

  if (const Json* v = find(doc, "minVersion")) {
    // Anchored so that "1.2.3-beta" fails instead of matching on its start. Four digits at most
    // per part also keep versionParts from overflowing on an accepted value.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,4}\\.[0-9]{1,4}\\.[0-9]{1,4}")));
    if (!v->is_string() || !pattern.match(qs(v->get_ref<const std::string&>())).hasMatch()) {
      fail(QStringLiteral("Неверная версия приложения"));
    }
    c._minVersion = qs(v->get_ref<const std::string&>());
  }

  if (const Json* v = find(doc, "values")) c._values = checkSettings(*v, allowUnknown);

  if (const Json* v = find(doc, "platforms")) {
    const Json sections = knownKeys(*v, allowUnknown, [](const std::string& k) {
      return platformNames().contains(qs(k));
    });
    for (auto it = sections.begin(); it != sections.end(); ++it) {
      // A section obeys the same rules as the common values. A null section is refused, since
      // checkSettings needs an object, whereas a null "platforms" counts as absent.
      c._platforms[it.key()] = checkSettings(*it, allowUnknown);
    }
  }

  if (const Json* v = find(doc, "largeFileDays")) {
    const QString bad = QStringLiteral("Сроки: три числа 1–365 по убыванию для 200/500/1536 МБ");
    if (!v->is_array() || v->size() != 3) fail(bad);
    for (int i = 0; i < 3; ++i) {
      const Json& e = (*v)[i];
      const auto n = e.is_number_integer() ? wholeNumber(e) : std::nullopt;
      if (!n || *n < 1 || *n > 365) fail(bad);
      c._largeFileDays[i] = int(*n);
    }
    // Equal neighbours pass, an increase doesn't: 30, 30, 7 is accepted, 7, 30, 30 is refused.
    if (c._largeFileDays[0] < c._largeFileDays[1] || c._largeFileDays[1] < c._largeFileDays[2]) fail(bad);
  }

  if (const Json* v = find(doc, "notice")) {
    const QString bad = QStringLiteral("Объявление: не больше 400 знаков");
    if (!v->is_string()) fail(bad);
    const QString text = qs(v->get_ref<const std::string&>());
    // Measured before trimming, so surrounding blanks count towards the 400. A blank notice is
    // accepted but leaves _notice unset.
    if (text.size() > 400 || !cleanText(text)) fail(bad);
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty()) c._notice = trimmed;
  }
  return c;
}

RuntimeConfig RuntimeConfig::decode(const QByteArray& utf8) {
  // Comes before parsing, so an oversized document is never parsed. The call below drops unknown
  // keys, but a bad value under a known key still fails the whole document.
  if (utf8.size() > kMaxBytes) fail(QStringLiteral("Настройки слишком велики"));
  return parse(parseJson(utf8), true);
}

RuntimeConfig RuntimeConfig::decode(const QString& text) { return decode(text.toUtf8()); }

const RuntimeConfig& RuntimeConfig::empty() {
  static const RuntimeConfig c = parse(Json{{"schema", 1}, {"revision", 0}});
  return c;
}

// An unset notice is written as null, which parse reads as absent.
Json RuntimeConfig::toJson() const {
  return {{"schema", 1},
          {"revision", _revision},
          {"minVersion", ss(_minVersion)},
          {"values", _values},
          {"platforms", _platforms},
          {"largeFileDays", _largeFileDays},
          {"notice", _notice ? Json(ss(*_notice)) : Json()}};
}

bool RuntimeConfig::compatible(const QString& programVersion) const {
  const auto own = versionParts(programVersion);
  const auto min = versionParts(_minVersion);
  if (!own || !min) return false;
  // The arrays compare as numbers from the left, so 1.10.0 satisfies a minimum of 1.9.5, which a
  // text comparison would refuse.
  return *own >= *min;
}

Json RuntimeConfig::forClient(const QString& platform) const {
  Json out = defaults();
  // An incompatible program gets the plain defaults, without the common values or its platform
  // section.
  if (!compatible()) return out;
  // Platform entries replace common ones key by key. With autoplayDelayMs 300 in the values and 0
  // under android, android gets 0 and the other platforms 300; with neither set, the default 180
  // stays.
  Json merged = _values;
  if (auto it = _platforms.find(ss(platform)); it != _platforms.end()) {
    for (auto s = it->begin(); s != it->end(); ++s) merged[s.key()] = *s;
  }
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    if (out.contains(it.key())) out[it.key()] = *it;
  }
  return out;
}

}  // namespace pelk
