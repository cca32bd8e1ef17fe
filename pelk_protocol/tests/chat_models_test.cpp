/*
 * Checks how chats, messages and sending requests are turned into JSON and back, and who may post
 * in a chat. Round trips compare dumped(toJson()) with exact text, so the literals must follow the
 * writer's key order. Bad input splits into two kinds: a wrong plain field throws an error with
 * its full path, whereas a broken face or policy quietly becomes the default. The posting test
 * first passes the time by hand, then installs a fake clock for the call without an argument.
 */
#include <gtest/gtest.h>

#include "chat_models.h"
#include "clock.h"
#include "wire_test_util.h"

using namespace pelk;
using namespace pelk::test;

namespace {

// The group round trip below embeds this text as its lastMessage, so an edit here changes both
// tests.
constexpr const char* kMessage =
    R"({"id":10,"chatId":3,"senderId":7,"senderDevice":2,"clientId":"c-1","body":"Ym9keQ==","key":"a2V5",)"
    R"("history":"aGlz","createdAt":1700000000000,"editedAt":1700000000500,"deleted":true,)"
    R"("reactions":[{"userId":8,"envelope":"ZW52","at":1700000000100}]})";

// Sets only what the posting rules look at and leaves the other fields at their defaults. A null
// role keeps myRole empty, which is how the tests get a group without a known role.
ChatDto group(const char* role, const char* writers, qint64 silencedUntil) {
  ChatDto c;
  c.kind = QStringLiteral("group");
  if (role) c.myRole = QString::fromLatin1(role);
  c.policy.writers = QString::fromLatin1(writers);
  c.silencedUntil = silencedUntil;
  return c;
}

}  // namespace

TEST(MessageDtoTest, FullRoundTrip) {
  const auto m = MessageDto::fromJson(jsonOf(kMessage));
  EXPECT_EQ(m.body, "body");
  EXPECT_EQ(m.key, QByteArray("key"));
  ASSERT_EQ(m.reactions.size(), 1u);
  EXPECT_EQ(m.reactions[0].envelope, "env");
  EXPECT_EQ(dumped(m.toJson()), kMessage);
}

// A missing body and a null body both read as empty bytes, and the second text shrinks to the
// minimal one when written. An empty reactions list disappears, unlike the memberIds of a chat,
// which is written as [].
TEST(MessageDtoTest, EmptyBodyFalseDeletedAndNoReactionsAreLeftOut) {
  const char* minimal = R"({"id":1,"chatId":2,"senderId":3,"clientId":"x","createdAt":4})";
  for (const char* text : {minimal, R"({"id":1,"chatId":2,"senderId":3,"clientId":"x","body":null,"createdAt":4,)"
                                    R"("deleted":false,"reactions":[]})"}) {
    const auto m = MessageDto::fromJson(jsonOf(text));
    EXPECT_TRUE(m.body.isEmpty());
    EXPECT_FALSE(m.deleted);
    EXPECT_TRUE(m.reactions.empty());
    EXPECT_EQ(dumped(m.toJson()), minimal);
  }
}

TEST(ChatDtoTest, MinimalChatDefaultsAndWrittenForm) {
  const auto c = ChatDto::fromJson(jsonOf(R"({"id":5,"kind":"direct"})"));
  EXPECT_TRUE(c.memberIds.empty());
  EXPECT_FALSE(c.peer || c.lastMessage || c.title || c.myRole || c.invite);
  EXPECT_EQ(c.unread + c.lastReadId + c.peerLastReadId + c.mutedUntil + c.silencedUntil, 0);
  EXPECT_TRUE(c.face.isEmpty());
  EXPECT_TRUE(c.policy.isOpen());
  EXPECT_EQ(c.about, "");
  // The three read counters are written even at 0, while mutedUntil and silencedUntil are dropped
  // at 0, as are the empty about and face and the open policy.
  EXPECT_EQ(dumped(c.toJson()), R"({"id":5,"kind":"direct","memberIds":[],"unread":0,"lastReadId":0,"peerLastReadId":0})");
}

TEST(ChatDtoTest, FullGroupRoundTrip) {
  // The optional parts hold values other than their defaults, such as voice false and writers
  // "admins"; a default would be left out on writing and the texts would differ.
  const std::string text =
      std::string(R"({"id":5,"kind":"group","memberIds":[1,2],)"
                  R"("peer":{"id":2,"username":"bob","displayName":"B","bio":"","online":true},"lastMessage":)") +
      kMessage +
      R"(,"unread":3,"lastReadId":9,"peerLastReadId":8,"title":"Team","mutedUntil":1800000000000,"myRole":"admin",)"
      R"("about":"Про нас","face":{"bg":[16711680,255],"avatar":"0123456789abcdef0123456789abcdef"},)"
      R"("policy":{"writers":"admins","voice":false},"invite":"inv","silencedUntil":1700000000000})";
  const auto c = ChatDto::fromJson(J::decode(QByteArray::fromStdString(text)));
  EXPECT_TRUE(c.isGroup());
  EXPECT_TRUE(c.iCanManage());
  EXPECT_FALSE(c.policy.voice);
  EXPECT_EQ(dumped(c.toJson()), text);
}

TEST(ChatDtoTest, ReadErrorsCarryTheDeepestPath) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each enclosing object or list adds its step to the path, and list positions count from 0, so
  // the 7 after one good reaction is reactions[1]. memberIds is stricter than the device map,
  // which reads 3.0 as 3: here 2.0 is refused.
  const std::vector<Case> cases = {
      {R"({"kind":"direct"})", "поле id: ожидалось целое число"},
      {R"({"id":1,"kind":"direct","memberIds":[1,2.0]})", "поле memberIds: ожидались числа"},
      {R"({"id":1,"kind":"direct","memberIds":{}})", "поле memberIds: ожидался список"},
      {R"({"id":1,"kind":"direct","peer":{"id":2,"username":"b"}})", "поле peer.displayName: ожидалась строка"},
      {R"({"id":1,"kind":"direct","lastMessage":{"id":1,"chatId":1,"senderId":1,"clientId":"c","createdAt":1,)"
       R"("reactions":[{"userId":"5","envelope":"","at":1}]}})",
       "поле lastMessage.reactions[0].userId: ожидалось целое число"},
      {R"({"id":1,"kind":"direct","lastMessage":{"id":1,"chatId":1,"senderId":1,"clientId":"c","createdAt":1,)"
       R"("reactions":[{"userId":5,"envelope":""}]}})",
       "поле lastMessage.reactions[0].at: ожидалось целое число"},
      {R"({"id":1,"kind":"direct","lastMessage":{"id":1,"chatId":1,"senderId":1,"clientId":"c","createdAt":1,)"
       R"("reactions":[{"userId":5,"envelope":"","at":1},7]}})",
       "поле lastMessage.reactions[1]: ожидался объект"},
      {R"({"id":1,"kind":"direct","lastMessage":{"id":1,"chatId":1,"senderId":1,"clientId":"c","createdAt":1,)"
       R"("body":"QQ"}})",
       "lastMessage.body: неверный base64"},
      {R"({"id":1,"kind":"direct","lastMessage":5})", "поле lastMessage: ожидался объект"},
      {R"({"id":1,"kind":"direct","unread":"3"})", "поле unread: ожидалось целое число"},
      {R"({"id":1,"kind":"group","about":false})", "поле about: ожидалась строка"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatError([&] { ChatDto::fromJson(jsonOf(c.json)); }), QString::fromUtf8(c.message)) << c.json;
  }
  // Read on its own, a message reports plain reactions; the lastMessage prefix appears only when a
  // chat reads it.
  EXPECT_EQ(formatError([] { MessageDto::fromJson(jsonOf(R"({"id":1,"chatId":1,"senderId":1,"clientId":"c",)"
                                                         R"("createdAt":1,"reactions":"x"})")); }),
            "поле reactions: ожидался список");
}

TEST(ChatDtoTest, MalformedFaceAndPolicyNeverFail) {
  // A wrong type and a right type with unusable content must end the same way. "red" is not a
  // list, "ABC" is not 32 lower-case hex characters, and "ADMINS" does not match "admins", so each
  // part falls back to its default.
  for (const char* extra : {R"("face":"x","policy":7)", R"("face":{"bg":"red","avatar":"ABC"},"policy":[])",
                            R"("face":[],"policy":{"writers":"ADMINS"})"}) {
    const std::string text = std::string(R"({"id":1,"kind":"group",)") + extra + "}";
    const auto c = ChatDto::fromJson(J::decode(QByteArray::fromStdString(text)));
    EXPECT_TRUE(c.face.isEmpty()) << extra;
    EXPECT_TRUE(c.policy.isOpen()) << extra;
  }
}

TEST(ChatDtoTest, CanPost) {
  const qint64 now = 1'700'000'000'000;
  struct Case {
    ChatDto chat;
    bool allowed;
  };
  // The direct chat carries both obstacles on purpose, a running silence and admins-only writers,
  // and may still post: these limits hold for groups only.
  ChatDto direct;
  direct.kind = QStringLiteral("direct");
  direct.silencedUntil = now + 1000;
  direct.policy.writers = QStringLiteral("admins");
  // The silence ends at silencedUntil itself: a value equal to now no longer blocks, now + 1 still
  // does. An owner posts despite a running silence, and an empty role does not count as admin.
  const std::vector<Case> cases = {
      {direct, true},
      {group("member", "admins", 0), false},
      {group(nullptr, "admins", 0), false},
      {group("admin", "admins", 0), true},
      {group("owner", "all", now + 1000), true},
      {group("member", "all", now - 1), true},
      {group("member", "all", now), true},
      {group("member", "all", now + 1), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].chat.canPost(now), cases[i].allowed) << i;

  FakeClock clock(now);
  // scoped is declared after clock and therefore destroyed first, so the fake outlives its use.
  // Advancing by 10 lands exactly on silencedUntil, where posting is allowed again.
  ScopedClock scoped(clock);
  EXPECT_FALSE(group("member", "all", now + 10).canPost());
  clock.advance(10);
  EXPECT_TRUE(group("member", "all", now + 10).canPost());
}

TEST(ChatDtoTest, CopyWithReplacesOnlyGivenFields) {
  const auto c = ChatDto::fromJson(jsonOf(R"({"id":5,"kind":"direct","unread":2,"lastReadId":4,"peerLastReadId":3,)"
                                          R"("lastMessage":{"id":1,"chatId":5,"senderId":1,"clientId":"c","createdAt":1}})"));
  // A given 0 has to count as given. If copyWith took zero for "not set", the old 2 would stay.
  const auto only = c.copyWith({.unread = 0});
  EXPECT_EQ(only.unread, 0);
  // Putting the 2 back and comparing the whole JSON shows that no other written field moved.
  EXPECT_EQ(only.copyWith({.unread = 2}).toJson(), c.toJson());

  MessageDto next = *c.lastMessage;
  next.id = 2;
  // Designated initializers must follow the declaration order of the members. Both read positions
  // go down, 4 to 2 and 3 to 2, so the copy takes the new value as it is and does not keep the
  // larger one; unread is not named and stays 2.
  const auto moved = c.copyWith({.lastMessage = next, .lastReadId = 2, .peerLastReadId = 2});
  EXPECT_EQ(moved.lastMessage->id, 2);
  EXPECT_EQ(moved.lastReadId, 2);
  EXPECT_EQ(moved.peerLastReadId, 2);
  EXPECT_EQ(moved.unread, 2);
}

TEST(ChatRequestsTest, DeviceKeysKeepTheOrderGiven) {
  // The ids are deliberately not ascending: a numeric sort would put 7 first and break the text
  // comparison. They become strings because JSON object keys are text.
  const DeviceKeys keys = {{12, QByteArray("b")}, {7, QByteArray("a")}};
  EXPECT_EQ(dumped(deviceKeysJson(keys)), R"({"12":"Yg==","7":"YQ=="})");

  SendMessageRequest send{QStringLiteral("c-1"), QByteArray("body"), keys, QByteArray("h"), {}};
  EXPECT_EQ(dumped(send.toJson()), R"({"clientId":"c-1","body":"Ym9keQ==","keys":{"12":"Yg==","7":"YQ=="},"history":"aA=="})");
  send.mentions = {4, 5};
  EXPECT_EQ(dumped(send.toJson()),
            R"({"clientId":"c-1","body":"Ym9keQ==","keys":{"12":"Yg==","7":"YQ=="},"history":"aA==","mentions":[4,5]})");

  // An edit writes body, keys and history even when they are empty, whereas an empty body in
  // MessageDto is left out.
  const EditMessageRequest edit{QByteArray(), {}, QByteArray(), {9}};
  EXPECT_EQ(dumped(edit.toJson()), R"({"body":"","keys":{},"history":"","mentions":[9]})");
  EXPECT_EQ(dumped(HistoryItem{42, QByteArray("r")}.toJson()), R"({"messageId":42,"record":"cg=="})");
  EXPECT_EQ(dumped(ReactRequest{QByteArray("e")}.toJson()), R"({"envelope":"ZQ=="})");
}

TEST(UserBlobDtoTest, RoundTripAndErrors) {
  const char* text = R"({"version":17,"blob":"AAE="})";
  const auto b = UserBlobDto::fromJson(jsonOf(text));
  EXPECT_EQ(b.version, 17);
  EXPECT_EQ(b.blob, QByteArray("\x00\x01", 2));
  EXPECT_EQ(dumped(b.toJson()), text);
  // version has no default, so its absence is an error and not version 0.
  EXPECT_EQ(formatError([] { UserBlobDto::fromJson(jsonOf(R"({"blob":"AAE="})")); }), "поле version: ожидалось целое число");
}
