#include <gtest/gtest.h>

#include "state/message_content.h"

using namespace pelk;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes

Json media(Json extra = Json::object()) {
  Json m = {{"id", kId}, {"key", kKey}, {"size", 10}, {"mime", "image/jpeg"}};
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

MessageContent content(const char* type, const char* text, Json extra) {
  return MessageContent(QString::fromUtf8(type), QString::fromUtf8(text), std::nullopt, std::move(extra));
}

MessageContent parse(const char* json) { return MessageContent::fromBytes(QByteArray(json)); }

}  // namespace

TEST(MessageContent, EveryKindRoundTrips) {
  const MessageContent contents[] = {
      MessageContent::text(QStringLiteral("**hi** there"), 42),
      content("photo", "caption", {{"media", media({{"w", 1280}, {"h", 720}})}, {"album", std::string(36, 'a')}}),
      content("video", "", {{"media", media({{"dur", 12.5}})}, {"forward", {{"name", "Алиса"}}}}),
      content("file", "отчёт", {{"media", media({{"name", "report.pdf"}})}}),
      content("voice", "", {{"media", media({{"dur", 3.0}, {"wave", "AQID"}})}}),
      content("circle", "", {{"media", media({{"dur", 7}, {"thumb", "AQID"}})}}),
      content("sticker", "", {{"media", media()}}),
      content("p2p", "", {{"p2p", P2pFileInfo{"offer-1", "big.iso", 5000000000, "application/x-iso9660-image", 7}.toJson()}}),
      content("call", "", {{"call", CallInfo{true, "ended", 65}.toJson()}}),
      content("system", "Алиса добавила Боба", Json::object()),
      content("wallpaper", "Новый фон чата", {{"wp", {{"kind", "color"}, {"value", 1}}}}),
      content("theme", "Тема «Ночь»", {{"theme", {{"name", "Ночь"}}}}),
      content("poll", "future", {{"options", {1, 2}}}),
  };
  for (const auto& c : contents) {
    const QByteArray bytes = c.toBytes();
    const MessageContent back = MessageContent::fromBytes(bytes);
    EXPECT_EQ(back, c) << bytes.toStdString();
    EXPECT_EQ(back.toBytes(), bytes);
  }
}

TEST(MessageContent, DocumentLayout) {
  const auto only = parse(R"({"t":"photo"})");
  EXPECT_EQ(only.type(), QStringLiteral("photo"));
  EXPECT_EQ(only.text(), QString());
  EXPECT_FALSE(only.reply().has_value());
  EXPECT_TRUE(only.extra().empty());
  EXPECT_EQ(only.toBytes(), QByteArray(R"({"t":"photo"})"));

  EXPECT_EQ(content("sticker", "", {{"z", 1}, {"a", 2}}).toBytes(), QByteArray(R"({"t":"sticker","z":1,"a":2})"));
  EXPECT_EQ(MessageContent::text(QStringLiteral("привет"), 5).toBytes(),
            QByteArray(R"({"t":"text","text":"привет","reply":5})"));

  const auto mixed = parse(R"({"z":1,"text":"x","b":[1],"t":"custom","reply":7.9,"a":null})");
  EXPECT_EQ(mixed.reply(), 7);
  EXPECT_EQ(mixed.extra().dump(), R"({"z":1,"b":[1],"a":null})");
  EXPECT_EQ(mixed.toBytes(), QByteArray(R"({"t":"custom","text":"x","reply":7,"z":1,"b":[1],"a":null})"));

  const auto bare = parse(R"({"text":"hi"})");
  EXPECT_EQ(bare.type(), QStringLiteral("text"));
  // Keys of the document itself never live in extra.
  EXPECT_EQ(content("text", "", {{"t", "x"}, {"reply", 1}, {"k", 2}}).toBytes(), QByteArray(R"({"t":"text","k":2})"));
}

TEST(MessageContent, MalformedDocumentsAreRefused) {
  for (const char* bad : {R"({"t":1})", R"({"text":5})", R"({"reply":"7"})", R"({"reply":true})", "[1]", "\"x\"",
                          "{", "", "{\"text\":\"\xff\"}"}) {
    EXPECT_THROW(MessageContent::fromBytes(QByteArray(bad)), FormatError) << bad;
  }
}

TEST(MessageContent, PreviewTable) {
  struct Case {
    MessageContent content;
    bool mine;
    const char* preview;
  };
  const Case cases[] = {
      {MessageContent::text(QStringLiteral("**hi** ||secret||")), true, "hi ▒▒▒▒▒▒"},
      {content("system", "**as is**", Json::object()), true, "**as is**"},
      {content("call", "", {{"call", {{"video", false}, {"status", "ended"}, {"dur", 61}}}}), true,
       "📞 Исходящий звонок (1 мин 1 с)"},
      {content("call", "", {{"call", {{"video", true}, {"status", "ended"}, {"dur", 61}}}}), false,
       "🎥 Входящий видеозвонок (1 мин 1 с)"},
      {content("call", "", {{"call", Json::object()}}), false, "📞 Пропущенный звонок"},
      {content("call", "", {{"call", {{"status", "busy"}, {"dur", 0}}}}), true, "📞 Занято"},
      {content("call", "звонок", {{"call", "broken"}}), true, "звонок"},
      {content("call", "", {{"call", 1}}), true, "Сообщение новой версии Pelk — обновите приложение"},
      {content("photo", "", {{"media", media()}}), true, "🖼 Фото"},
      {content("photo", "look ||here||", {{"media", media()}}), true, "🖼 Фото, look ▒▒▒▒"},
      {content("video", "clip", {{"media", media()}}), true, "🎞 Видео, clip"},
      {content("file", "", {{"media", media({{"name", "a.pdf"}})}}), true, "📎 a.pdf"},
      {content("file", "see", {{"media", media()}}), true, "📎 Файл, see"},
      {content("file", "", Json::object()), true, "📎 Файл"},
      {content("voice", "", {{"media", media({{"dur", 75.4}})}}), true, "🎤 Голосовое (1:15)"},
      {content("voice", "", {{"media", media()}}), true, "🎤 Голосовое"},
      {content("circle", "", {{"media", media({{"dur", 9.6}})}}), true, "⭕ Видеосообщение (0:10)"},
      {content("sticker", "", {{"media", media()}}), true, "Стикер"},
      {content("p2p", "", {{"p2p", {{"id", "o"}, {"name", "big.iso"}, {"size", 1}, {"dev", 2}}}}), true,
       "📦 big.iso"},
      {content("p2p", "", {{"p2p", {{"name", "big.iso"}}}}), true, "📦 Файл"},
      {content("wallpaper", "Новый фон чата", Json::object()), true, "🖼 Новый фон чата"},
      {content("theme", "Тема «Ночь»", Json::object()), true, "🎨 Тема «Ночь»"},
      {content("theme", "", Json::object()), true, "🎨 Тема"},
      {content("poll", "Опрос", Json::object()), true, "Опрос"},
      {content("poll", "", Json::object()), true, "Сообщение новой версии Pelk — обновите приложение"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.previewFor(c.mine), QString::fromUtf8(c.preview)) << c.content.toBytes().toStdString();
  }
  EXPECT_EQ(MessageContent::text(QStringLiteral("||x||")).preview(), QStringLiteral("▒▒▒"));
}

TEST(MessageContent, CopyTextShowsSpoilers) {
  EXPECT_EQ(MessageContent::text(QStringLiteral("**a** ||b|| [c](example.com)")).copyText(), QStringLiteral("a b c"));
  EXPECT_EQ(content("photo", "||x||", {{"media", media()}}).copyText(), QStringLiteral("🖼 Фото, ▒▒▒"));
}

TEST(CallInfo, TitlesTable) {
  struct Case {
    const char* status;
    bool video;
    const char* mine;
    const char* theirs;
  };
  const Case cases[] = {
      {"ended", false, "Исходящий звонок", "Входящий звонок"},
      {"ended", true, "Исходящий видеозвонок", "Входящий видеозвонок"},
      {"declined", false, "Отклонённый звонок", "Отклонённый звонок"},
      {"busy", true, "Занято", "Пропущенный видеозвонок"},
      {"failed", false, "Звонок не состоялся", "Звонок не состоялся"},
      {"failed", true, "Видеозвонок не состоялся", "Видеозвонок не состоялся"},
      {"missed", false, "Отменённый звонок", "Пропущенный звонок"},
      {"weird", true, "Отменённый видеозвонок", "Пропущенный видеозвонок"},
  };
  for (const auto& c : cases) {
    const CallInfo call{c.video, QString::fromUtf8(c.status), 0};
    EXPECT_EQ(call.title(true), QString::fromUtf8(c.mine)) << c.status;
    EXPECT_EQ(call.title(false), QString::fromUtf8(c.theirs)) << c.status;
  }
  // A record the callee wrote reads the other way round.
  const CallInfo byCallee{false, QStringLiteral("ended"), 40, true};
  EXPECT_EQ(byCallee.title(true), QStringLiteral("Входящий звонок"));
  EXPECT_EQ(byCallee.title(false), QStringLiteral("Исходящий звонок"));
  EXPECT_TRUE((CallInfo{false, "ended", 0}).answered());
  EXPECT_FALSE((CallInfo{false, "missed", 0}).answered());
}

TEST(CallInfo, DurationText) {
  const std::pair<qint64, const char*> cases[] = {{0, "0 с"},       {59, "59 с"},     {60, "1 мин"},
                                                  {61, "1 мин 1 с"}, {3599, "59 мин 59 с"}, {3600, "1 ч"},
                                                  {3725, "1 ч 2 мин"}, {7259, "2 ч"}, {7320, "2 ч 2 мин"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(CallInfo::durationText(seconds), QString::fromUtf8(text)) << seconds;
  }
}

TEST(CallInfo, Reading) {
  const auto missed = CallInfo::fromJson(Json::object());
  EXPECT_EQ(missed, (CallInfo{false, "missed", 0}));
  EXPECT_EQ(CallInfo::fromJson({{"video", "yes"}, {"dur", 12.9}}), (CallInfo{false, "missed", 12}));
  EXPECT_THROW(CallInfo::fromJson({{"status", 3}}), FormatError);
  EXPECT_EQ((CallInfo{true, "ended", 0}).toJson().dump(), R"({"video":true,"status":"ended"})");
  EXPECT_EQ((CallInfo{false, "ended", 5}).toJson().dump(), R"({"video":false,"status":"ended","dur":5})");
  EXPECT_EQ((CallInfo{false, "ended", 5, true}).toJson().dump(),
            R"({"video":false,"status":"ended","dur":5,"callee":true})");
  EXPECT_EQ(CallInfo::fromJson({{"status", "ended"}, {"callee", true}}), (CallInfo{false, "ended", 0, true}));
  EXPECT_EQ(CallInfo::fromJson({{"status", "ended"}, {"callee", 1}}), (CallInfo{false, "ended", 0, false}));
  EXPECT_EQ(content("call", "", {{"call", CallInfo{false, "ended", 0}.toJson()}}).preview(),
            QStringLiteral("📞 Исходящий звонок"));
  // Only a call message has a call record.
  EXPECT_FALSE(content("text", "", {{"call", Json::object()}}).call().has_value());
}

TEST(P2pFileInfo, ReadingAndDefaults) {
  const auto offer = P2pFileInfo::fromJson({{"id", "o1"}, {"size", 10.7}, {"dev", 3}});
  EXPECT_EQ(offer, (P2pFileInfo{"o1", "файл", 10, "application/octet-stream", 3}));
  EXPECT_EQ(offer.toJson().dump(), R"({"id":"o1","name":"файл","size":10,"mime":"application/octet-stream","dev":3})");
  for (const Json& bad : {Json{{"size", 1}, {"dev", 1}}, Json{{"id", "o"}, {"dev", 1}}, Json{{"id", "o"}, {"size", 1}},
                          Json{{"id", "o"}, {"size", "1"}, {"dev", 1}}}) {
    EXPECT_FALSE(content("p2p", "", {{"p2p", bad}}).p2p().has_value()) << bad.dump();
  }
}

TEST(MessageContent, MediaDescriptor) {
  const auto photo = content("photo", "", {{"media", media({{"w", 1280.0}})}});
  const auto ref = photo.media();
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->w, 1280);
  EXPECT_EQ(photo.media(), ref);
  // Copies share the parsed descriptor.
  const MessageContent copy = photo;
  EXPECT_EQ(copy.media(), ref);
  // Descriptors that could not come from a real upload are unreadable.
  EXPECT_FALSE(content("photo", "", {{"media", media({{"id", "../../etc/passwd"}})}}).media().has_value());
  EXPECT_FALSE(content("photo", "", {{"media", "not an object"}}).media().has_value());
  EXPECT_FALSE(content("photo", "", Json::object()).media().has_value());
}
