/*
 * Turns attachment descriptors into JSON and back, and formats durations and sizes for display.
 * fromJson() is the gate for descriptors: it bounds the numbers, checks the form of id and key,
 * and reports a bad field through bad(), which throws. toJson() leaves out what is unset, and
 * fromJson() reads such gaps back as the same unset or default values.
 */
#include "media_ref.h"

#include <cmath>
#include <limits>

namespace pelk {

namespace {

// Up to this bound a double holds every whole number exactly.
constexpr double kMaxSize = 9007199254740992.0;  // 2^53

[[noreturn]] void bad(std::string_view key, const char* what) {
  throw FormatError(QStringLiteral("поле ") + QString::fromUtf8(key.data(), qsizetype(key.size())) +
                    QStringLiteral(": ") + QString::fromUtf8(what));
}

bool isMediaId(const QString& id) {
  if (id.size() != 32) return false;
  for (QChar c : id) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
      return false;
    }
  }
  return true;
}

// A finite number from 0 to 2^53, or nullopt when absent or null.
std::optional<double> boundedNumber(const J& j, std::string_view key) {
  const auto raw = j.raw(key);
  if (!raw) return std::nullopt;
  if (!raw->is_number()) bad(key, "ожидалось число");
  const double v = raw->get<double>();
  // Both comparisons are false for NaN, hence the separate test for finite values.
  if (!std::isfinite(v) || v < 0 || v > kMaxSize) bad(key, "число вне допустимых пределов");
  return v;
}

// The same, truncated to an integer; whole numbers are compared exactly.
std::optional<qint64> boundedInteger(const J& j, std::string_view key) {
  const auto raw = j.raw(key);
  // Integers skip the conversion to double: 9007199254740993 would round to 2^53 there and slip
  // under the bound.
  if (raw && raw->is_number_integer()) {
    const auto v = truncatedNumber(*raw);
    if (!v || *v < 0 || *v > qint64(kMaxSize)) bad(key, "число вне допустимых пределов");
    return v;
  }
  const auto v = boundedNumber(j, key);
  if (!v) return std::nullopt;
  // The range was checked before the cut, so 12.9 gives 12 but -0.5 is refused.
  return qint64(std::trunc(*v));
}

}  // namespace

std::optional<qint64> truncatedNumber(const Json& value) {
  // is_number_integer() is true for unsigned values too; those go to the next branch, which
  // refuses what a qint64 cannot hold.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<qint64>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<quint64>();
    if (u > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
    return qint64(u);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // 2^63 itself is excluded, since the largest qint64 is one less, while -2^63 still fits.
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
    return qint64(v);
  }
  return std::nullopt;
}

MediaRef MediaRef::fromJson(const Json& object) {
  const J j(object);
  MediaRef r;
  r.id = j.str("id");
  r.key = j.bytes("key");
  const auto size = boundedInteger(j, "size");
  // The size is required, though 0 is accepted.
  if (!size) bad("size", "ожидалось число");
  r.size = *size;
  if (!r.id.isEmpty() && !isMediaId(r.id)) bad("id", "неверный идентификатор");
  // A placeholder has neither id nor key; an uploaded file has both.
  if (r.id.isEmpty() ? !r.key.isEmpty() : r.key.size() != 32) bad("key", "неверная длина ключа");
  r.cipherHash = j.strOrNull("cipherHash");
  r.cipherSize = boundedInteger(j, "cipherSize");
  // Not held to the 0 to 2^53 range of the other integers, so negative values pass.
  if (const auto chat = j.raw("chat")) {
    r.chat = truncatedNumber(*chat);
    if (!r.chat) bad("chat", "ожидалось число");
  }
  r.mime = j.strOrNull("mime").value_or(QStringLiteral("application/octet-stream"));
  r.name = j.strOrNull("name").value_or(QString());
  r.w = boundedInteger(j, "w");
  r.h = boundedInteger(j, "h");
  r.dur = boundedNumber(j, "dur");
  // Presence is tested first so that an absent field stays unset.
  if (j.raw("thumb")) r.thumb = j.bytes("thumb");
  if (j.raw("wave")) r.wave = j.bytes("wave");
  return r;
}

Json MediaRef::toJson() const {
  Json o = Json::object();
  o["id"] = ss(id);
  if (cipherHash) o["cipherHash"] = ss(*cipherHash);
  if (cipherSize) o["cipherSize"] = *cipherSize;
  if (chat) o["chat"] = *chat;
  o["key"] = ss(b64e(key));
  o["size"] = size;
  o["mime"] = ss(mime);
  // fromJson() gives an empty name for a missing one, so nothing is lost by leaving it out.
  if (!name.isEmpty()) o["name"] = ss(name);
  if (w) o["w"] = *w;
  if (h) o["h"] = *h;
  if (dur) o["dur"] = *dur;
  if (thumb) o["thumb"] = ss(b64e(*thumb));
  if (wave) o["wave"] = ss(b64e(*wave));
  return o;
}

QString formatDuration(double seconds) {
  // Rounds before splitting, so 59.6 gives 1:00 and not 0:60. NaN, infinity and negative values
  // give 0:00, and the cap keeps llround() in range. There is no hour part: 3600 gives 60:00.
  const qint64 s = std::isfinite(seconds) && seconds > 0 ? qint64(std::llround(std::min(seconds, kMaxSize))) : 0;
  return QString::number(s / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString formatBytes(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" Б");
  if (n < 1048576) {
    // One decimal below 10240 bytes and none above: 1536 gives 1.5 and 20480 gives 20.
    return QString::number(double(n) / 1024.0, 'f', n < 10240 ? 1 : 0) + QStringLiteral(" КБ");
  }
  if (n < 1073741824) return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral(" МБ");
  return QString::number(double(n) / 1073741824.0, 'f', 2) + QStringLiteral(" ГБ");
}

}  // namespace pelk
