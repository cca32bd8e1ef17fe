/*
 * Checks the saved state of one device: how a new record is numbered, how one-time keys are added
 * and dropped, and how the record survives being written as JSON and read back. Most tests build a
 * state with create, change it and compare ids or the JSON text. Reading is tested from both
 * sides: absent optional fields get defaults, while a missing required field or a badly formed
 * entry makes the whole read throw.
 */
#include <QByteArray>

#include <gtest/gtest.h>

#include "bytes.h"
#include "signal/device_state.h"
#include "signal_test_device.h"

namespace pelk {
namespace {

// The map is ordered by id, so the result is ascending: the front is the oldest key and the back
// the newest.
std::vector<qint64> idsOf(const DeviceState& s) {
  std::vector<qint64> ids;
  for (const auto& [id, k] : s.oneTime) ids.push_back(id);
  return ids;
}

TEST(SignalDeviceStateTest, NewRecord) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  const DeviceState s = DeviceState::create(7, identity, 42);
  EXPECT_EQ(s.user, 42);
  EXPECT_EQ(s.device, 7);
  EXPECT_EQ(s.identity, identity.publicIdentity().base64String());
  EXPECT_EQ(s.signedPreKey.id(), 1);
  EXPECT_TRUE(SignedPreKey::verify(identity.publicIdentity(), s.signedPreKey.key().publicKey(),
                                   s.signedPreKey.signature()));
  ASSERT_EQ(s.oneTime.size(), 100u);
  EXPECT_EQ(s.oneTime.begin()->first, 1);
  EXPECT_EQ(s.oneTime.rbegin()->first, 100);
  EXPECT_EQ(s.nextOneTimeId, 101);
  const Json j = s.toJson();
  // The previous signed prekey is left out while there is none, whereas an empty history is still
  // written as an object.
  EXPECT_FALSE(j.contains("spkPrev"));
  EXPECT_EQ(j["history"], Json::object());
  EXPECT_EQ(j["opkNext"], 101);
  // The JSON keeps the order in which fields were added; sorted by name, "v" would not come first.
  EXPECT_EQ(j.begin().key(), "v");

  // A replacing record continues the ids it is given.
  const DeviceState next = DeviceState::create(7, identity, 42, 4, 601);
  EXPECT_EQ(next.signedPreKey.id(), 4);
  EXPECT_EQ(next.oneTime.begin()->first, 601);
  // The record makes 100 keys from the given start, 601 to 700, so the next free id is 701.
  // Continuing the ids keeps a new key from sharing the number of an older one.
  EXPECT_EQ(next.nextOneTimeId, 701);
}

TEST(SignalDeviceStateTest, RefillKeepsTheNewest500) {
  DeviceState s = DeviceState::create(7, IdentityKeyPair::generate(), 42);
  s.addOneTime(350);
  ASSERT_EQ(s.oneTime.size(), 450u);
  // The 450 keys held plus 100 make 550, which is 50 over the limit. The lowest ids, 1 to 50, are
  // dropped and 51 to 550 stay.
  const auto made = s.addOneTime(100);
  ASSERT_EQ(made.size(), 100u);
  EXPECT_EQ(made.front().id(), 451);
  EXPECT_EQ(made.back().id(), 550);
  EXPECT_EQ(s.oneTime.size(), 500u);
  EXPECT_EQ(idsOf(s).front(), 51);
  EXPECT_EQ(idsOf(s).back(), 550);
}

TEST(SignalDeviceStateTest, JsonRoundTripKeepsEveryMap) {
  test::SignalDevice alice(1, 11), bob(2, 21);
  // One real exchange puts a live session into the state, so the round trip covers ratchet keys as
  // well as the plain maps filled in below.
  bob.receive(alice, alice.send(bob, "hello"));
  DeviceState& s = bob.state;
  s.previousSignedPreKey = SignedPreKey::generate(bob.identity, 9);
  s.seen[1] = alice.identity.publicIdentity().base64String();
  s.verified[1] = s.seen[1];
  s.changed[3] = 1700000000123;
  s.pendingHistory[5] = {{100, randomBytes(61)}, {101, randomBytes(61)}};
  // An entry with no records is left out when writing. Were it written and dropped only on
  // reading, the two dumps would differ.
  s.pendingHistory[6] = {};
  const std::string once = s.toJson().dump();
  bob.reload();
  EXPECT_EQ(bob.state.toJson().dump(), once);
  EXPECT_FALSE(bob.state.pendingHistory.count(6));
  EXPECT_EQ(bob.state.pendingHistory.at(5).size(), 2u);
  // The reloaded session still talks.
  EXPECT_EQ(alice.receive(bob, bob.send(alice, "back")), QByteArray("back"));
}

TEST(SignalDeviceStateTest, MinimalRecordReadsWithDefaults) {
  Json j = DeviceState::create(7, IdentityKeyPair::generate(), 42).toJson();
  // Removes only fields that have a default. Even the version may be absent, and without the next
  // id the numbering starts at 1.
  for (const char* k : {"opk", "opkNext", "sessions", "seen", "verified", "changed", "history", "v"}) j.erase(k);
  j["user"] = 42.9;  // truncated
  const DeviceState s = DeviceState::fromJson(J(j));
  EXPECT_EQ(s.user, 42);
  EXPECT_TRUE(s.oneTime.empty());
  EXPECT_EQ(s.nextOneTimeId, 1);
  EXPECT_TRUE(s.sessions.empty() && s.seen.empty() && s.verified.empty() && s.changed.empty());
  EXPECT_TRUE(s.pendingHistory.empty());
}

TEST(SignalDeviceStateTest, MalformedRecordsAreRefusedWhole) {
  const Json good = DeviceState::create(7, IdentityKeyPair::generate(), 42).toJson();
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  // Each case damages one thing in an otherwise good record, so a throw can come only from that
  // damage. The user and the signed prekey have no default, unlike the fields removed in the test
  // above.
  const std::vector<Case> cases = {
      {"seen key not a number", [](Json& j) { j["seen"]["abc"] = "x"; }},
      {"seen value not text", [](Json& j) { j["seen"]["5"] = 5; }},
      {"changed value not a number", [](Json& j) { j["changed"]["5"] = "x"; }},
      {"history item not a pair", [](Json& j) { j["history"]["5"] = Json::array({Json::array({1})}); }},
      {"history record not base64", [](Json& j) { j["history"]["5"] = Json::array({Json::array({1, "%%"})}); }},
      {"one-time key without key", [](Json& j) { j["opk"][0].erase("key"); }},
      {"missing user", [](Json& j) { j.erase("user"); }},
      {"missing signed prekey", [](Json& j) { j.erase("spk"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a fresh copy, so damage from one case can't carry over into the next.
    Json j = good;
    c.spoil(j);
    EXPECT_THROW(DeviceState::fromJson(J(j)), std::exception);
  }
  EXPECT_EQ(DeviceState::sessionKey(42, 7), QStringLiteral("42:7"));
}

}  // namespace
}  // namespace pelk
