#include <gtest/gtest.h>

#include "state/message_actions.h"
#include "state/message_search.h"

using namespace pelk;

namespace {

const std::string kMediaId = "0123456789abcdef0123456789abcdef";
const std::string kMediaKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kAlbum = "6f1c2a7e-3b4d-4c8e-9f00-112233445566";

Json searchMedia(const char* name = "", const std::string& id = kMediaId) {
  return {{"id", id}, {"key", id.empty() ? "" : kMediaKey}, {"size", 10}, {"mime", "image/jpeg"}, {"name", name}};
}

ChatMessagePtr message(qint64 id, const char* type, const char* text, Json extra = Json::object(),
                       qint64 senderId = 1, qint64 createdAt = 1000) {
  return std::make_shared<ChatMessage>(id, QStringLiteral("c%1").arg(id), 10, senderId, createdAt,
                                       MessageContent(QString::fromUtf8(type), QString::fromUtf8(text), std::nullopt,
                                                      std::move(extra)));
}

}  // namespace

TEST(MessageSearch, FilterLabels) {
  EXPECT_EQ(messageFilterLabel(MessageFilter::all), QStringLiteral("Все"));
  EXPECT_EQ(messageFilterLabel(MessageFilter::media), QStringLiteral("Фото и видео"));
  EXPECT_EQ(messageFilterLabel(MessageFilter::files), QStringLiteral("Файлы"));
  EXPECT_EQ(messageFilterLabel(MessageFilter::links), QStringLiteral("Ссылки"));
  EXPECT_EQ(messageFilterLabel(MessageFilter::voice), QStringLiteral("Голосовые"));
}

TEST(MessageSearch, TermsAreNormalized) {
  const MessageSearch search(QStringLiteral("  Ёлка   ЗЕЛЁНАЯ "), MessageFilter::all);
  EXPECT_EQ(search.terms, (QStringList{"елка", "зеленая"}));
}

TEST(MessageSearch, MatchingTable) {
  struct Case {
    ChatMessagePtr message;
    const char* query;
    MessageFilter filter;
    bool matches;
  };
  auto deleted = message(9, "text", "ёлка");
  deleted->deleted = true;
  auto vanishing = message(9, "text", "ёлка");
  vanishing->vanishing = true;
  auto unreadable = message(9, "text", "");
  unreadable->content.reset();
  const Case cases[] = {
      {message(1, "text", "Новогодняя ёлка"), "ЁЛКА", MessageFilter::all, true},
      {message(1, "text", "Новогодняя елка"), "Ёлка", MessageFilter::all, true},
      {message(1, "text", "зелёная **ёлка** стоит"), "ёлка зелёная", MessageFilter::all, true},
      {message(1, "text", "зелёная ветка"), "ёлка зелёная", MessageFilter::all, false},
      {message(1, "text", "||тайна||"), "тайна", MessageFilter::all, true},
      {message(1, "text", "anything"), "", MessageFilter::all, true},
      {message(0, "text", "ёлка"), "ёлка", MessageFilter::all, false},
      {deleted, "", MessageFilter::all, false},
      {vanishing, "", MessageFilter::all, false},
      {unreadable, "", MessageFilter::all, false},
      {message(1, "system", "ёлка"), "ёлка", MessageFilter::all, false},
      {message(1, "wallpaper", "Новый фон чата"), "", MessageFilter::all, false},
      {message(1, "p2p", "", {{"p2p", {{"id", "o"}, {"name", "Отчёт.PDF"}, {"size", 1}, {"dev", 1}}}}), "отчёт.pdf",
       MessageFilter::files, true},
      {message(1, "file", "", {{"media", searchMedia("plan.txt")}}), "plan", MessageFilter::files, true},
      {message(1, "photo", "", {{"media", searchMedia("plan.jpg")}}), "plan", MessageFilter::files, false},
      {message(1, "photo", "", {{"media", searchMedia()}}), "", MessageFilter::media, true},
      {message(1, "circle", "", {{"media", searchMedia()}}), "", MessageFilter::media, true},
      {message(1, "voice", "", {{"media", searchMedia()}}), "", MessageFilter::voice, true},
      {message(1, "text", "read [this](example.com/doc)"), "", MessageFilter::links, true},
      {message(1, "text", "read [this](example.com/doc)"), "example.com/doc", MessageFilter::links, true},
      {message(1, "text", "see https://example.com now"), "", MessageFilter::links, true},
      {message(1, "text", "no links here"), "", MessageFilter::links, false},
      {message(1, "photo", "https://example.com", {{"media", searchMedia()}}), "", MessageFilter::links, true},
  };
  for (const auto& c : cases) {
    const QString text = c.message->content ? c.message->content->text() : QString();
    EXPECT_EQ(MessageSearch(QString::fromUtf8(c.query), c.filter).matches(*c.message), c.matches)
        << text.toStdString() << " / " << c.query;
    MessageSearchCache cache;
    EXPECT_EQ(MessageSearch(QString::fromUtf8(c.query), c.filter).matches(*c.message, &cache), c.matches)
        << "cached: " << text.toStdString() << " / " << c.query;
  }
}

// A cache keeps each message's searched text; an edit (a new content) is searched anew.
TEST(MessageSearch, TheCacheFollowsAnEdit) {
  auto m = message(1, "text", "встреча https://example.com/a");
  MessageSearchCache cache;
  const MessageSearch links(QString(), MessageFilter::links);
  const MessageSearch meeting(QStringLiteral("встреча"), MessageFilter::all);
  EXPECT_TRUE(links.matches(*m, &cache));
  EXPECT_TRUE(meeting.matches(*m, &cache));
  EXPECT_EQ(cache.size(), 1);
  m->content = MessageContent::text(QStringLiteral("перенесли на завтра"));
  EXPECT_FALSE(links.matches(*m, &cache));
  EXPECT_FALSE(meeting.matches(*m, &cache));
  EXPECT_TRUE(MessageSearch(QStringLiteral("ЗАВТРА"), MessageFilter::all).matches(*m, &cache));
  EXPECT_EQ(cache.size(), 1);
}

TEST(MessageAlbums, ElevenPhotosMakeTenAndOne) {
  QList<ChatMessagePtr> messages;
  for (int i = 0; i < 11; ++i) {
    messages.append(message(i + 1, "photo", "", {{"media", searchMedia()}, {"album", kAlbum}}, 1, 1000 + i * 5000));
  }
  const auto groups = groupMessageAlbums(messages);
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups[0].size(), 10);
  EXPECT_EQ(groups[1].size(), 1);
  EXPECT_EQ(groups[1][0], messages[10]);
}

TEST(MessageAlbums, GroupingRules) {
  const Json album = {{"media", searchMedia()}, {"album", kAlbum}};
  const Json other = {{"media", searchMedia()}, {"album", std::string(kAlbum).replace(0, 1, "7")}};
  auto sizes = [](const QList<ChatMessagePtr>& messages) {
    QList<qsizetype> out;
    for (const auto& g : groupMessageAlbums(messages)) out.append(g.size());
    return out;
  };
  const qint64 minute = 60000;
  // 31 minutes apart.
  EXPECT_EQ(sizes({message(1, "photo", "", album, 1, 0), message(2, "photo", "", album, 1, 31 * minute)}),
            (QList<qsizetype>{1, 1}));
  // Photos and videos mix; order of times does not matter within the window.
  EXPECT_EQ(sizes({message(1, "video", "", album, 1, 29 * minute), message(2, "photo", "", album, 1, 0)}),
            (QList<qsizetype>{2}));
  // Another sender, another album, a text between, or no descriptor break the group.
  EXPECT_EQ(sizes({message(1, "photo", "", album, 1), message(2, "photo", "", album, 2)}), (QList<qsizetype>{1, 1}));
  EXPECT_EQ(sizes({message(1, "photo", "", album), message(2, "photo", "", other)}), (QList<qsizetype>{1, 1}));
  EXPECT_EQ(sizes({message(1, "photo", "", album), message(2, "text", "x"), message(3, "photo", "", album)}),
            (QList<qsizetype>{1, 1, 1}));
  EXPECT_EQ(sizes({message(1, "photo", "", album), message(2, "photo", "", {{"album", kAlbum}})}),
            (QList<qsizetype>{1, 1}));
  EXPECT_FALSE(albumId(*message(1, "photo", "", {{"media", searchMedia()}, {"album", "short"}})).has_value());
  EXPECT_FALSE(albumId(*message(1, "file", "", album)).has_value());
  EXPECT_EQ(albumId(*message(1, "photo", "", album)), QString::fromStdString(kAlbum));
}

TEST(MessageForwarding, WhatCanBeForwarded) {
  auto failed = message(5, "text", "x");
  failed->status = MsgStatus::failed;
  auto sending = message(5, "text", "x");
  sending->status = MsgStatus::sending;
  const std::pair<ChatMessagePtr, bool> cases[] = {
      {message(5, "text", "x"), true},
      {message(0, "text", "x"), false},
      {failed, false},
      {sending, false},
      {message(5, "sticker", "", {{"media", searchMedia()}}), true},
      {message(5, "sticker", "", {{"media", searchMedia("", "")}}), false},
      {message(5, "voice", "", Json::object()), false},
      {message(5, "call", "", {{"call", Json::object()}}), false},
      {message(5, "p2p", "", Json::object()), false},
  };
  for (const auto& [m, expected] : cases) {
    EXPECT_EQ(canForwardMessage(*m), expected) << m->content->type().toStdString() << " " << m->id;
  }
}

TEST(MessageForwarding, ExtraAndLabels) {
  const MessageContent plain = MessageContent::text(QStringLiteral("x"));
  EXPECT_EQ(forwardingExtra(plain, QStringLiteral("Алиса"), false).dump(), R"({"forward":{"name":"Алиса"}})");
  EXPECT_EQ(forwardingExtra(plain, QStringLiteral("Алиса"), true).dump(), R"({"forward":{}})");
  EXPECT_EQ(forwardingExtra(plain, QString(), false).dump(), R"({"forward":{}})");

  const MessageContent forwarded(QStringLiteral("text"), QStringLiteral("x"), std::nullopt,
                                 forwardingExtra(plain, QStringLiteral("Алиса"), false));
  EXPECT_EQ(forwardingExtra(forwarded, QStringLiteral("Боб"), false).dump(), R"({"forward":{"name":"Алиса"}})");
  EXPECT_EQ(forwardingExtra(forwarded, QStringLiteral("Боб"), true).dump(), R"({"forward":{}})");

  EXPECT_EQ(forwardedLabel(forwarded), QStringLiteral("Переслано от Алиса"));
  EXPECT_EQ(forwardedLabel(MessageContent(QStringLiteral("text"), {}, std::nullopt, {{"forward", Json::object()}})),
            QStringLiteral("Пересланное сообщение"));
  EXPECT_FALSE(forwardedLabel(plain).has_value());
  EXPECT_FALSE(forwardedLabel(std::nullopt).has_value());
}

TEST(SlashCommands, ServerCommand) {
  const std::pair<const char*, std::optional<QString>> cases[] = {
      {"/help", "/help"},
      {"  /MEMORY  ", "/memory"},
      {"/CLEAR 2024-01-01 2024-01-02", "/clear"},
      {"/helpme", std::nullopt},
      {"help", std::nullopt},
      {"", std::nullopt},
      {"/clear\tnow", "/clear"},
  };
  for (const auto& [text, command] : cases) {
    EXPECT_EQ(serverCommand(QString::fromUtf8(text)), command) << text;
  }
}

TEST(SlashCommands, ClearPeriod) {
  auto day = [](int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(0, 0), Qt::LocalTime); };
  struct Case {
    const char* text;
    std::optional<std::pair<QDateTime, QDateTime>> period;
  };
  const Case cases[] = {
      {"/clear 01.02.2024 - 2024-02-03", std::make_pair(day(2024, 2, 1), day(2024, 2, 4))},
      {"/CLEAR [2024-02-01..2024-02-01]", std::make_pair(day(2024, 2, 1), day(2024, 2, 2))},
      {"  /clear 2023-12-31 — 01.01.2024 ", std::make_pair(day(2023, 12, 31), day(2024, 1, 2))},
      {"/clear 2024-02-01–2024-02-29", std::make_pair(day(2024, 2, 1), day(2024, 3, 1))},
      {"/clear 2024-02-01 2024-02-03", std::make_pair(day(2024, 2, 1), day(2024, 2, 4))},
      {"/clear 1970-01-01 9999-12-30", std::make_pair(day(1970, 1, 1), day(9999, 12, 31))},
      {"/clear 30.02.2024 - 2024-03-03", std::nullopt},
      {"/clear 2023-02-29 2023-03-01", std::nullopt},
      {"/clear 2024-04-31 2024-05-01", std::nullopt},
      {"/clear 2024-02-03 - 2024-02-01", std::nullopt},
      {"/clear 1969-12-31 1970-01-02", std::nullopt},
      {"/clear 2024-13-01 2024-13-02", std::nullopt},
      {"/clear 2024-2-1 2024-2-3", std::nullopt},
      {"/clear 2024-02-01", std::nullopt},
      {"/clear 2024-02-01 - 2024-02-03 extra", std::nullopt},
      {"/clearx 2024-02-01 2024-02-03", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto period = clearPeriod(QString::fromUtf8(c.text));
    ASSERT_EQ(period.has_value(), c.period.has_value()) << c.text;
    if (period) {
      EXPECT_EQ(period->start, c.period->first) << c.text;
      EXPECT_EQ(period->end, c.period->second) << c.text;
    }
  }
}
