#pragma once
#include <QList>
#include <QString>
#include <optional>

#include "json.h"

namespace pelk {

// One keyword alarm: a siren when `userId` writes `keyword` while signed in to `server`.
struct AlarmRule {
  QString server;  // as the client held it when the rule was made
  qint64 userId = 0;
  QString keyword;
  std::optional<QString> sound;  // a sound value; none is the siren

  // A rule from its stored object, or none when the object is malformed.
  static std::optional<AlarmRule> tryFrom(const Json& value);
  Json toJson() const;
  bool operator==(const AlarmRule&) const = default;
};

inline constexpr int kMaxAlarmRules = 20;
inline constexpr int kMaxAlarmKeyword = 64;  // UTF-16 code units

// The stored list ("alarmRules"); anything malformed is skipped, never an error.
QList<AlarmRule> decodeAlarmRules(const QString& text);
QString encodeAlarmRules(const QList<AlarmRule>& rules);
// Trims keyword and server, drops empty keywords, cuts long ones, keeps at most 20 rules.
QList<AlarmRule> sanitizeAlarmRules(const QList<AlarmRule>& rules);
// The comparable form of a server address: trimmed, no trailing slashes, and for a URI with
// a host its normalised form (lower-case scheme and host, no default port).
QString normalizeAlarmServer(const QString& address);
// The first rule that fires for this message, or none.
std::optional<AlarmRule> alarmHit(const QList<AlarmRule>& rules, const QString& server, qint64 userId,
                                  const QString& text);

}  // namespace pelk
