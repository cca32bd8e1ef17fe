/*
 * Pins the JSON form of the account models and the input rules for user names, display names and
 * e-mail addresses. Model tests decode a literal, pass it to fromJson and mostly compare
 * dumped(toJson()) with exact text, so key order, left-out keys and base64 spelling are all part
 * of the check. Failed reads are compared through formatError with the full Russian message,
 * including the path of the bad field. Request bodies are only written, never read back. No test
 * changes state another one uses, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "account_models.h"
#include "wire_test_util.h"

using namespace pelk;
using namespace pelk::test;

namespace {

// The keys stand in the order toJson writes them, because the round trip compares text and not
// parsed values. The id is 2^53 + 1, the first whole number a double cannot hold: a detour through
// floating point would turn it into 9007199254740992.
constexpr const char* kFullUser =
    R"({"id":9007199254740993,"username":"alice","displayName":"Алиса","bio":"hi","avatar":"a1",)"
    R"("avatarAnim":"a2","cover":"c1","style":{"bg":[255],"frame":"gold"},"identity":"QUJD",)"
    R"("lastSeenAt":1700000000000,"online":true})";

}  // namespace

TEST(UserPublicTest, FullRoundTripKeepsKeyOrderAndExactIntegers) {
  const auto u = UserPublic::fromJson(jsonOf(kFullUser));
  EXPECT_EQ(u.id, 9007199254740993LL);
  EXPECT_EQ(u.displayName, QStringLiteral("Алиса"));
  // ASSERT leaves the test when style is absent, since the next line dereferences the optional.
  ASSERT_TRUE(u.style.has_value());
  EXPECT_EQ(u.style->frame, QStringLiteral("gold"));
  EXPECT_EQ(dumped(u.toJson()), kFullUser);
}

// A null avatar reads like a missing key and is not written back. bio and online are plain values
// with defaults, so they appear in the output although the input lacks them.
TEST(UserPublicTest, DefaultsAreWrittenButAbsentValuesLeftOut) {
  const auto u = UserPublic::fromJson(jsonOf(R"({"id":1,"username":"bob","displayName":"Bob","avatar":null})"));
  EXPECT_EQ(u.bio, "");
  EXPECT_FALSE(u.online);
  EXPECT_FALSE(u.style.has_value());
  EXPECT_FALSE(u.avatar.has_value());
  EXPECT_EQ(dumped(u.toJson()), R"({"id":1,"username":"bob","displayName":"Bob","bio":"","online":false})");
}

TEST(UserPublicTest, BrokenStyleNeverFailsTheUser) {
  // A wrong type, an empty object and an object with no usable part all end as no style. In the
  // last text bg is not a list and "Gold" differs by its capital from the "gold" accepted above,
  // so nothing remains to keep.
  for (const char* style : {R"("gold")", "5", "{}", "[1]", R"({"bg":"x","frame":"Gold"})"}) {
    const std::string text = std::string(R"({"id":1,"username":"bob","displayName":"B","style":)") + style + "}";
    const auto u = UserPublic::fromJson(J::decode(QByteArray::fromStdString(text)));
    EXPECT_FALSE(u.style.has_value()) << style;
  }
}

// A number written with a decimal point passes as long as its value is whole: 1.0 gives 1. The
// iterations value 3.5 in the error table below is the refused counterpart.
TEST(UserPublicTest, WholeFloatTimeReadsAsInteger) {
  const auto u = UserPublic::fromJson(jsonOf(R"({"id":1.0,"username":"b","displayName":"B","lastSeenAt":1700000000000.0})"));
  EXPECT_EQ(u.id, 1);
  EXPECT_EQ(u.lastSeenAt, 1700000000000LL);
}

// The online flag alone leaves lastSeenAt as it was, even when the user goes offline; only a
// second argument replaces it.
TEST(UserPublicTest, CopyWithKeepsLastSeenUnlessGiven) {
  const auto u = UserPublic::fromJson(jsonOf(kFullUser));
  const auto off = u.copyWith(false);
  EXPECT_FALSE(off.online);
  EXPECT_EQ(off.lastSeenAt, 1700000000000LL);
  EXPECT_EQ(off.username, u.username);
  EXPECT_EQ(u.copyWith(true, 5).lastSeenAt, 5);
}

TEST(AccountModelsTest, ReadErrorsNameTheField) {
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  // Outer objects put their own name in front, so a bad id inside user inside me is reported as
  // me.user.id. 1e30 is whole but far beyond the 64-bit range (about 9.2e18) and fails like a
  // non-number. "QQ" lacks its padding, and base64 errors have a wording of their own that starts
  // with the path.
  const std::vector<Case> cases = {
      {[] { UserPublic::fromJson(jsonOf(R"({"username":"a","displayName":"A"})")); }, "поле id: ожидалось целое число"},
      {[] { UserPublic::fromJson(jsonOf(R"({"id":1,"username":5,"displayName":"A"})")); },
       "поле username: ожидалась строка"},
      {[] { UserPublic::fromJson(jsonOf(R"({"id":1,"username":"a","displayName":"A","bio":3})")); },
       "поле bio: ожидалась строка"},
      {[] { UserPublic::fromJson(jsonOf(R"({"id":1,"username":"a","displayName":"A","online":"yes"})")); },
       "поле online: ожидалось да/нет"},
      {[] { UserPublic::fromJson(jsonOf(R"({"id":1,"username":"a","displayName":"A","lastSeenAt":1e30})")); },
       "поле lastSeenAt: ожидалось целое число"},
      {[] { MeDto::fromJson(jsonOf(R"({"email":"a@b.c"})")); }, "поле user: ожидался объект"},
      {[] { AuthResult::fromJson(jsonOf(R"({"token":"t","me":{"user":{"id":"7"}}})")); },
       "поле me.user.id: ожидалось целое число"},
      {[] { AuthResult::fromJson(jsonOf(R"({"me":[]})")); }, "поле me: ожидался объект"},
      {[] { AuthResult::fromJson(jsonOf(R"({"codeRequired":1})")); }, "поле codeRequired: ожидалось да/нет"},
      {[] { PreloginDto::fromJson(jsonOf(R"({"kdf":"pbkdf2","iterations":3,"salt":"QQ"})")); },
       "salt: неверный base64"},
      {[] { PreloginDto::fromJson(jsonOf(R"({"kdf":"pbkdf2","iterations":3.5,"salt":""})")); },
       "поле iterations: ожидалось целое число"},
      {[] { SessionDto::fromJson(jsonOf(R"({"id":1,"deviceName":"d","platform":"p","createdAt":1})")); },
       "поле lastActiveAt: ожидалось целое число"},
      {[] { VaultDto::fromJson(jsonOf(R"({"version":1})")); }, "поле blob: ожидалась строка"},
  };
  // The row index is printed on failure because a lambda has no readable form.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(formatError(cases[i].read), QString::fromUtf8(cases[i].message)) << i;
}

// An answer that asks for a code carries neither token nor me, so the reader has to accept their
// absence.
TEST(AuthResultTest, CodeStepWritesOnlyItsTwoKeys) {
  const auto a = AuthResult::fromJson(jsonOf(R"({"codeRequired":true,"challengeId":"ch1"})"));
  EXPECT_FALSE(a.token.has_value());
  EXPECT_FALSE(a.me.has_value());
  EXPECT_EQ(dumped(a.toJson()), R"({"codeRequired":true,"challengeId":"ch1"})");
}

// A false codeRequired is left out of the text, while the false flags inside me and its user are
// written.
TEST(AuthResultTest, SignedInRoundTrip) {
  const char* text =
      R"({"token":"tok","me":{"user":{"id":1,"username":"bob","displayName":"B","bio":"","online":false},)"
      R"("email":"b@x.io","emailVerified":true,"loginCodes":false},"emailHint":"b***@x.io","deviceCookie":"c0"})";
  const auto a = AuthResult::fromJson(jsonOf(text));
  EXPECT_FALSE(a.codeRequired);
  EXPECT_EQ(a.deviceCookie, "c0");
  EXPECT_EQ(dumped(a.toJson()), text);
}

// The three keys are user, emailVerified and loginCodes: the flags are written even when false,
// but an absent email takes its key with it.
TEST(MeDtoTest, WithoutEmailWritesThreeKeys) {
  const auto m = MeDto::fromJson(jsonOf(R"({"user":{"id":2,"username":"carl","displayName":"C"}})"));
  EXPECT_EQ(dumped(m.toJson()),
            R"({"user":{"id":2,"username":"carl","displayName":"C","bio":"","online":false},)"
            R"("emailVerified":false,"loginCodes":false})");
}

TEST(AccountModelsTest, PlainModelsRoundTrip) {
  const char* prelogin = R"({"kdf":"pbkdf2-sha256","iterations":600000,"salt":"AAECAw=="})";
  EXPECT_EQ(dumped(PreloginDto::fromJson(jsonOf(prelogin)).toJson()), prelogin);
  // The explicit length matters: without it QByteArray would stop at the leading zero byte and be
  // empty.
  EXPECT_EQ(PreloginDto::fromJson(jsonOf(prelogin)).salt, QByteArray("\x00\x01\x02\x03", 4));

  const char* session =
      R"({"id":4,"deviceName":"Windows","platform":"windows","createdAt":1,"lastActiveAt":2,"current":true})";
  EXPECT_EQ(dumped(SessionDto::fromJson(jsonOf(session)).toJson()), session);
  // A missing current reads as false and is then written out, so this text does not come back
  // unchanged.
  EXPECT_EQ(dumped(SessionDto::fromJson(jsonOf(R"({"id":4,"deviceName":"d","platform":"p","createdAt":1,"lastActiveAt":2})"))
                       .toJson()),
            R"({"id":4,"deviceName":"d","platform":"p","createdAt":1,"lastActiveAt":2,"current":false})");

  // The reader takes the URL-safe base64 alphabet, the writer uses the standard one. "-_8="
  // decodes to the bytes FB FF and comes back as "+/8=", so the output is compared with a second
  // literal and not with the input.
  const char* vault = R"({"version":3,"blob":"-_8="})";
  const auto v = VaultDto::fromJson(jsonOf(vault));
  EXPECT_EQ(v.blob, QByteArray("\xfb\xff", 2));
  EXPECT_EQ(dumped(v.toJson()), R"({"version":3,"blob":"+/8="})");
}

TEST(AccountModelsTest, RequestBodies) {
  const DeviceInfo device{QStringLiteral("Windows"), QStringLiteral("windows")};
  // Without a cookie the deviceCookie key is missing altogether; the next check adds one and finds
  // it at the end.
  EXPECT_EQ(dumped(LoginRequest{QStringLiteral("bob"), QByteArray("k"), device}.toJson()),
            R"({"username":"bob","authKey":"aw==","device":{"name":"Windows","platform":"windows"}})");
  EXPECT_EQ(dumped(LoginRequest{QStringLiteral("bob"), QByteArray("k"), device, QStringLiteral("c0")}.toJson()),
            R"({"username":"bob","authKey":"aw==","device":{"name":"Windows","platform":"windows"},"deviceCookie":"c0"})");
  // Fields are filled by position, and several neighbours are QByteArray, so swapping two would
  // still compile. The different letters s, k, v and i reveal it: each has its own base64 text
  // under its own key.
  const RegisterRequest reg{QStringLiteral("bob"), QStringLiteral("Боб"), QByteArray("s"), 600000,
                            QByteArray("k"),       QByteArray("v"),        QByteArray("i"), device};
  EXPECT_EQ(dumped(reg.toJson()),
            R"({"username":"bob","displayName":"Боб","kdfSalt":"cw==","kdfIterations":600000,"authKey":"aw==",)"
            R"("vault":"dg==","identity":"aQ==","device":{"name":"Windows","platform":"windows"}})");
  EXPECT_EQ(dumped(CodeRequest{QStringLiteral("c1"), QStringLiteral("123456")}.toJson()),
            R"({"challengeId":"c1","code":"123456"})");
}

// White space is trimmed at both ends and a single leading @ is removed, so "@@alice" keeps its
// second one.
TEST(RulesTest, NormalizeUsername) {
  EXPECT_EQ(Rules::normalizeUsername(QStringLiteral("  @alice")), "alice");
  EXPECT_EQ(Rules::normalizeUsername(QStringLiteral("@@alice")), "@alice");
  EXPECT_EQ(Rules::normalizeUsername(QStringLiteral("bob \n")), "bob");
}

TEST(RulesTest, UsernameErrors) {
  const QString shortName = QStringLiteral("Имя — не короче 5 знаков");
  const QString longName = QStringLiteral("Имя — не длиннее 32 знаков");
  const QString badName = QStringLiteral("Только латиница, цифры и «_», начинается с буквы");
  // Length is counted after trimming, with 5 and 32 both allowed: "  abcd  " counts as 4 and is
  // too short. The @ is not removed here, so "@abcde" fails although normalizeUsername would turn
  // it into a valid name. An underscore may neither end the name nor stand twice in a row.
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {QStringLiteral("abcd"), shortName},
      {QStringLiteral("  abcd  "), shortName},
      {QString(33, QLatin1Char('a')), longName},
      {QString(32, QLatin1Char('a')), std::nullopt},
      {QStringLiteral("1abcd"), badName},
      {QStringLiteral("abcd_"), badName},
      {QStringLiteral("ab__cd"), badName},
      {QStringLiteral("@abcde"), badName},
      {QStringLiteral("абвгд"), badName},
      {QStringLiteral("ab cd"), badName},
      {QStringLiteral("ab_cd"), std::nullopt},
      {QStringLiteral(" Zed_9 "), std::nullopt},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(Rules::usernameError(text), message) << text.toStdString();
}

TEST(RulesTest, DisplayNameAndEmail) {
  EXPECT_EQ(Rules::displayNameError(QStringLiteral("   ")), QStringLiteral("Укажите имя"));
  // The text has 68 characters but 64 after trimming, the largest length allowed. U+0416 takes two
  // bytes in UTF-8, so a limit counted in bytes would see 128 and refuse it.
  EXPECT_EQ(Rules::displayNameError(QStringLiteral("  ") + QString(64, QChar(0x0416)) + QStringLiteral("  ")), std::nullopt);
  EXPECT_EQ(Rules::displayNameError(QString(65, QChar(0x0416))), QStringLiteral("Имя — не длиннее 64 знаков"));

  const QString bad = QStringLiteral("Неверный адрес почты");
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a@b.c", true},  {" a@b.co ", true}, {"a.b@c.d.e", true}, {"a@b", false},   {"a@.b", false},
      {"a@b.", false},  {"@b.c", false},    {"a@@b.c", false},   {"a b@c.d", false}, {"a@b.c\nx", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    // The error is wrapped in an optional because both branches of the conditional need a common
    // type with nullopt.
    EXPECT_EQ(Rules::emailError(QString::fromUtf8(text)), ok ? std::nullopt : std::optional<QString>(bad)) << text;
  }
  // Any white space breaks an address, not only ASCII spaces.
  EXPECT_EQ(Rules::emailError(QStringLiteral("a\u00a0b@c.d")), bad);
}
