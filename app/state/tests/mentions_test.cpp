#include <gtest/gtest.h>

#include "state/mentions.h"

using namespace pelk;

TEST(Mentions, FindMentionsTable) {
  struct Case {
    const char* text;
    QList<Mention> mentions;
  };
  const Case cases[] = {
      {"@alice hi", {{0, 6, "alice"}}},
      {"hi @alice", {{3, 6, "alice"}}},
      {"hi\n@Alice_B2, ok", {{3, 9, "alice_b2"}}},
      {"x@alice", {}},
      {"1@alice", {}},
      {"-@alice", {}},
      {"@bobby1 ", {{0, 7, "bobby1"}}},
      {"@bob1 ", {}},
      {"@abcd", {}},
      {"@alice_", {}},
      {"@al__ice", {}},
      {"@1alice", {}},
      {"@@alice", {}},
      {"@alice @bobby", {{0, 6, "alice"}, {7, 6, "bobby"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findMentions(QString::fromUtf8(c.text)), c.mentions) << c.text;
  }
}

TEST(Mentions, MentionInPartNeedsAWordStart) {
  EXPECT_EQ(findMentionsInPart(QStringLiteral("@alice x"), true), (QList<Mention>{{0, 6, "alice"}}));
  EXPECT_TRUE(findMentionsInPart(QStringLiteral("@alice x"), false).isEmpty());
  EXPECT_EQ(findMentionsInPart(QStringLiteral("x @alice"), false), (QList<Mention>{{2, 6, "alice"}}));
}

TEST(Mentions, TailAtCaret) {
  struct Case {
    const char* text;
    qsizetype caret;
    std::optional<MentionTail> tail;
  };
  const Case cases[] = {
      {"hi @al", 6, MentionTail{3, "al", 6}},
      {"hi @alice", 6, MentionTail{3, "al", 9}},
      {"@", 1, MentionTail{0, "", 1}},
      {"@ивaн", 3, MentionTail{0, "ив", 5}},
      {"hi @1a", 6, std::nullopt},
      {"x@al", 4, std::nullopt},
      {"hi al", 5, std::nullopt},
      {"@a__b", 2, std::nullopt},
      {"@al", 4, std::nullopt},
      {"@al", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentionTailAt(QString::fromUtf8(c.text), c.caret), c.tail) << c.text << " " << c.caret;
  }
  EXPECT_FALSE(mentionTailAt("@" + QString(33, QLatin1Char('a')), 2).has_value());
}

TEST(Mentions, CompletingATail) {
  struct Case {
    const char* text;
    qsizetype caret;
    const char* username;
    qsizetype newCaret;
    const char* newText;
  };
  const Case cases[] = {
      {"hi @al", 6, "alice", 10, "hi @alice "},
      {"hi @al there", 6, "@alice", 10, "hi @alice there"},
      {"@al,", 3, " alice ", 7, "@alice ,"},
      {"hi @al", 6, "al", 6, "hi @al"},
      {"hi al", 99, "alice", 5, "hi al"},
  };
  for (const auto& c : cases) {
    const auto [caret, text] = replaceMentionTail(QString::fromUtf8(c.text), c.caret, QString::fromUtf8(c.username));
    EXPECT_EQ(text, QString::fromUtf8(c.newText)) << c.text;
    EXPECT_EQ(caret, c.newCaret) << c.text;
  }
}

TEST(Mentions, CandidatesMatchingAQuery) {
  struct User {
    QString username;
    QString name;
  };
  const QList<User> users = {{"alice", "Алиса"}, {"bob", "Боб"}, {"carol", "Кэрол"}, {"dave", "Дэйв"},
                             {"erin", "Эрин"},   {"frank", "Фрэнк"}, {"grace", "Грейс"}};
  auto names = [&](const QString& query) {
    QStringList out;
    for (const auto& u : mentionMatches(users, query, [](const User& u) { return u.username; },
                                        [](const User& u) { return u.name; })) {
      out.append(u.username);
    }
    return out;
  };
  EXPECT_EQ(names(""), (QStringList{"alice", "bob", "carol", "dave", "erin", "frank"}));
  EXPECT_EQ(names("AL"), (QStringList{"alice"}));
  EXPECT_EQ(names("эр"), (QStringList{"carol", "erin"}));
  EXPECT_EQ(names("lice"), QStringList{});
}

TEST(Mentions, TextMentionsUserReadsThePlainText) {
  EXPECT_TRUE(textMentionsUser(QStringLiteral("hi **@Alice**"), QStringLiteral(" @alice")));
  EXPECT_TRUE(textMentionsUser(QStringLiteral("||@alice||"), QStringLiteral("alice")));
  EXPECT_FALSE(textMentionsUser(QStringLiteral("hi@alice"), QStringLiteral("alice")));
  EXPECT_FALSE(textMentionsUser(QStringLiteral("@ali"), QStringLiteral("ali")));
}

TEST(Mentions, UsernamesOfAnOutgoingText) {
  EXPECT_EQ(mentionUsernames(QStringLiteral("@alice and @ALICE and @Alice")), QStringList{"alice"});
  EXPECT_EQ(mentionUsernames(QStringLiteral("@alice_ x@bobby\t@carol__x @dave1")),
            (QStringList{"alice", "dave1"}));
  EXPECT_EQ(mentionUsernames("@" + QString(40, QLatin1Char('a'))), QStringList{QString(32, QLatin1Char('a'))});
  QString many;
  for (int i = 0; i < 17; ++i) many += QStringLiteral("@user%1 ").arg(QChar('a' + i));
  const QStringList names = mentionUsernames(many);
  EXPECT_EQ(names.size(), 16);
  EXPECT_FALSE(names.contains(QStringLiteral("userq")));
}

TEST(Mentions, BareLinksTable) {
  struct Case {
    const char* text;
    QList<BareLink> links;
  };
  const Case cases[] = {
      {"see https://example.com.", {{4, 19, "https://example.com"}}},
      {"(https://example.com/x)", {{1, 21, "https://example.com/x"}}},
      {"https://en.example.org/Foo_(bar)", {{0, 32, "https://en.example.org/Foo_(bar)"}}},
      {"[http://a.example/b]]", {{1, 18, "http://a.example/b"}}},
      {"HTTP://A.example?!", {{0, 16, "HTTP://A.example"}}},
      {"xhttps://example.com", {}},
      {"1https://example.com", {}},
      {"жhttps://example.com", {}},
      {"—https://example.com", {{1, 19, "https://example.com"}}},
      {"https://", {}},
      {"https://...", {}},
      {"a https://x.example b http://y.example", {{2, 17, "https://x.example"}, {22, 16, "http://y.example"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findLinks(QString::fromUtf8(c.text)), c.links) << c.text;
  }
}
