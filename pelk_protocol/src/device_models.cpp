/*
 * Reads and writes the JSON of device prekeys, parses the map from user ids to device ids, and
 * builds the outgoing auth and signal frames. The prekey types nest: a bundle or an upload calls
 * the converters of the keys it holds, and a FormatError from an inner key fails the outer object.
 * The device map is read from a raw value with checks of its own, because its keys are data rather
 * than fixed field names.
 */
#include "device_models.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "wire_util.h"

namespace pelk {

// ---- prekeys

SignedPreKeyDto SignedPreKeyDto::fromJson(const J& j) {
  SignedPreKeyDto k;
  k.id = j.integer("id");
  k.key = j.bytes("key");
  k.signature = j.bytes("signature");
  return k;
}

Json SignedPreKeyDto::toJson() const {
  return {{"id", id}, {"key", bytesJson(key)}, {"signature", bytesJson(signature)}};
}

OneTimePreKeyDto OneTimePreKeyDto::fromJson(const J& j) {
  OneTimePreKeyDto k;
  k.id = j.integer("id");
  k.key = j.bytes("key");
  return k;
}

Json OneTimePreKeyDto::toJson() const { return {{"id", id}, {"key", bytesJson(key)}}; }

PreKeyBundleDto PreKeyBundleDto::fromJson(const J& j) {
  PreKeyBundleDto b;
  b.userId = j.integer("userId");
  b.deviceId = j.integer("deviceId");
  b.identity = j.bytes("identity");
  b.signedPreKey = SignedPreKeyDto::fromJson(j.obj("signedPreKey"));
  // A bundle without a one-time prekey is valid, but one that is present and malformed fails the
  // whole bundle.
  if (auto one = j.objOrNull("oneTimePreKey")) b.oneTimePreKey = OneTimePreKeyDto::fromJson(*one);
  return b;
}

Json PreKeyBundleDto::toJson() const {
  return compact({{"userId", userId},
                  {"deviceId", deviceId},
                  {"identity", bytesJson(identity)},
                  {"signedPreKey", signedPreKey.toJson()},
                  {"oneTimePreKey", oneTimePreKey ? oneTimePreKey->toJson() : Json()}});
}

Json DeviceKeysUpload::toJson() const {
  // Starts as an array, so an upload without one-time keys still sends an empty list; compact
  // drops only nulls.
  Json list = Json::array();
  for (const auto& k : oneTimePreKeys) list.push_back(k.toJson());
  return compact({{"signedPreKey", signedPreKey ? signedPreKey->toJson() : Json()},
                  {"oneTimePreKeys", std::move(list)},
                  {"replaceOneTime", replaceOneTime ? Json(true) : Json()}});
}

DeviceKeysStatus DeviceKeysStatus::fromJson(const J& j) {
  DeviceKeysStatus s;
  s.deviceId = j.integer("deviceId");
  s.registered = j.boolean("registered", false);
  s.signedPreKeyId = j.intOrNull("signedPreKeyId");
  // An absent count reads as 0, the same as having none left.
  s.oneTimeLeft = j.intOrNull("oneTimeLeft").value_or(0);
  return s;
}

Json DeviceKeysStatus::toJson() const {
  return compact({{"deviceId", deviceId},
                  {"registered", registered},
                  {"signedPreKeyId", optInt(signedPreKeyId)},
                  {"oneTimeLeft", oneTimeLeft}});
}

// ---- device map

namespace {

std::optional<qint64> parseUserId(const std::string& key) {
  qint64 v = 0;
  const char* end = key.data() + key.size();
  // from_chars stops at the first character that does not fit, so ptr must reach the end: "12x" is
  // refused. A leading minus is accepted, a plus or a space is not, and a number too large for 64
  // bits sets ec. Leading zeros pass, so "07" gives 7.
  auto [ptr, ec] = std::from_chars(key.data(), end, v);
  if (key.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// A number truncated toward zero; nullopt when it is not a number or has no 64-bit value.
std::optional<qint64> truncated(const Json& v) {
  // wholeNumber refuses fractions, so the fraction is cut off first: 3.9 becomes 3 and -3.9
  // becomes -3. A float beyond the 64-bit range still gives nullopt.
  if (v.is_number_float()) return wholeNumber(Json(std::trunc(v.get<double>())));
  return wholeNumber(v);
}

}  // namespace

namespace {
// The most devices one chat's map may name, all members together: far above any real chat,
// and a bound on the sessions one message can make the client open.
constexpr qsizetype kMaxChatDevices = 5000;
}  // namespace

DeviceMap parseDeviceMap(const std::optional<Json>& raw) {
  DeviceMap out;
  if (!raw || !raw->is_object()) return out;
  qsizetype total = 0;
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    // The size is added and checked before the list is read, so an oversized list is refused
    // without copying its ids. Exactly 5000 entries pass and 5001 throw. Repeated ids count each
    // time, and so do the lists of two keys that name one user.
    if (it->is_array()) total += qsizetype(it->size());
    if (total > kMaxChatDevices) throw FormatError(QStringLiteral("поле devices: слишком много устройств"));
    const QString path = QStringLiteral("поле devices.") + qs(it.key());
    const auto user = parseUserId(it.key());
    if (!user) throw FormatError(path + QStringLiteral(": ожидался id пользователя"));
    std::vector<qint64> devices;
    // A null list is no error: the user stays in the map with no devices.
    if (!it->is_null()) {
      if (!it->is_array()) throw FormatError(path + QStringLiteral(": ожидался список"));
      for (const auto& e : *it) {
        const auto id = truncated(e);
        if (!id) throw FormatError(path + QStringLiteral(": ожидались числа"));
        devices.push_back(*id);
      }
    }
    // Two keys naming one user ("7", "07"): the later list wins, the first place stays.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *user; });
    // Replacing in place keeps one entry per user, so a search by user id finds a single list.
    if (same != out.end()) {
      same->second = std::move(devices);
    } else {
      out.emplace_back(*user, std::move(devices));
    }
  }
  return out;
}

// ---- frames

J Frame::decode(const QString& text) { return J::decode(text); }

Json Frame::authFrame(const QString& token, bool notifications) {
  Json o = {{"t", "auth"}, {"token", ss(token)}};
  // The key is sent only when true; its absence stands for false.
  if (notifications) o["notifications"] = true;
  return o;
}

Json Frame::signalSendFrame(qint64 chatId, qint64 to, const DeviceKeys& payloads,
                            const std::optional<QString>& hint) {
  // An absent hint is dropped by compact, while payloads stays even as an empty object.
  return compact({{"t", "signal"},
                  {"chatId", chatId},
                  {"to", to},
                  {"payloads", deviceKeysJson(payloads)},
                  {"hint", optText(hint)}});
}

}  // namespace pelk
