#pragma once
#include <QString>
#include <optional>

namespace pelk {

// Russian texts of times, days, presence and counts. "Now" is the program's clock;
// timestamps are milliseconds since the epoch, shown in the local time zone.
struct Fmt {
  static QString time(qint64 ms);
  static QString messageTime(qint64 ms, bool clock12, bool seconds);
  static QString listStamp(qint64 ms);
  static QString dayHeader(qint64 ms);
  static bool sameDay(qint64 a, qint64 b);
  static QString presence(bool online, std::optional<qint64> lastSeenAt);
  template <typename User>
  static QString presence(const User& user) {
    return presence(user.online, user.lastSeenAt);
  }
  // Milliseconds until the presence text turns into another, or none when it stays.
  static std::optional<qint64> presenceChangesIn(bool online, std::optional<qint64> lastSeenAt);
  template <typename User>
  static std::optional<qint64> presenceChangesIn(const User& user) {
    return presenceChangesIn(user.online, user.lastSeenAt);
  }
  static QString members(qint64 count);
  // n and the word for one, for a few and for many: "1 участник", "3 участника", "11 участников".
  static QString plural(qint64 n, const QString& one, const QString& few, const QString& many);
  static QString capitalize(const QString& text);
};

}  // namespace pelk
