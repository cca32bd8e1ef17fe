/*
 * Checks the keyword alarm rules as plain functions, with no client or window: reading and writing
 * their JSON text, cleaning a list, bringing server addresses to a comparable form, and matching a
 * message against the rules. The cases pin down how bad input is dropped and which of several
 * fitting rules wins.
 */
#include <gtest/gtest.h>

#include "notify/alarm_rules.h"

using namespace pelk;

namespace {

AlarmRule rule(QString keyword, qint64 userId = 7, QString server = QStringLiteral("https://chat.example"),
               std::optional<QString> sound = std::nullopt) {
  return AlarmRule{std::move(server), userId, std::move(keyword), std::move(sound)};
}

}  // namespace

// A bad id costs the whole rule, while an empty or non-string sound only costs the sound.
// Fractional ids are cut, so 5.9 gives 5; the string "5" and the out-of-range 1e30 are refused.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading ids through a double would
// fail the last case.
TEST(AlarmRules, DecodesWhatIsWellFormedAndSkipsTheRest) {
  struct Case {
    const char* text;
    QList<AlarmRule> want;
  } cases[] = {
      {"", {}},
      {"[]", {}},
      {"not json", {}},
      {R"({"server":"s","userId":1,"keyword":"k"})", {}},
      {R"([{"server":"s","userId":5.0,"keyword":"k"}])", {rule("k", 5, "s")}},
      {R"([{"server":"s","userId":5.9,"keyword":"k"}])", {rule("k", 5, "s")}},
      {R"([{"server":"s","userId":"5","keyword":"k"}])", {}},
      {R"([{"server":"s","userId":1,"keyword":"k","sound":""}])", {rule("k", 1, "s")}},
      {R"([{"server":"s","userId":1,"keyword":"k","sound":3}])", {rule("k", 1, "s")}},
      {R"([{"server":"s","userId":1,"keyword":"k","sound":"bell"}])", {rule("k", 1, "s", "bell")}},
      {R"([{"server":"s","userId":1e30,"keyword":"k"}])", {}},
      // Malformed elements go, the order of the others stays.
      {R"([{"server":"s","userId":2,"keyword":"b"},7,null,{"userId":1,"keyword":"x"},
           {"server":"s","userId":9007199254740993,"keyword":"a"}])",
       {rule("b", 2, "s"), rule("a", 9007199254740993, "s")}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeAlarmRules(QString::fromUtf8(c.text)), c.want) << c.text;
}

TEST(AlarmRules, EncodedRulesReadBackAndLeaveOutMissingSound) {
  QList<AlarmRule> rules{rule("пожар", 3), rule("Срочно", 4, "http://h:1", "file:ab|audio/mpeg|a b.mp3")};
  QString text = encodeAlarmRules(rules);
  // Comparing the exact text also fixes the order of the keys and keeps Cyrillic unescaped.
  EXPECT_EQ(text, QStringLiteral(R"([{"server":"https://chat.example","userId":3,"keyword":"пожар"},)"
                                 R"({"server":"http://h:1","userId":4,"keyword":"Срочно","sound":"file:ab|audio/mpeg|a b.mp3"}])"));
  EXPECT_EQ(decodeAlarmRules(text), rules);
}

TEST(AlarmRules, SanitizingTrimsCutsDropsAndKeepsTwenty) {
  QList<AlarmRule> rules{rule("  "), rule("  word  ", 1, "  https://x/  "), rule(QString(70, QChar(u'я')))};
  auto clean = sanitizeAlarmRules(rules);
  ASSERT_EQ(clean.size(), 2);
  EXPECT_EQ(clean[0].keyword, "word");
  EXPECT_EQ(clean[0].server, "https://x/");
  EXPECT_EQ(clean[1].keyword, QString(64, QChar(u'я')));

  QList<AlarmRule> many;
  // Every fifth keyword is empty (0, 5, 10, 15, 20), which leaves exactly 20 of 25. Blanks must go
  // before the limit applies: cutting to the first 20 inputs first would leave 16, ending at 19
  // instead of 24.
  for (int i = 0; i < 25; ++i) many << rule(i % 5 == 0 ? QString() : QString::number(i), i);
  auto kept = sanitizeAlarmRules(many);
  ASSERT_EQ(kept.size(), 20);
  EXPECT_EQ(kept.front().userId, 1);
  EXPECT_EQ(kept.back().userId, 24);
}

TEST(AlarmRules, ServersCompareInNormalForm) {
  struct Case {
    const char* address;
    const char* normal;
  } cases[] = {
      {"", ""},
      {"  ///", ""},
      {"https://Chat.Example.COM//", "https://chat.example.com"},
      {"HTTPS://chat.example.com:443/", "https://chat.example.com"},
      {"http://chat.example.com:80", "http://chat.example.com"},
      {"http://chat.example.com:8080/api/", "http://chat.example.com:8080/api"},
      {" chat.example.com/ ", "chat.example.com"},
      {"Not A Server", "Not A Server"},
  };
  // Case, default port and trailing slashes must not matter, but another port or a path still
  // tells servers apart. Text that is no address keeps its case.
  for (const Case& c : cases)
    EXPECT_EQ(normalizeAlarmServer(QString::fromUtf8(c.address)), QString::fromUtf8(c.normal)) << c.address;
}

TEST(AlarmRules, HitsTheFirstRuleOfThisSenderServerAndWord) {
  // For sender 7 on this server the first three rules fall out by blank keyword, sender and
  // server. "пожары" then fits both "ПОЖАР" and "пож", and the earlier one wins with "bell";
  // "Пожилой" contains only "пож" and gives "drop".
  const QList<AlarmRule> rules{
      rule("   ", 7),
      rule("пожар", 8),
      rule("Пожар", 7, "https://other.example"),
      rule("ПОЖАР", 7, "https://CHAT.example/", "bell"),
      rule("пож", 7, "https://chat.example", "drop"),
  };
  const QString here = QStringLiteral("https://chat.example");
  auto hit = alarmHit(rules, here, 7, QStringLiteral("У нас пожары!"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->sound, "bell");
  hit = alarmHit(rules, here, 7, QStringLiteral("Пожилой сосед"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->sound, "drop");
  // A blank text must not meet the blank keyword of the first rule.
  EXPECT_FALSE(alarmHit(rules, here, 7, QStringLiteral("   ")));
  EXPECT_FALSE(alarmHit(rules, here, 9, QStringLiteral("пожар")));
  // The hit carries the keyword as the rule spells it, not as the message does.
  EXPECT_EQ(alarmHit(rules, QStringLiteral("https://other.example/"), 7, QStringLiteral("пожар"))->keyword, "Пожар");
  EXPECT_EQ(alarmHit(rules, here, 8, QStringLiteral("ПОЖАР"))->keyword, "пожар");
}
