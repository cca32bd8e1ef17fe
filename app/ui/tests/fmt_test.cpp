#include <gtest/gtest.h>

#include <QDateTime>

#include "providers/fmt.h"
#include "clock.h"

using namespace pelk;

namespace {
qint64 at(int y, int mo, int d, int h, int mi, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toMSecsSinceEpoch();
}

struct User {
  bool online = false;
  std::optional<qint64> lastSeenAt;
};
}  // namespace

TEST(Fmt, RussianPlural) {
  const QStringList forms = {"участник", "участника", "участников"};
  struct Case { qint64 n; int form; };
  const Case cases[] = {{1, 0},  {21, 0},  {101, 0}, {2, 1},   {3, 1},   {4, 1},   {22, 1},  {24, 1},
                        {0, 2},  {5, 2},   {11, 2},  {12, 2},  {14, 2},  {20, 2},  {25, 2},  {111, 2},
                        {112, 2}, {114, 2}, {-1, 2}, {-9, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(Fmt::members(c.n), QString::number(c.n) + " " + forms[c.form]) << c.n;
}

TEST(Fmt, MessageTime) {
  struct Case { int h, m, s; bool clock12, seconds; const char* text; };
  const Case cases[] = {{14, 5, 9, false, true, "14:05:09"}, {14, 5, 9, false, false, "14:05"},
                        {14, 5, 0, true, false, "2:05 PM"},   {0, 0, 0, true, false, "12:00 AM"},
                        {9, 7, 3, true, true, "9:07:03 AM"},  {0, 30, 0, true, false, "12:30 AM"},
                        {12, 30, 0, true, false, "12:30 PM"}};
  for (const Case& c : cases)
    EXPECT_EQ(Fmt::messageTime(at(2024, 3, 5, c.h, c.m, c.s), c.clock12, c.seconds), QString::fromUtf8(c.text));
}

TEST(Fmt, ListStampAndDayHeader) {
  FakeClock clock(at(2024, 3, 12, 0, 1));  // a Tuesday, one minute past midnight
  ScopedClock scoped(clock);
  struct Case { qint64 ms; const char* stamp; const char* header; };
  const Case cases[] = {
      {at(2024, 3, 12, 0, 0), "00:00", "Сегодня"},
      {at(2024, 3, 11, 23, 59), "Пн", "Вчера"},               // yesterday: weekday, not a time
      {at(2024, 3, 12, 23, 0), "23:00", "Сегодня"},           // later today (future)
      {at(2024, 3, 14, 9, 0), "Чт", "14 марта"},              // a future day
      {at(2024, 3, 6, 0, 2), "Ср", "6 марта"},                // 5 days 23 hours
      {at(2024, 3, 6, 0, 1), "06.03.24", "6 марта"},          // exactly six days
      {at(2023, 12, 31, 12, 0), "31.12.23", "31 декабря 2023"},  // another year
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fmt::listStamp(c.ms), QString::fromUtf8(c.stamp));
    EXPECT_EQ(Fmt::dayHeader(c.ms), QString::fromUtf8(c.header));
  }
}

// A stamp once shown is kept by the list; it still turns into a weekday after midnight, into a
// date after six days, and back when the clock is set back.
TEST(Fmt, ListStampFollowsTheClock) {
  const qint64 sent = at(2024, 3, 12, 18, 45);  // a Tuesday
  struct Step { qint64 now; const char* stamp; };
  const Step steps[] = {
      {at(2024, 3, 12, 19, 0), "18:45"},   {at(2024, 3, 12, 23, 59), "18:45"}, {at(2024, 3, 13, 0, 0), "Вт"},
      {at(2024, 3, 18, 18, 44), "Вт"},     {at(2024, 3, 18, 18, 45), "12.03.24"},
      {at(2024, 3, 12, 20, 0), "18:45"},
  };
  for (const Step& s : steps) {
    FakeClock clock(s.now);
    ScopedClock scoped(clock);
    EXPECT_EQ(Fmt::listStamp(sent), QString::fromUtf8(s.stamp)) << QDateTime::fromMSecsSinceEpoch(s.now).toString().toStdString();
  }
}

TEST(Fmt, Presence) {
  FakeClock clock(at(2024, 3, 12, 10, 30));
  ScopedClock scoped(clock);
  const qint64 now = clock.nowMs();
  struct Case { User user; const char* text; };
  const Case cases[] = {
      {{true, now - 3'600'000}, "в сети"},
      {{false, std::nullopt}, "был(а) давно"},
      {{false, now - 30'000}, "был(а) только что"},
      {{false, now + 60'000}, "был(а) только что"},
      {{false, now - 5 * 60'000}, "был(а) 5 минут назад"},
      {{false, now - 21 * 60'000}, "был(а) 21 минуту назад"},
      {{false, now - 59 * 60'000}, "был(а) 59 минут назад"},
      {{false, now - 60 * 60'000}, "был(а) в 09:30"},
      {{false, at(2024, 3, 11, 22, 5)}, "был(а) вчера в 22:05"},
      {{false, at(2024, 3, 5, 9, 0)}, "был(а) 05.03.24"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt::presence(c.user), QString::fromUtf8(c.text));
}

// When a shown presence must be written again: at the next whole minute within the hour,
// then at local midnight; never while on line or without a time.
TEST(Fmt, PresenceChangesIn) {
  FakeClock clock(at(2024, 3, 12, 10, 30));
  ScopedClock scoped(clock);
  const qint64 now = clock.nowMs();
  struct Case { User user; std::optional<qint64> ms; };
  const Case cases[] = {
      {{true, now - 30'000}, std::nullopt},
      {{false, std::nullopt}, std::nullopt},
      {{false, now}, 60'000},
      {{false, now - 20'000}, 40'000},
      {{false, now + 5'000}, 60'000},
      {{false, now - 59 * 60'000 - 50'000}, 10'000},
      {{false, now - 3 * 3'600'000}, at(2024, 3, 13, 0, 0) - now},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fmt::presenceChangesIn(c.user), c.ms) << (c.user.lastSeenAt ? now - *c.user.lastSeenAt : -1);
  }
  // Each change it names is a change of the text.
  const User seen{false, now - 20'000};
  const QString before = Fmt::presence(seen);
  clock.advance(*Fmt::presenceChangesIn(seen));
  EXPECT_NE(Fmt::presence(seen), before);
  EXPECT_EQ(Fmt::presence(seen), "был(а) 1 минуту назад");
}

TEST(Fmt, Capitalize) {
  EXPECT_EQ(Fmt::capitalize(""), "");
  EXPECT_EQ(Fmt::capitalize("вт"), "Вт");
  EXPECT_TRUE(Fmt::sameDay(at(2024, 3, 5, 0, 0), at(2024, 3, 5, 23, 59)));
}
