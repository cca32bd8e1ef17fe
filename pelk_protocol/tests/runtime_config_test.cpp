/*
 * Checks the document of remote settings: how it is parsed, validated, written and turned into the
 * values one client uses. parse is strict about unknown keys unless told otherwise, while decode
 * takes text, limits its size and drops keys it does not know. Validation runs in a fixed order
 * and stops at the first problem, so the tables of bad documents also pin which message appears.
 * forClient lays the shared values and then those of the platform over the defaults, unless the
 * document demands a newer program.
 */
#include <gtest/gtest.h>

#include "runtime_config.h"
#include "wire_test_util.h"

using namespace pelk;
using namespace pelk::test;

namespace {

// Returns the message of the failure, or "<no error>" when the document is accepted. allowUnknown
// is passed on to parse, which makes it overlook unknown keys.
QString parseError(const std::string& json, bool allowUnknown = false) {
  return formatError([&] { RuntimeConfig::parse(Json::parse(json), allowUnknown); });
}

std::string withValues(const std::string& values) {
  // Wraps settings in the smallest valid document, so an error can come just from the settings
  // themselves.
  return R"({"schema":1,"revision":1,"values":{)" + values + "}}";
}

}  // namespace

TEST(RuntimeConfigTest, EmptyDocument) {
  const auto& c = RuntimeConfig::empty();
  EXPECT_EQ(c.revision(), 0);
  EXPECT_EQ(c.minVersion(), "1.05.0");
  EXPECT_FALSE(c.notice().has_value());
  // Unlike the group and style models, this document writes its empty parts too: empty objects for
  // values and platforms, and null for a missing notice.
  EXPECT_EQ(dumped(c.toJson()),
            R"({"schema":1,"revision":0,"minVersion":"1.05.0","values":{},"platforms":{},"largeFileDays":[5,2,1],"notice":null})");
  // With no values set, a client gets exactly the defaults, in the same order.
  EXPECT_EQ(dumped(c.forClient(QStringLiteral("windows"))), dumped(RuntimeConfig::defaults()));
  EXPECT_EQ(dumped(RuntimeConfig::defaults()),
            R"({"autoplayEnabled":true,"formattingEnabled":true,"autoplayDelayMs":180,"photoAutoDownloadMb":10,)"
            R"("photoPreviewMaxPixels":1600,"composerHint":"Написать сообщение…","searchHint":"Найти человека или чат",)"
            R"("loginSubtitle":"Переписка со сквозным шифрованием: читаете её только вы"})");
}

TEST(RuntimeConfigTest, RoundTripThroughDecode) {
  // The revision is 2^53 - 1, the highest allowed. Equal neighbours in largeFileDays are fine,
  // since the numbers just must not rise, and the empty "web" object is kept.
  const std::string text =
      R"({"schema":1,"revision":9007199254740991,"minVersion":"2.0.3","values":{"searchHint":"Поиск","autoplayDelayMs":0},)"
      R"("platforms":{"windows":{"formattingEnabled":false},"web":{}},"largeFileDays":[30,30,1],"notice":"Работы ночью"})";
  const auto c = RuntimeConfig::decode(QString::fromStdString(text));
  EXPECT_EQ(c.revision(), 9007199254740991LL);
  EXPECT_EQ(c.notice(), QStringLiteral("Работы ночью"));
  // Inside values the settings keep the order of the document, here searchHint before
  // autoplayDelayMs.
  EXPECT_EQ(dumped(c.toJson()), text);
  EXPECT_EQ(dumped(RuntimeConfig::decode(QString::fromStdString(dumped(c.toJson()))).toJson()), text);
}

TEST(RuntimeConfigTest, ParseErrorsInStepOrder) {
  const QString unknown = QStringLiteral("Неизвестное поле настроек");
  const QString schema = QStringLiteral("Неизвестная схема настроек");
  const QString revision = QStringLiteral("Неверная ревизия");
  const QString version = QStringLiteral("Неверная версия приложения");
  const QString days = QStringLiteral("Сроки: три числа 1–365 по убыванию для 200/500/1536 МБ");
  const QString notice = QStringLiteral("Объявление: не больше 400 знаков");
  // Several rows hold two faults, or rely on a later field being missing, to show which check
  // comes first. {"schema":1.0} passes the schema check, as 1.0 equals 1, and then fails for lack
  // of a revision; a revision of 3.0 is refused because it must be a JSON integer.
  // 9007199254740992 is 2^53, one above the limit. In a version, the last part may not have five
  // digits, a trailing space is refused, and digits must be ASCII, which rules out the Arabic two.
  const std::vector<std::pair<std::string, QString>> cases = {
      {"[]", unknown},
      {R"({"schema":1,"revision":1,"extra":1})", unknown},
      {R"({"extra":1})", unknown},  // keys are checked before the schema
      {R"({"revision":1})", schema},
      {R"({"schema":2,"revision":1})", schema},
      {R"({"schema":"1","revision":1})", schema},
      {R"({"schema":1.5,"revision":1})", schema},
      {R"({"schema":1.0})", revision},
      {R"({"schema":1,"revision":-1})", revision},
      {R"({"schema":1,"revision":3.0})", revision},
      {R"({"schema":1,"revision":9007199254740992})", revision},
      {R"({"schema":1,"revision":"1"})", revision},
      {R"({"schema":1,"revision":1,"minVersion":"2.0"})", version},
      {R"({"schema":1,"revision":1,"minVersion":"2.0.12345"})", version},
      {R"({"schema":1,"revision":1,"minVersion":"2.0.1 "})", version},
      {R"({"schema":1,"revision":1,"minVersion":"٢.0.1"})", version},
      {R"({"schema":1,"revision":1,"minVersion":2})", version},
      {R"({"schema":1,"revision":1,"values":[]})", unknown},
      {R"({"schema":1,"revision":1,"values":{"bogus":1}})", unknown},
      {R"({"schema":1,"revision":1,"platforms":{"amiga":{}}})", unknown},
      {R"({"schema":1,"revision":1,"platforms":{"linux":5}})", unknown},
      {R"({"schema":1,"revision":1,"platforms":"x"})", unknown},
      {R"({"schema":1,"revision":1,"platforms":{"linux":{"autoplayDelayMs":-1}}})",
       QStringLiteral("За пределами диапазона: autoplayDelayMs")},
      {R"({"schema":1,"revision":1,"largeFileDays":[5,5,5],"notice":5})", notice},
      {R"({"schema":1,"revision":1,"largeFileDays":[1,2,3]})", days},
      {R"({"schema":1,"revision":1,"largeFileDays":[0,0,0]})", days},
      {R"({"schema":1,"revision":1,"largeFileDays":[5,2]})", days},
      {R"({"schema":1,"revision":1,"largeFileDays":[366,2,1]})", days},
      {R"({"schema":1,"revision":1,"largeFileDays":[5.0,2,1]})", days},
      {R"({"schema":1,"revision":1,"largeFileDays":"5,2,1"})", days},
      {R"({"schema":1,"revision":1,"notice":")" + std::string(401, 'x') + "\"}", notice},
      {R"({"schema":1,"revision":1,"notice":"a\u202eb"})", notice},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(parseError(json), message) << json;
}

TEST(RuntimeConfigTest, SettingErrors) {
  // The type is checked before the range: 10.0 is a float and fails as a wrong type.
  // 18446744073709551615 is 2^64 - 1, still an integer, and must fail the range check even though
  // it does not fit a signed 64-bit number. null is a wrong type here and does not mean "use the
  // default". Texts may be neither blank nor too long, nor hold control characters such as U+0000
  // and U+007F or direction marks such as U+202E and U+2069.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {R"("autoplayDelayMs":1501)", "За пределами диапазона: autoplayDelayMs"},
      {R"("photoPreviewMaxPixels":255)", "За пределами диапазона: photoPreviewMaxPixels"},
      {R"("photoAutoDownloadMb":31)", "За пределами диапазона: photoAutoDownloadMb"},
      {R"("photoAutoDownloadMb":18446744073709551615)", "За пределами диапазона: photoAutoDownloadMb"},
      {R"("autoplayEnabled":1)", "Неверный тип autoplayEnabled"},
      {R"("photoAutoDownloadMb":10.0)", "Неверный тип photoAutoDownloadMb"},
      {R"("formattingEnabled":null)", "Неверный тип formattingEnabled"},
      {R"("searchHint":5)", "Неверный тип searchHint"},
      {R"("composerHint":"   ")", "Неверный текст: composerHint"},
      {R"("composerHint":"")", "Неверный текст: composerHint"},
      {R"("composerHint":")" + std::string(81, 'x') + "\"", "Неверный текст: composerHint"},
      {R"("composerHint":"a\u202eb")", "Неверный текст: composerHint"},
      {R"("composerHint":"a\u0000b")", "Неверный текст: composerHint"},
      {R"("loginSubtitle":"a\u007f")", "Неверный текст: loginSubtitle"},
      {R"("loginSubtitle":"a\u2069")", "Неверный текст: loginSubtitle"},
      // The first invalid setting in document order decides.
      {R"("searchHint":"","autoplayDelayMs":9999)", "Неверный текст: searchHint"},
      {R"("autoplayDelayMs":9999,"searchHint":"")", "За пределами диапазона: autoplayDelayMs"},
  };
  for (const auto& [values, message] : cases) {
    EXPECT_EQ(parseError(withValues(values)), QString::fromUtf8(message)) << values;
  }
  // These sit on the edges of the ranges: 1500 passes where 1501 fails above, and 80 characters
  // pass where 81 fail. Tab and newline are allowed, although they are control characters too.
  const std::vector<std::string> accepted = {
      R"("autoplayDelayMs":1500)", R"("autoplayDelayMs":0)", R"("photoPreviewMaxPixels":2048)",
      R"("loginSubtitle":")" + std::string(200, 'x') + "\"", R"("composerHint":" a\tb\nc ")",
      R"("composerHint":")" + std::string(80, 'x') + "\"",
  };
  for (const auto& values : accepted) EXPECT_EQ(parseError(withValues(values)), "<no error>") << values;
  // Texts are stored untrimmed.
  const auto c = RuntimeConfig::parse(Json::parse(withValues(R"("composerHint":" a ")")));
  // Spaces matter just for deciding whether a text is blank; the stored value keeps them.
  EXPECT_EQ(dumped(c.values()), R"({"composerHint":" a "})");
}

TEST(RuntimeConfigTest, LengthsAreUtf16Units) {
  // 40 emoji are 80 UTF-16 units: accepted; 41 are 82: refused.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "😀";
  EXPECT_EQ(parseError(withValues(R"("composerHint":")" + forty + "\"")), "<no error>");
  // One more emoji adds two units, so the length goes from 80 straight to 82.
  EXPECT_EQ(parseError(withValues(R"("composerHint":")" + forty + "😀\"")), "Неверный текст: composerHint");
}

TEST(RuntimeConfigTest, DecodeDropsUnknownKeysThatParseRefuses) {
  const std::string text =
      R"({"schema":1,"revision":2,"future":{"x":1},"values":{"newSetting":true,"autoplayDelayMs":500},)"
      R"("platforms":{"amiga":{"autoplayDelayMs":"x"},"linux":{"other":1}}})";
  const auto c = RuntimeConfig::decode(QString::fromStdString(text));
  // The unknown setting goes and its known neighbour stays.
  EXPECT_EQ(dumped(c.values()), R"({"autoplayDelayMs":500})");
  // "amiga" is removed with its contents, so the wrong type inside it raises no error. "linux" is
  // a known platform and stays, as an empty object, after its unknown key is dropped.
  EXPECT_EQ(dumped(c.platforms()), R"({"linux":{}})");
  EXPECT_EQ(parseError(text), QStringLiteral("Неизвестное поле настроек"));
  // parse accepts the same text once unknown keys are allowed, so it is the unknown keys alone
  // that it objects to.
  EXPECT_EQ(parseError(text, true), "<no error>");
}

TEST(RuntimeConfigTest, DecodeSizeLimitCountsUtf8Bytes) {
  // total must be greater than the size of body, because the count of spaces is unsigned and would
  // wrap round. The body has to be ASCII for total to mean bytes.
  auto padded = [](const std::string& body, size_t total) {
    // Spaces before the closing brace bring the text to `total` bytes.
    return QString::fromStdString(body + std::string(total - body.size() - 1, ' ') + "}");
  };
  const std::string body = R"({"schema":1,"revision":1)";
  // 32768 bytes is the largest text accepted; one more space makes it too large.
  EXPECT_EQ(RuntimeConfig::decode(padded(body, 32768)).revision(), 1);
  EXPECT_EQ(formatError([&] { RuntimeConfig::decode(padded(body, 32769)); }), "Настройки слишком велики");
  // A row of x is not JSON, yet the size is what gets reported, so the limit applies before the
  // text is parsed.
  EXPECT_EQ(formatError([] { RuntimeConfig::decode(QString(32769, QLatin1Char('x'))); }), "Настройки слишком велики");
  // 16,385 Cyrillic letters are fewer characters than the limit but more bytes.
  const QString cyrillic = QStringLiteral(R"({"schema":1,"revision":1,"notice":")") + QString(16385, QChar(0x0416)) +
                           QStringLiteral("\"}");
  EXPECT_LT(cyrillic.size(), 32768);
  EXPECT_EQ(formatError([&] { RuntimeConfig::decode(cyrillic); }), "Настройки слишком велики");

  // Broken JSON has to end as a format error too. Its wording is not compared, just that there is
  // one.
  EXPECT_NE(formatError([] { RuntimeConfig::decode(QStringLiteral("{")); }), "<no error>");
  EXPECT_EQ(formatError([] { RuntimeConfig::decode(QStringLiteral("[1]")); }), "Неизвестное поле настроек");
}

TEST(RuntimeConfigTest, NoticeIsTrimmed) {
  // A blank notice is the same as none and raises no error, whereas a blank composerHint is
  // refused.
  EXPECT_FALSE(RuntimeConfig::parse(Json::parse(R"({"schema":1,"revision":1,"notice":"   "})")).notice().has_value());
  EXPECT_FALSE(RuntimeConfig::parse(Json::parse(R"({"schema":1,"revision":1,"notice":null})")).notice().has_value());
  // The notice is stored trimmed, unlike the texts in values.
  EXPECT_EQ(RuntimeConfig::parse(Json::parse(R"({"schema":1,"revision":1,"notice":"  Hi\n"})")).notice(), QStringLiteral("Hi"));
  const std::string longest = R"({"schema":1,"revision":1,"notice":")" + std::string(400, ' ') + "\"}";
  EXPECT_EQ(parseError(longest), "<no error>");
}

TEST(RuntimeConfigTest, ForClientAndCompatibility) {
  const auto c = RuntimeConfig::parse(Json::parse(
      R"({"schema":1,"revision":1,"values":{"searchHint":"S","autoplayDelayMs":500},)"
      R"("platforms":{"windows":{"autoplayDelayMs":900}}})"));
  const Json win = c.forClient(QStringLiteral("windows"));
  // The platform's 900 wins over the shared 500. searchHint has no platform value and comes from
  // values, and Linux, having no section here, gets 500.
  EXPECT_EQ(win["autoplayDelayMs"], 900);
  EXPECT_EQ(win["searchHint"], "S");
  EXPECT_EQ(c.forClient(QStringLiteral("linux"))["autoplayDelayMs"], 500);
  // All eight keys in the order of the defaults.
  std::vector<std::string> keys;
  for (auto it = win.begin(); it != win.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected;
  for (auto it = RuntimeConfig::defaults().begin(); it != RuntimeConfig::defaults().end(); ++it) expected.push_back(it.key());
  // The keys follow the defaults and not the document, where searchHint comes before
  // autoplayDelayMs.
  EXPECT_EQ(keys, expected);

  const auto newer = RuntimeConfig::parse(Json::parse(
      R"({"schema":1,"revision":1,"minVersion":"2.0.12","values":{"autoplayDelayMs":500},)"
      R"("platforms":{"windows":{"autoplayDelayMs":900}}})"));
  // A minimum of 2.0.12 is above the program's 2.0.11, so the document does not apply: both the
  // shared 500 and the Windows 900 are ignored and clients get the default 180.
  EXPECT_FALSE(newer.compatible());
  EXPECT_EQ(newer.forClient(QStringLiteral("windows"))["autoplayDelayMs"], 180);
  EXPECT_EQ(newer.forClient(QStringLiteral("linux"))["autoplayDelayMs"], 180);

  struct Case {
    const char* minVersion;
    const char* program;
    bool compatible;
  };
  // Versions are compared part by part as numbers, so 05 equals 5, 011 equals 11, and 1.99.99 is
  // below 2.0.11. A program version that is not three numbers, such as "2.0" or "2.x.1", is
  // incompatible even with a minimum of 1.0.0.
  const std::vector<Case> cases = {
      {"1.05.0", "2.0.11", true},  {"2.0.11", "2.0.11", true}, {"2.0.011", "2.0.11", true},
      {"2.0.12", "2.0.11", false}, {"2.1.0", "2.0.11", false}, {"1.99.99", "2.0.11", true},
      {"1.05.0", "1.5.0", true},   {"1.6.0", "1.5.0", false},  {"1.0.0", "2.0", false},
      {"1.0.0", "2.x.1", false},
  };
  for (const auto& k : cases) {
    const auto doc = RuntimeConfig::parse(Json{{"schema", 1}, {"revision", 0}, {"minVersion", k.minVersion}});
    EXPECT_EQ(doc.compatible(QString::fromLatin1(k.program)), k.compatible) << k.minVersion << " " << k.program;
  }
  // Raising the program's version means changing this line, and the 2.0.12 in the document above
  // must stay higher than it for that part to keep its meaning.
  EXPECT_STREQ(kAppVersion, "2.0.11");
}
