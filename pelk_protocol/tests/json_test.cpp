/*
 * Checks the JSON layer the models are built on: typed reads whose errors name the full path of
 * the field, strict base64, the dropping of nulls, API errors and the limit on nesting depth. Most
 * cases run a read inside formatError and compare the message it returns with the expected Russian
 * text. The last two tests deal with depth: decode refuses a text that is too deep, while
 * decodeLists gives up just the offending element of a top-level list.
 */
#include <gtest/gtest.h>

#include "json.h"
#include "json_lists.h"
#include "json_text.h"
#include "wire_test_util.h"

using namespace pelk;
using pelk::test::formatError;

TEST(J, ReadErrorsNameTheFullPath) {
  const J chat = J::decode(QByteArray(R"({
    "a": null, "s": "x", "f": 7.5, "w": 7.0, "big": 1e30, "ints": [1, 2.0], "t": "true",
    "lastMessage": {"reactions": [{"userId": "5"}]}, "list": [{}, 3], "b": "QQ"
  })"));
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  // The path grows with each nested read, through objects and list indexes, so the innermost
  // failure reports lastMessage.reactions[0].userId. 1e30 is whole but does not fit 64 bits, so it
  // is refused like 7.5.
  const std::vector<Case> cases = {
      {[&] { chat.str("a"); }, "поле a: ожидалась строка"},
      {[&] { chat.integer("f"); }, "поле f: ожидалось целое число"},
      {[&] { chat.integer("big"); }, "поле big: ожидалось целое число"},
      {[&] { chat.intList("ints"); }, "поле ints: ожидались числа"},
      {[&] { chat.boolean("t", false); }, "поле t: ожидалось да/нет"},
      {[&] { chat.boolean("a"); }, "поле a: ожидалось да/нет"},
      {[&] { chat.obj("lastMessage").objList("reactions")[0].integer("userId"); },
       "поле lastMessage.reactions[0].userId: ожидалось целое число"},
      {[&] { chat.objList("list"); }, "поле list[1]: ожидался объект"},
      {[&] { chat.objList("missing"); }, "поле missing: ожидался список"},
      {[&] { chat.obj("s"); }, "поле s: ожидался объект"},
      {[&] { chat.bytes("b"); }, "b: неверный base64"},
      {[&] { J::decode(QByteArray("[]")); }, "ожидался объект JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatError(c.read), QString::fromUtf8(c.message));
  // A single integer may be written as 7.0, whereas intList above refuses 2.0 inside a list.
  EXPECT_EQ(chat.integer("w"), 7);
  // A missing intList is empty, but a missing objList is an error, as the table shows.
  EXPECT_TRUE(chat.intList("missing").empty());
  // With a default given, null counts as missing; without one, the same read fails. A wrong type
  // such as "true" fails even with a default.
  EXPECT_FALSE(chat.boolean("a", false));
  EXPECT_FALSE(chat.has("a"));
  EXPECT_FALSE(chat.strOrNull("a").has_value());
}

TEST(B64, StrictDecodeTable) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  };
  // Both alphabets are accepted, so -_8= and +/8= give the same two bytes, but padding is required
  // and whitespace is refused.
  const std::vector<Case> cases = {
      {"", ""},         {"QQ==", "A"},     {"QUI=", "AB"},   {"QUJD", "ABC"}, {"-_8=", "\xfb\xff"},
      {"+/8=", "\xfb\xff"}, {"QQ", nullptr}, {"QQ=", nullptr}, {"Q Q=", nullptr}, {"QQ==\n", nullptr},
      {"QQ=A", nullptr},  {"Q===", nullptr}, {"====", nullptr}, {"QUJ*", nullptr},
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(b64d(c.text, "x"), QByteArray(c.bytes)) << c.text;
    } else {
      EXPECT_EQ(formatError([&] { b64d(c.text, "key"); }), "key: неверный base64") << c.text;
    }
  }
  // Encoding uses the standard alphabet, + and /, whichever one the input had.
  EXPECT_EQ(b64e(QByteArray("\xfb\xff", 2)), "+/8=");
}

TEST(Compact, DropsOnlyNulls) {
  Json o = {{"a", nullptr}, {"b", false}, {"c", ""}, {"d", Json::array()}};
  EXPECT_EQ(compact(o).dump(), R"({"b":false,"c":"","d":[]})");
}

TEST(ApiErrorTest, FromJsonDefaultsAndStrictReads) {
  // An empty body still gives a usable error, with a default code and message.
  const auto e = ApiError::fromJson(500, J());
  EXPECT_EQ(e.code(), "server_error");
  EXPECT_EQ(e.message(), "Ошибка сервера");
  EXPECT_FALSE(e.details().has_value());
  EXPECT_EQ(e.toJson().dump(), R"({"code":"server_error","message":"Ошибка сервера"})");

  const auto d = ApiError::fromJson(409, J::decode(QByteArray(R"({"code":"devices","details":{"extra":[1]}})")));
  EXPECT_EQ(d.toJson().dump(), R"({"code":"devices","message":"Ошибка сервера","details":{"extra":[1]}})");
  // Defaults stand in for missing fields; a code of the wrong type is an error.
  EXPECT_EQ(formatError([] { ApiError::fromJson(400, J::decode(QByteArray(R"({"code":5})"))); }),
            "поле code: ожидалась строка");
}

namespace {
// {"a":[[[…]]]} with depth levels in all, the outer object included.
QByteArray nested(int depth, const char* inner = "") {
  // The object is the first level, hence depth - 1 brackets; depth must be at least 1.
  return "{\"a\":" + QByteArray(depth - 1, '[') + inner + QByteArray(depth - 1, ']') + "}";
}
}  // namespace

TEST(J, NestingDepthIsBounded) {
  EXPECT_NO_THROW(J::decode(nested(kMaxJsonDepth)));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_NO_THROW(J::decode(nested(kMaxJsonDepth, R"("[[{\"[{")")));
  const QString refused = QStringLiteral("JSON вложен глубже 64 уровней");
  EXPECT_EQ(formatError([] { J::decode(nested(kMaxJsonDepth + 1)); }), refused);
  // A realtime frame 200,000 deep is refused before anything is built or copied.
  EXPECT_EQ(formatError([] { J::decode(nested(200000)); }), refused);
  // The brackets are not closed, yet the depth error is reported and not a syntax error, so depth
  // is checked first.
  EXPECT_EQ(formatError([] { parseJson(QByteArray(200000, '[')); }), refused);
}

// An answer's list keeps its elements that read: one nested past the limit becomes null, the
// others, as deep as the limit allows an element, stay; deep nesting outside a list is refused.
TEST(J, AListElementNestedTooDeepCostsOnlyItself) {
  const auto element = [](int depth, const char* inner = "1") {
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
  };
  // Five elements: one at the limit, a string holding a comma and a bracket, one far too deep, one
  // a single level too deep with brackets inside a string, and a plain object. The strings would
  // mislead a scan that ignored quotes.
  const QByteArray text = "{\"n\":{\"k\":\"]]\"},\"list\":[" + element(kMaxJsonDepth) + ", \"a,]\" ,\n" +
                          element(200000) + "," + element(kMaxJsonDepth + 1, R"("[\"{")") + ",{\"id\":2}],\"more\":[]}";
  const J j = decodeLists(text);
  const Json& list = j.map()["list"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(list[0].is_array());
  EXPECT_EQ(list[1], "a,]");
  // The refused elements become null and keep their places, so later indexes do not shift.
  EXPECT_TRUE(list[2].is_null());
  EXPECT_TRUE(list[3].is_null());
  EXPECT_EQ(list[4]["id"], 2);
  EXPECT_EQ(j.map()["n"]["k"], "]]");
  int skipped = 0;
  const std::vector<qint64> ids = readEach<qint64>(j, "list", [](const J& e) { return e.integer("id"); }, skipped);
  EXPECT_EQ(ids, std::vector<qint64>{2});
  // The array, the string and the two nulls have no id to read, so four are skipped and one id is
  // left.
  EXPECT_EQ(skipped, 4);
  // Outside the elements of a top-level list the limit holds as in decode.
  const auto deepObject = [](int depth) {
    QByteArray out = "1";
    for (int i = 0; i < depth; ++i) out = "{\"o\":" + out + "}";
    return out;
  };
  EXPECT_NO_THROW(decodeLists(deepObject(kMaxJsonDepth)));
  EXPECT_EQ(formatError([&] { decodeLists(deepObject(kMaxJsonDepth + 1)); }),
            QStringLiteral("JSON вложен глубже 64 уровней"));
  // This list sits inside another object, so its elements get no allowance of their own and the
  // whole text is refused.
  EXPECT_EQ(formatError([&] { decodeLists("{\"o\":{\"list\":[" + deepObject(kMaxJsonDepth) + "]}}"); }),
            QStringLiteral("JSON вложен глубже 64 уровней"));
}
