/*
 * Stores, tidies and matches keyword alarms. Rules travel as a JSON array, and decoding drops
 * broken entries one by one instead of failing the list. Matching compares the sender, then the
 * server address in normalised form, then looks for the keyword in the text, and the first rule in
 * list order wins.
 */
#include "notify/alarm_rules.h"

#include <QUrl>
#include <cmath>
#include <limits>

namespace pelk {

namespace {

QString withoutTrailingSlashes(QString text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

// Gives -1 for other schemes, the value QUrl also uses for no port.
int defaultPort(const QString& scheme) {
  if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) return 80;
  if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) return 443;
  return -1;
}

}  // namespace

std::optional<AlarmRule> AlarmRule::tryFrom(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto server = value.find("server"), userId = value.find("userId"), keyword = value.find("keyword");
  if (server == value.end() || !server->is_string() || keyword == value.end() || !keyword->is_string() ||
      userId == value.end() || !userId->is_number())
    return std::nullopt;
  AlarmRule rule;
  rule.server = qs(server->get<std::string>());
  rule.keyword = qs(keyword->get<std::string>());
  if (userId->is_number_float()) {
    // The integral part; a number outside the 64-bit range is no user.
    double whole = std::trunc(userId->get<double>());
    // Written as a negation so that NaN, which fails every comparison, is refused too. The bounds
    // lie just inside the 64-bit range, so the cast below cannot overflow; 7.9 becomes 7.
    if (!(whole > -9.2e18 && whole < 9.2e18)) return std::nullopt;
    rule.userId = qint64(whole);
  } else if (userId->is_number_unsigned()) {
    auto u = userId->get<quint64>();
    if (u > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
    rule.userId = qint64(u);
  } else {
    rule.userId = userId->get<qint64>();
  }
  // A sound that is empty or not a string does not spoil the rule; it only leaves the sound unset.
  if (auto sound = value.find("sound"); sound != value.end() && sound->is_string() && !sound->get<std::string>().empty())
    rule.sound = qs(sound->get<std::string>());
  return rule;
}

Json AlarmRule::toJson() const {
  Json out = {{"server", ss(server)}, {"userId", userId}, {"keyword", ss(keyword)}};
  if (sound) out["sound"] = ss(*sound);
  return out;
}

QList<AlarmRule> decodeAlarmRules(const QString& text) {
  QList<AlarmRule> rules;
  if (text.isEmpty()) return rules;
  // With exceptions off, broken text gives a discarded value, which is not an array and so ends as
  // an empty list.
  Json list = Json::parse(ss(text), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return rules;
  for (const Json& item : list)
    if (auto rule = AlarmRule::tryFrom(item)) rules << std::move(*rule);
  return rules;
}

QString encodeAlarmRules(const QList<AlarmRule>& rules) {
  Json list = Json::array();
  for (const AlarmRule& rule : rules) list.push_back(rule.toJson());
  return qs(list.dump());
}

QList<AlarmRule> sanitizeAlarmRules(const QList<AlarmRule>& rules) {
  QList<AlarmRule> kept;
  for (const AlarmRule& rule : rules) {
    // Counts the rules kept, so those dropped for an empty keyword take no place.
    if (kept.size() >= kMaxAlarmRules) break;
    AlarmRule clean = rule;
    clean.keyword = rule.keyword.trimmed().left(kMaxAlarmKeyword);
    clean.server = rule.server.trimmed();
    if (clean.keyword.isEmpty()) continue;
    kept << std::move(clean);
  }
  return kept;
}

QString normalizeAlarmServer(const QString& address) {
  QString text = withoutTrailingSlashes(address.trimmed());
  if (text.isEmpty()) return text;
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return text;
  url.setScheme(url.scheme().toLower());
  url.setHost(url.host().toLower());
  if (url.port() != -1 && url.port() == defaultPort(url.scheme())) url.setPort(-1);
  return withoutTrailingSlashes(url.toString(QUrl::FullyEncoded));
}

std::optional<AlarmRule> alarmHit(const QList<AlarmRule>& rules, const QString& server, qint64 userId,
                                  const QString& text) {
  const QString here = normalizeAlarmServer(server);
  const QString body = text.toLower();
  for (const AlarmRule& rule : rules) {
    const QString keyword = rule.keyword.trimmed();
    if (keyword.isEmpty() || rule.userId != userId) continue;
    if (normalizeAlarmServer(rule.server) != here) continue;
    // A plain substring test without regard to case: the keyword "fire" also hits "Fireplace".
    if (body.contains(keyword.toLower())) return rule;
  }
  return std::nullopt;
}

}  // namespace pelk
