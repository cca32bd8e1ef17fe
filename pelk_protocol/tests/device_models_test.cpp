/*
 * Covers the JSON forms of device keys, the map from users to their devices, and the frames. Key
 * bundles and status are read, written back and compared as text, while uploads and most frames
 * are checked only as written. parseDeviceMap has rules of its own: a missing map or one that is
 * not an object counts as empty, but inside an object one bad entry refuses the whole map.
 */
#include <gtest/gtest.h>

#include "device_models.h"
#include "wire_test_util.h"

using namespace pelk;
using namespace pelk::test;

TEST(PreKeyBundleDtoTest, RoundTripsWithAndWithoutOneTimeKey) {
  const char* full = R"({"userId":7,"deviceId":2,"identity":"aWQ=","signedPreKey":{"id":5,"key":"c3A=","signature":"c2ln"},)"
                     R"("oneTimePreKey":{"id":9,"key":"b3Q="}})";
  const auto b = PreKeyBundleDto::fromJson(jsonOf(full));
  EXPECT_EQ(b.identity, "id");
  EXPECT_EQ(b.signedPreKey.signature, "sig");
  ASSERT_TRUE(b.oneTimePreKey.has_value());
  EXPECT_EQ(b.oneTimePreKey->id, 9);
  EXPECT_EQ(dumped(b.toJson()), full);

  // An absent one-time key is valid, and its key is then missing from the output instead of being
  // written as null.
  const char* bare = R"({"userId":7,"deviceId":2,"identity":"aWQ=","signedPreKey":{"id":5,"key":"c3A=","signature":"c2ln"}})";
  const auto n = PreKeyBundleDto::fromJson(jsonOf(bare));
  EXPECT_FALSE(n.oneTimePreKey.has_value());
  EXPECT_EQ(dumped(n.toJson()), bare);
}

TEST(PreKeyBundleDtoTest, ReadErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Fields are checked in turn and the first failure is the one reported: the last two rows also
  // lack signedPreKey, yet the messages name deviceId and identity. An empty signature is valid
  // base64, so the third row gets past it and fails at the one-time key.
  const std::vector<Case> cases = {
      {R"({"userId":7,"deviceId":2,"identity":"aWQ="})", "поле signedPreKey: ожидался объект"},
      {R"({"userId":7,"deviceId":2,"identity":"aWQ=","signedPreKey":{"id":5,"key":"c3A=","signature":"c2l"}})",
       "signedPreKey.signature: неверный base64"},
      {R"({"userId":7,"deviceId":2,"identity":"aWQ=","signedPreKey":{"id":5,"key":"c3A=","signature":""},)"
       R"("oneTimePreKey":{"key":"b3Q="}})",
       "поле oneTimePreKey.id: ожидалось целое число"},
      {R"({"userId":7,"deviceId":1e30,"identity":"aWQ="})", "поле deviceId: ожидалось целое число"},
      {R"({"userId":7,"deviceId":2,"identity":5})", "поле identity: ожидалась строка"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatError([&] { PreKeyBundleDto::fromJson(jsonOf(c.json)); }), QString::fromUtf8(c.message)) << c.json;
  }
}

TEST(DeviceKeysUploadTest, WrittenForms) {
  // With nothing set the list is still written as [], but signedPreKey and a false replaceOneTime
  // are left out.
  EXPECT_EQ(dumped(DeviceKeysUpload{}.toJson()), R"({"oneTimePreKeys":[]})");
  const DeviceKeysUpload first{SignedPreKeyDto{5, QByteArray("k"), QByteArray("s")},
                               {OneTimePreKeyDto{1, QByteArray("a")}, OneTimePreKeyDto{2, QByteArray("b")}},
                               true};
  EXPECT_EQ(dumped(first.toJson()),
            R"({"signedPreKey":{"id":5,"key":"aw==","signature":"cw=="},)"
            R"("oneTimePreKeys":[{"id":1,"key":"YQ=="},{"id":2,"key":"Yg=="}],"replaceOneTime":true})");
}

// registered and oneTimeLeft fall back to false and 0 and are written; signedPreKeyId has no
// default, so its key stays away.
TEST(DeviceKeysStatusTest, DefaultsAndRoundTrip) {
  const auto s = DeviceKeysStatus::fromJson(jsonOf(R"({"deviceId":4})"));
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.oneTimeLeft, 0);
  EXPECT_FALSE(s.signedPreKeyId.has_value());
  EXPECT_EQ(dumped(s.toJson()), R"({"deviceId":4,"registered":false,"oneTimeLeft":0})");

  const char* full = R"({"deviceId":4,"registered":true,"signedPreKeyId":11,"oneTimeLeft":57})";
  EXPECT_EQ(dumped(DeviceKeysStatus::fromJson(jsonOf(full)).toJson()), full);
  EXPECT_EQ(formatError([] { DeviceKeysStatus::fromJson(jsonOf(R"({"deviceId":4,"registered":"yes"})")); }),
            "поле registered: ожидалось да/нет");
}

TEST(DeviceMapTest, Parses) {
  struct Case {
    std::optional<Json> raw;
    DeviceMap expected;
  };
  // Fractions are cut towards zero: 3.7 gives 3 and -2.5 gives -2. "7" and "07" are the same user,
  // and the later list [5] replaces [1] instead of being added to it. A null list reads as empty.
  // 9223372036854775807 is the largest qint64 and must arrive exactly; as a double it would round
  // up to 2^63.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {rawOf("[1,2]"), {}},
      {rawOf(R"("x")"), {}},
      {rawOf(R"({"42":null})"), {{42, {}}}},
      {rawOf(R"({"9":[3,1],"-4":[],"8":[3.0,3.7,-2.5]})"), {{9, {3, 1}}, {-4, {}}, {8, {3, 3, -2}}}},
      {rawOf(R"({"7":[1],"3":[2],"07":[5]})"), {{7, {5}}, {3, {2}}}},
      {rawOf(R"({"1":[9223372036854775807]})"), {{1, {9223372036854775807LL}}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parseDeviceMap(cases[i].raw), cases[i].expected) << i;
}

TEST(DeviceMapTest, FailsAsAWhole) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The first row has a good entry for user 1, which does not save the map. null is accepted in
  // place of a list but not as an element of one. 9223372036854775808 is 2^63, one more than a
  // qint64 holds, and must be refused instead of wrapping to a negative id.
  const std::vector<Case> cases = {
      {R"({"1":[2],"alice":[3]})", "поле devices.alice: ожидался id пользователя"},
      {R"({"":[3]})", "поле devices.: ожидался id пользователя"},
      {R"({"1.5":[3]})", "поле devices.1.5: ожидался id пользователя"},
      {R"({"99999999999999999999":[3]})", "поле devices.99999999999999999999: ожидался id пользователя"},
      {R"({"1":{"2":3}})", "поле devices.1: ожидался список"},
      {R"({"1":5})", "поле devices.1: ожидался список"},
      {R"({"1":[2,"3"]})", "поле devices.1: ожидались числа"},
      {R"({"1":[null]})", "поле devices.1: ожидались числа"},
      {R"({"1":[true]})", "поле devices.1: ожидались числа"},
      // Whole floats past the 64-bit range have no integer value.
      {R"({"1":[1e30]})", "поле devices.1: ожидались числа"},
      {R"({"1":[-1e19]})", "поле devices.1: ожидались числа"},
      {R"({"1":[9223372036854775808]})", "поле devices.1: ожидались числа"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatError([&] { parseDeviceMap(rawOf(c.json)); }), QString::fromUtf8(c.message)) << c.json;
  }
}

// A map naming more devices than any chat has (over 5000) is refused before anything uses it.
TEST(DeviceMapTest, DeviceCountIsBounded) {
  constexpr qsizetype kMaxChatDevices = 5000;
  // Deals the ids out to two users in turn. With 5001 devices the lists hold 2500 and 2501, so the
  // limit is reached only if devices are counted over the whole map and not per user.
  auto mapOf = [](qsizetype total) {
    Json map = Json::object();
    map["1"] = Json::array();
    map["2"] = Json::array();
    for (qsizetype i = 0; i < total; ++i) map[i % 2 ? "1" : "2"].push_back(i + 1);
    return map;
  };
  // Exactly 5000 devices are still accepted; the 2 is the number of users.
  EXPECT_EQ(parseDeviceMap(mapOf(kMaxChatDevices)).size(), 2u);
  EXPECT_EQ(formatError([&] { parseDeviceMap(mapOf(kMaxChatDevices + 1)); }),
            QStringLiteral("поле devices: слишком много устройств"));
}

TEST(FrameTest, Builders) {
  // notifications is written only when true; a false flag leaves the key out.
  EXPECT_EQ(dumped(Frame::authFrame(QStringLiteral("tok"), false)), R"({"t":"auth","token":"tok"})");
  EXPECT_EQ(dumped(Frame::authFrame(QStringLiteral("tok"), true)), R"({"t":"auth","token":"tok","notifications":true})");

  const DeviceKeys payloads = {{5, QByteArray("p5")}, {2, QByteArray("p2")}};
  EXPECT_EQ(dumped(Frame::signalSendFrame(3, 8, payloads)),
            R"({"t":"signal","chatId":3,"to":8,"payloads":{"5":"cDU=","2":"cDI="}})");
  // Empty payloads still appear as {}, while hint is written only when one is given.
  EXPECT_EQ(dumped(Frame::signalSendFrame(3, 8, {}, QStringLiteral("call"))),
            R"({"t":"signal","chatId":3,"to":8,"payloads":{},"hint":"call"})");

  EXPECT_EQ(Frame::decode(QStringLiteral(R"({"t":"hello","n":1})")).str("t"), "hello");
  EXPECT_EQ(formatError([] { Frame::decode(QStringLiteral("[]")); }), "ожидался объект JSON");
  // Only the fact of an error is checked for broken JSON, not its wording: "<no error>" is what
  // formatError returns when nothing was thrown.
  EXPECT_NE(formatError([] { Frame::decode(QStringLiteral("{")); }), "<no error>");
}
