/*
 * Turns millisecond timestamps and counts into the Russian texts of the interface. Stamps are read
 * in local time and the present comes from the replaceable Clock, so day boundaries are local
 * midnights. The presence text and the delay until it changes are computed separately and must
 * keep the same thresholds, or a shown text goes stale.
 */
#include "providers/fmt.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>
#include <QLocale>

#include "clock.h"

namespace pelk {

namespace {

QDateTime dt(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime); }

// The six patterns, made once.
struct Patterns {
  QLocale ru{QLocale::Russian, QLocale::Russia};
  QString time = QStringLiteral("HH:mm");
  QString timeSeconds = QStringLiteral("HH:mm:ss");
  QString date = QStringLiteral("dd.MM.yy");
  QString weekday = QStringLiteral("ddd");
  QString dayMonth = QStringLiteral("d MMMM");
  QString dayMonthYear = QStringLiteral("d MMMM yyyy");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

QString format(const QDateTime& t, const QString& pattern) {
  return patterns().ru.toString(t, pattern);
}

qint64 now() { return Clock::current().nowMs(); }

}  // namespace

QString Fmt::time(qint64 ms) { return format(dt(ms), patterns().time); }

QString Fmt::messageTime(qint64 ms, bool clock12, bool seconds) {
  const QDateTime t = dt(ms);
  if (!clock12) return format(t, seconds ? patterns().timeSeconds : patterns().time);
  // Hours 0 and 12 both leave remainder 0 and are written as 12: 00:05 becomes "12:05 AM", 13:05
  // becomes "1:05 PM".
  const int hour = t.time().hour();
  const int h = hour % 12 == 0 ? 12 : hour % 12;
  QString s = QString::number(h) + u':' + QStringLiteral("%1").arg(t.time().minute(), 2, 10, QLatin1Char('0'));
  if (seconds) s += u':' + QStringLiteral("%1").arg(t.time().second(), 2, 10, QLatin1Char('0'));
  return s + (hour >= 12 ? QStringLiteral(" PM") : QStringLiteral(" AM"));
}

bool Fmt::sameDay(qint64 a, qint64 b) { return dt(a).date() == dt(b).date(); }

QString Fmt::listStamp(qint64 ms) {
  // A list shows a stamp per row at every refresh: the local day of "now" and each stamp are
  // kept, a stamp for as long as the day and its form (weekday or date) stay.
  struct Kept {
    QString text;
    qint64 dayStart;
    bool recent;
  };
  // Shared by all calls without a lock, so this must be called from one thread. dayEnd starts at
  // 0, which makes the first call compute today's bounds.
  static qint64 dayStart = 0, dayEnd = 0;
  static QHash<qint64, Kept> kept;
  const qint64 n = now();
  if (n < dayStart || n >= dayEnd) {
    const QDate today = dt(n).date();
    dayStart = today.startOfDay().toMSecsSinceEpoch();
    dayEnd = today.addDays(1).startOfDay().toMSecsSinceEpoch();
  }
  // Whole days elapsed, rounded down: 5 days 23 hours gives 5 and a weekday, exactly 6 days gives
  // a date. Below that limit a weekday name cannot be mistaken for today's.
  const bool recent = (n - ms) / 86'400'000 < 6;
  const auto it = kept.constFind(ms);
  if (it != kept.cend() && it->dayStart == dayStart && it->recent == recent) return it->text;
  QString text;
  if (ms >= dayStart && ms < dayEnd) {
    text = time(ms);
  } else if (recent) {
    // Russian short weekday names come in lower case, so the first letter is raised.
    text = capitalize(format(dt(ms), patterns().weekday));
  } else {
    text = format(dt(ms), patterns().date);
  }
  // Entries of past days are not removed one by one; the whole cache is dropped past this size and
  // fills again from the rows on screen.
  if (kept.size() > 8192) kept.clear();
  kept.insert(ms, Kept{text, dayStart, recent});
  return text;
}

QString Fmt::dayHeader(qint64 ms) {
  const qint64 n = now();
  if (sameDay(ms, n)) return QStringLiteral("Сегодня");
  if (sameDay(ms, n - 86'400'000)) return QStringLiteral("Вчера");
  const QDateTime t = dt(ms);
  if (t.date().year() == dt(n).date().year()) return format(t, patterns().dayMonth);
  return format(t, patterns().dayMonthYear);
}

QString Fmt::presence(bool online, std::optional<qint64> lastSeenAt) {
  if (online) return QStringLiteral("в сети");
  if (!lastSeenAt) return QStringLiteral("был(а) давно");
  const qint64 n = now();
  // A last-seen time slightly ahead of the local clock gives a value below 1 and so reads as "just
  // now".
  const qint64 m = (n - *lastSeenAt) / 60'000;
  if (m < 1) return QStringLiteral("был(а) только что");
  if (m < 60)
    return QStringLiteral("был(а) ") +
           plural(m, QStringLiteral("минуту"), QStringLiteral("минуты"), QStringLiteral("минут")) +
           QStringLiteral(" назад");
  if (sameDay(*lastSeenAt, n)) return QStringLiteral("был(а) в ") + time(*lastSeenAt);
  if (sameDay(*lastSeenAt, n - 86'400'000)) return QStringLiteral("был(а) вчера в ") + time(*lastSeenAt);
  return QStringLiteral("был(а) ") + format(dt(*lastSeenAt), patterns().date);
}

// Milliseconds until presence() may give another text, or nothing when it stays fixed.
std::optional<qint64> Fmt::presenceChangesIn(bool online, std::optional<qint64> lastSeenAt) {
  if (online || !lastSeenAt) return std::nullopt;
  const qint64 n = now();
  const qint64 age = std::max<qint64>(0, n - *lastSeenAt);
  // The minutes count up to an hour; after it the text changes at local midnights.
  if (age < 3'600'000) return 60'000 - age % 60'000;
  const QDateTime midnight(dt(n).date().addDays(1), QTime(0, 0), Qt::LocalTime);
  return std::max<qint64>(1, midnight.toMSecsSinceEpoch() - n);
}

QString Fmt::members(qint64 count) {
  return plural(count, QStringLiteral("участник"), QStringLiteral("участника"), QStringLiteral("участников"));
}

// Picks the Russian plural form by the last digits: 1 and 21 take one, 3 and 22 take few, 5, 11
// and 112 take many.
QString Fmt::plural(qint64 n, const QString& one, const QString& few, const QString& many) {
  // The remainder of a negative number is negative in C++; adding the modulus brings it back into
  // range.
  const qint64 r10 = ((n % 10) + 10) % 10;
  const qint64 r100 = ((n % 100) + 100) % 100;
  const QString& word = (r10 == 1 && r100 != 11)                          ? one
                        : (r10 < 2 || r10 > 4 || (r100 >= 12 && r100 <= 14)) ? many
                                                                            : few;
  return QString::number(n) + u' ' + word;
}

QString Fmt::capitalize(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1);
}

}  // namespace pelk
