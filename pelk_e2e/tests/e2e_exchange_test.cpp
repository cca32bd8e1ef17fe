/*
 * Runs real engines against an in-memory server and checks what they post, what they can read back
 * and which state they keep. The fixture starts three engines that share one chat. Most checks
 * send through one engine, take the message as the server would serve it to another device, ask
 * that device's engine for the key and open the body with it. Server behaviour is bent through
 * switches, queued failures and a bundle hook, and the request log shows how often the engine
 * asked. Time moves only when a test advances the fake clock, so the delayed history upload fires
 * at a chosen moment.
 */
#include <gtest/gtest.h>

#include "bytes.h"
#include "clock.h"
#include "crypto_error.h"
#include "e2e_fake_server.h"
#include "message_crypto.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;
using namespace pelk::test;

// The keys of a posted message form a JSON object whose names are device ids in decimal. The
// ordered set makes the comparison independent of the fan-out order, and a name that is not a
// number throws.
std::set<qint64> keyDevices(const Json& body) {
  std::set<qint64> out;
  for (const auto& [k, v] : body["keys"].items()) out.insert(std::stoll(k));
  return out;
}

// Alice has two devices (11, 12), Bob one (21); chat 5 holds both users.
class E2eExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chat has to exist before anything is sent, and each engine has to be started, since it
    // holds no state before start().
    server.chats[5] = {1, 2};
    for (TestDevice* d : {&a1, &a2, &b}) runTask(d->engine->start());
  }

  // The content of a message as one device reads it.
  QByteArray read(TestDevice& d, qint64 messageId) {
    // The served copy is particular to the device: it carries the key sealed for that device or
    // the history record of its user, so the id must be that of the engine asked.
    const MessageDto m = server.messageFor(messageId, d.device);
    const std::optional<QByteArray> key = runTask(d.engine->messageKey(m));
    // A missing key becomes an exception, so a test fails here instead of reading an empty
    // optional.
    if (!key) throw std::runtime_error("no key");
    return MessageCrypto::open(*key, m.body, E2eEngine::contextOf(m));
  }
  // Each call makes a new client id, so equal texts are still separate messages. Returns the id
  // under which the message can be read back from the server.
  qint64 send(TestDevice& d, const char* text, qint64 chat = 5) {
    return runTask(d.engine->send(chat, uuidV4(), {}, QByteArray(text))).id;
  }

  // Members are built in this order and destroyed in reverse: the clock is in place before any
  // engine exists, and the server and accounts outlive the devices that refer to them.
  FakeClock clock;
  ScopedClock scoped{clock};
  E2eFakeServer server;
  TestAccount alice{1}, bob{2};
  TestDevice a1{server, alice, 11}, a2{server, alice, 12}, b{server, bob, 21};
};

TEST_F(E2eExchangeTest, ThreeEnginesExchangeMessagesEditsReactionsAndSignals) {
  const qint64 m1 = send(a1, "привет");
  // The sending device is left out of its own fan-out: device 11 sends, so keys go to 12 and 21.
  EXPECT_EQ(keyDevices(server.requests("POST", "/messages").back().body), (std::set<qint64>{12, 21}));
  EXPECT_EQ(read(b, m1), QByteArray("привет"));
  EXPECT_EQ(read(a2, m1), QByteArray("привет"));
  EXPECT_EQ(read(a1, m1), QByteArray("привет"));  // the sender's own key cache

  const qint64 m2 = send(b, "и тебе");
  EXPECT_EQ(keyDevices(server.requests("POST", "/messages").back().body), (std::set<qint64>{11, 12}));
  EXPECT_EQ(read(a1, m2), QByteArray("и тебе"));
  EXPECT_EQ(read(a2, m2), QByteArray("и тебе"));

  // Alice's devices read her own messages from the history record, so a2 opens a session with
  // a1 only now; towards Bob it answers his handshake with a plain ratchet message.
  const qint64 m3 = send(a2, "от второго устройства");
  // Byte 3 of a sealed key tells its kind: 1 is a plain ratchet message, 2 a handshake that opens
  // a new session.
  EXPECT_EQ(server.messages.at(m3).keys.at(21)[3], 1);
  EXPECT_EQ(server.messages.at(m3).keys.at(11)[3], 2);
  EXPECT_EQ(read(a1, m3), QByteArray("от второго устройства"));
  EXPECT_EQ(read(b, m3), QByteArray("от второго устройства"));

  // Every session is answered now: no more bundles, plain ratchet messages only.
  const int bundles = server.count("GET", "/bundles");
  const qint64 m4 = send(b, "снова");
  // An unchanged bundle count means that no new session was opened for this send.
  EXPECT_EQ(server.count("GET", "/bundles"), bundles);
  for (const auto& [device, sealed] : server.messages.at(m4).keys) EXPECT_EQ(sealed[3], 1) << device;
  EXPECT_EQ(read(a1, m4), QByteArray("снова"));
  EXPECT_EQ(read(a2, m4), QByteArray("снова"));

  // Moves time on so that the edit differs from the first version. Keys are cached by message and
  // edit time, which is why b and a2, having read m1 before, must fetch the new key below and not
  // reuse the old one.
  clock.advance(5000);
  const MessageDto edited = runTask(a1.engine->edit({}, server.messageFor(m1, 11), "привет!"));
  EXPECT_TRUE(edited.editedAt.has_value());
  EXPECT_EQ(server.requests("PUT", "/messages/").size(), 1u);
  EXPECT_EQ(read(b, m1), QByteArray("привет!"));
  EXPECT_EQ(read(a2, m1), QByteArray("привет!"));

  // Bob reacts to the edited message; both of Alice's devices read the reaction.
  const QByteArray bobKey = *runTask(b.engine->messageKey(server.messageFor(m1, 21)));
  // The envelope is sealed under the message key and Bob's user id 2. Any device that can open the
  // message can therefore open the reaction, provided it names the same user.
  const QByteArray envelope = E2eEngine::sealReaction(bobKey, 2, QStringLiteral("👍"));
  for (TestDevice* d : {&a1, &a2}) {
    const QByteArray key = *runTask(d->engine->messageKey(server.messageFor(m1, d->device)));
    EXPECT_EQ(E2eEngine::openReaction(key, 2, envelope), QStringLiteral("👍"));
    EXPECT_THROW(E2eEngine::openReaction(key, 1, envelope), PelkCryptoException);  // bound to the user
  }

  // Bob signals Alice: every device of hers, or one named device.
  const E2eEngine::SealedMap all = runTask(b.engine->sealSignal(5, 1, std::nullopt, "call"));
  ASSERT_EQ(all.size(), 2u);
  for (const auto& [device, bytes] : all) {
    // The map pairs each device id with bytes sealed for that device alone, so the id decides
    // which engine may open them.
    TestDevice& to = device == 11 ? a1 : a2;
    EXPECT_EQ(runTask(to.engine->openSignal(2, 21, bytes)), QByteArray("call"));
  }
  const E2eEngine::SealedMap one = runTask(b.engine->sealSignal(5, 1, 12, "only"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, 12);
  EXPECT_EQ(runTask(a2.engine->openSignal(2, 21, one[0].second)), QByteArray("only"));
  // A signal that cannot be opened gives an empty result, whereas messageKey throws for a key it
  // cannot open.
  EXPECT_FALSE(runTask(a1.engine->openSignal(2, 21, QByteArray("garbage"))).has_value());

  // A restart of every engine keeps the conversation going.
  for (TestDevice* d : {&a1, &a2, &b}) {
    // The new engine has no state until start() loads what the previous one saved, so the two
    // calls belong together in this order.
    d->renew();
    runTask(d->engine->start());
  }
  const qint64 m5 = send(b, "после перезапуска");
  EXPECT_EQ(read(a1, m5), QByteArray("после перезапуска"));
  EXPECT_EQ(read(a2, m5), QByteArray("после перезапуска"));
}

// Only a1 and a2 upload here, one request each, for Bob's message that both have read. Senders add
// no upload of their own for what they sent.
TEST_F(E2eExchangeTest, HistoryRecordsLetANewDeviceReadOldMessages) {
  const qint64 m1 = send(a1, "старое от Алисы");
  const qint64 m2 = send(b, "старое от Боба");
  EXPECT_EQ(read(a1, m2), QByteArray("старое от Боба"));
  EXPECT_EQ(read(a2, m2), QByteArray("старое от Боба"));
  // The clock has not moved since the reads, so the records are still waiting on their timers.
  EXPECT_EQ(server.count("PUT", "/history"), 0);
  clock.advance(E2eEngine::kHistoryDelayMs);
  // The timers start uploads that nobody awaits, so the test polls. Emptiness is a second wait
  // because records leave the pending list only after the server has answered.
  ASSERT_TRUE(testing::waitUntil([&] { return server.count("PUT", "/history") == 2; }, 5000));
  ASSERT_TRUE(testing::waitUntil([&] { return a1.engine->state()->pendingHistory.empty(); }, 5000));
  // History is stored per user and not per device: the entry for user 1 serves every device of
  // Alice, later ones included.
  EXPECT_TRUE(server.messages.at(m2).history.count(1));

  // Device 13 appears after both messages were sent, so no key was ever sealed for it and the
  // history records are its one way to read them.
  TestDevice a3(server, alice, 13);
  runTask(a3.engine->start());
  EXPECT_EQ(read(a3, m1), QByteArray("старое от Алисы"));
  EXPECT_EQ(read(a3, m2), QByteArray("старое от Боба"));
  // No session was opened, so both keys came from history. A key read from there is not queued for
  // upload again.
  EXPECT_TRUE(a3.engine->state()->sessions.empty());
  EXPECT_TRUE(a3.engine->state()->pendingHistory.empty());
}

TEST_F(E2eExchangeTest, HistoryUploadGathersABurstAndGoesInPieces) {
  std::vector<qint64> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(send(a1, "burst"));
  // Each read queues one record; all three fall within one delay and so go out in a single request
  // with three items.
  for (qint64 id : ids) read(b, id);
  clock.advance(E2eEngine::kHistoryDelayMs);
  ASSERT_TRUE(testing::waitUntil([&] { return b.engine->state()->pendingHistory.empty(); }, 5000));
  const auto puts = server.requests("PUT", "/history");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body["items"].size(), 3u);

  // 1200 pending records of one chat: pieces of 500, 500 and 200.
  Json saved = *b.storage->saved;
  // Each saved record is a pair of message id and base64 text. Random bytes will do, as only the
  // counts matter here: ids 1000 to 2199 make 1200 records, cut after 500, 1000 and 1200.
  Json list = Json::array();
  for (int i = 0; i < 1200; ++i) list.push_back(Json::array({1000 + i, ss(b64e(randomBytes(61)))}));
  saved["history"]["5"] = list;
  // The edited state must be in storage before start(), which is when the engine loads it.
  b.storage->saved = saved;
  b.renew();
  runTask(b.engine->start());
  // Drops the requests logged so far, so that the sizes below come from this flush alone.
  server.log.clear();
  runTask(b.engine->flushHistory());
  std::vector<size_t> sizes;
  for (const auto& r : server.requests("PUT", "/history")) sizes.push_back(r.body["items"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  EXPECT_TRUE(b.engine->state()->pendingHistory.empty());
}

// A queued failure is used up by one matching request. After the 500 the flush ends without
// throwing and the record stays for another try; after the 404 it is discarded, as there is no
// chat left to hold it.
TEST_F(E2eExchangeTest, HistoryUploadKeepsRecordsOnServerErrorAndDropsThemOn404) {
  const qint64 m = send(a1, "x");
  read(b, m);
  server.failures.push_back({"PUT", "/api/chats/5/history", ApiError(500, "server_error", "сбой")});
  runTask(b.engine->flushHistory());
  EXPECT_EQ(b.engine->state()->pendingHistory.at(5).size(), 1u);
  server.failures.push_back({"PUT", "/api/chats/5/history", ApiError(404, "not_found", "нет чата")});
  runTask(b.engine->flushHistory());
  EXPECT_TRUE(b.engine->state()->pendingHistory.empty());
}

TEST_F(E2eExchangeTest, FourDevicesRefusalsGiveFourTriesAndTheFinalError) {
  // One more refusal than the engine has tries (kDeliveryTries is 4), so no attempt can succeed.
  server.refuseDevices = 5;
  const int before = server.count("POST", "/messages");
  try {
    send(a1, "x");
    FAIL() << "sent";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code(), QStringLiteral("devices"));
    EXPECT_EQ(e.message(), QStringLiteral("Не удалось зашифровать для всех устройств собеседников — попробуйте ещё раз"));
  }
  EXPECT_EQ(server.count("POST", "/messages") - before, 4);
  // One fetch for the first try and one before each of the three repeats; the last refusal is not
  // followed by another.
  EXPECT_EQ(server.count("GET", "/api/chats/5/devices"), 4);  // the map is fetched again each time
}

// The chat's device map is fetched once and serves every later send whole.
TEST_F(E2eExchangeTest, TheCachedDeviceMapServesEverySend) {
  const int before = server.count("POST", "/messages");
  for (const char* text : {"x", "y", "z"}) send(a1, text);
  const auto posts = server.requests("POST", "/messages");
  // Has to stop the test on failure, because the lines below index three places back from the end.
  ASSERT_EQ(int(posts.size()) - before, 3);  // no refusal, no second try
  EXPECT_EQ(keyDevices(posts[posts.size() - 3].body), keyDevices(posts.back().body));
  EXPECT_EQ(keyDevices(posts[posts.size() - 2].body), keyDevices(posts.back().body));
  EXPECT_EQ(server.count("GET", "/api/chats/5/devices"), 1);
}

TEST_F(E2eExchangeTest, BadBundleSignatureLeavesThatDeviceOut) {
  // Lets the server take a message that lacks a key for one of the chat's devices; here device 21
  // is expected to be missing.
  server.acceptMissing = true;
  server.bundleHook = [](PreKeyBundleDto& bundle) {
    // Flipping a single bit of the signature is enough to make the bundle fail verification.
    if (bundle.deviceId == 21) bundle.signedPreKey.signature[0] = char(bundle.signedPreKey.signature[0] ^ 1);
  };
  send(a1, "x");
  EXPECT_EQ(keyDevices(server.requests("POST", "/messages").back().body), (std::set<qint64>{12}));
  EXPECT_FALSE(a1.engine->state()->sessions.count(DeviceState::sessionKey(2, 21)));
}

// A bundle naming another user or a device that was not asked for opens no session.
TEST_F(E2eExchangeTest, BundleForAnotherUserOrDeviceIsRefused) {
  server.acceptMissing = true;
  for (auto hook : std::vector<std::function<void(PreKeyBundleDto&)>>{
           [](PreKeyBundleDto& x) { x.userId = 3; }, [](PreKeyBundleDto& x) { x.deviceId = 12; }}) {
    // Only the answer for Bob's device 21 is altered, so the bundle for device 12 stays good. As
    // 21 never gains a session, the second round asks for its bundle again and meets the other
    // alteration.
    server.bundleHook = [hook](PreKeyBundleDto& x) {
      if (x.deviceId == 21) hook(x);
    };
    send(a1, "x");
    EXPECT_EQ(keyDevices(server.requests("POST", "/messages").back().body), (std::set<qint64>{12}));
    EXPECT_FALSE(a1.engine->state()->sessions.count(DeviceState::sessionKey(2, 21)));
    // Also makes sure the session was not filed under the user id that the bundle claimed.
    EXPECT_FALSE(a1.engine->state()->sessions.count(DeviceState::sessionKey(3, 21)));
  }
}

// More bundles than devices asked for: the answer is refused whole and nothing is sent.
TEST_F(E2eExchangeTest, ABundleListLongerThanAskedIsRefused) {
  server.extraBundles = 1;
  EXPECT_THROW(send(a1, "x"), FormatError);
  EXPECT_TRUE(server.messages.empty());
  // Not even the good bundles of the answer leave a session behind.
  EXPECT_TRUE(a1.engine->state()->sessions.empty());
  // The refusal leaves nothing lasting: once the answer is in order, the same engine sends
  // normally.
  server.extraBundles = 0;
  const qint64 m = send(a1, "x");
  EXPECT_EQ(read(b, m), QByteArray("x"));
}

// A refusal's "extra" and "reset" devices lose their sessions, matched on the whole device id.
TEST_F(E2eExchangeTest, RefusalDropsSessionsOfExactlyTheNamedDevices) {
  // The ids are picked to look alike: 17 ends in 7, so a match on the end of the session key
  // "42:17" would wrongly drop Dave's session along with that of device 7.
  TestAccount carol{3}, dave{42};
  TestDevice c(server, carol, 5), d7(server, bob, 7), d17(server, dave, 17);
  for (TestDevice* x : {&c, &d7, &d17}) runTask(x->engine->start());
  server.chats[6] = {1, 2, 3, 42};
  send(a1, "first", 6);
  // Keeps the session object itself, so that a replacement can be told from the same session moved
  // on by further sends.
  const auto session17 = a1.engine->state()->sessions.at(DeviceState::sessionKey(42, 17)).current;

  server.refuseDevices = 1;
  // The entry "x" is no device id and must be passed over without spoiling the rest of the list.
  server.refuseDetails = Json::parse(R"({"extra": [5, "x"], "reset": [7]})");
  server.log.clear();
  send(a1, "second", 6);
  // The refused try and its repeat. The first try uses the cached device map, so the single fetch
  // counted below belongs to the repeat.
  EXPECT_EQ(server.count("POST", "/messages"), 2);
  EXPECT_EQ(server.count("GET", "/api/chats/6/devices"), 1);
  // New sessions for devices 5 and 7 only; 42:17 keeps its session.
  EXPECT_EQ(server.count("GET", "/api/users/3/bundles?devices=5"), 1);
  EXPECT_EQ(server.count("GET", "/api/users/2/bundles?devices=7"), 1);
  EXPECT_EQ(server.count("GET", "/api/users/42/"), 0);
  EXPECT_EQ(a1.engine->state()->sessions.at(DeviceState::sessionKey(42, 17)).current, session17);
  // Devices 5 and 7 still hold their old session and must accept the new handshake beside it.
  for (TestDevice* x : {&b, &a2, &c, &d7, &d17}) {
    EXPECT_EQ(read(*x, server.nextMessageId - 1), QByteArray("second")) << x->device;
  }
}

TEST_F(E2eExchangeTest, KeyForAnotherBodyIsRefusedAndNothingIsKept) {
  const qint64 m = send(a1, "x");
  MessageDto served = server.messageFor(m, 21);
  // The sealed key is left intact and opens through the session, but the body now belongs to
  // another random key. Only trying the key on the body can reveal the mismatch.
  served.body = MessageCrypto::seal(randomBytes(32), "other", E2eEngine::contextOf(served));
  EXPECT_EQ(test::cryptoText([&] { runTask(b.engine->messageKey(served)); }),
            QStringLiteral("Ключ пришёл не к этому сообщению"));
  // A record made from the wrong key would be uploaded and mislead Alice's peer on later devices,
  // so none may be queued.
  EXPECT_TRUE(b.engine->state()->pendingHistory.empty());
}

TEST_F(E2eExchangeTest, MessagesWithoutBodyOrWayToTheKeyHaveNone) {
  const qint64 m = send(a1, "x");
  MessageDto served = server.messageFor(m, 21);
  MessageDto deleted = served;
  // Key and body are still there; the flag alone makes the engine answer with no key.
  deleted.deleted = true;
  EXPECT_FALSE(runTask(b.engine->messageKey(deleted)).has_value());
  // Works only because b has not read this message before: a key in its cache would be returned
  // without either source.
  MessageDto bare = served;
  bare.key.reset();
  bare.history.reset();
  EXPECT_FALSE(runTask(b.engine->messageKey(bare)).has_value());
}

TEST_F(E2eExchangeTest, ReactionEnvelopeRefusals) {
  const QByteArray key = randomBytes(32);
  const QByteArray env = E2eEngine::sealReaction(key, 2, QString());
  // An empty text gives the shortest possible envelope, 29 bytes. Hence 28 bytes are refused for
  // length, and the other bad case differs only in its first byte.
  EXPECT_EQ(env.size(), 29);
  EXPECT_EQ(E2eEngine::openReaction(key, 2, env), QString());
  for (const QByteArray& bad : {env.left(28), QByteArray(env).replace(0, 1, "\x02")}) {
    EXPECT_EQ(test::cryptoText([&] { E2eEngine::openReaction(key, 2, bad); }), QStringLiteral("Повреждённая реакция"));
  }
}

TEST_F(E2eExchangeTest, SignalsAndReachabilityRefetchAStaleDeviceMap) {
  EXPECT_TRUE(runTask(a1.engine->reachable(5, 2)));
  EXPECT_FALSE(runTask(a1.engine->reachable(5, 3)));
  // The first question fetches the map. The second finds user 3 missing from the cached one and
  // fetches again before answering no.
  EXPECT_EQ(server.count("GET", "/api/chats/5/devices"), 2);

  // Carol joins; the cached map does not know her yet.
  TestAccount carol{3};
  TestDevice c(server, carol, 31);
  runTask(c.engine->start());
  server.chats[5] = {1, 2, 3};
  EXPECT_TRUE(runTask(a1.engine->reachable(5, 3)));
  const E2eEngine::SealedMap sealed = runTask(a1.engine->sealSignal(5, 3, std::nullopt, "hi"));
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(runTask(c.engine->openSignal(1, 11, sealed[0].second)), QByteArray("hi"));

  const int fetches = server.count("GET", "/api/chats/5/devices");
  EXPECT_TRUE(runTask(a1.engine->sealSignal(5, 4, std::nullopt, "nobody")).empty());
  // An unknown user costs one fresh fetch, and then the result is empty instead of an error.
  EXPECT_EQ(server.count("GET", "/api/chats/5/devices"), fetches + 1);
}

// A history record of an earlier version of the message must not stand in for its key.
TEST_F(E2eExchangeTest, OlderHistoryRecordDoesNotShadowTheKeyOfAnEditedMessage) {
  const qint64 m = send(a1, "первая версия");
  EXPECT_EQ(read(b, m), QByteArray("первая версия"));
  // Taken before the edit, so it holds the key of the first version.
  const QByteArray oldRecord = b.engine->state()->pendingHistory.at(5).at(0).second;

  // Ten milliseconds set the edit apart from the original yet stay well below the 1000 ms upload
  // delay, so the pending list is still there to inspect.
  clock.advance(10);
  runTask(a1.engine->edit({}, server.messageFor(m, 11), "вторая версия"));
  MessageDto served = server.messageFor(m, 21);
  // The served message now offers both an outdated record and the current sealed key; the engine
  // has to get past the first and use the second.
  served.history = oldRecord;  // a record kept from before the edit
  const QByteArray key = *runTask(b.engine->messageKey(served));
  EXPECT_EQ(MessageCrypto::open(key, served.body, E2eEngine::contextOf(served)), QByteArray("вторая версия"));

  // The pending list now holds only the new version's record for that message.
  const auto& pending = b.engine->state()->pendingHistory.at(5);
  ASSERT_EQ(pending.size(), 1u);
  // The record opens with Bob's account-wide history key, which is what lets his other devices use
  // it.
  EXPECT_EQ(HistoryCrypto::open(bob.historyKey, pending[0].second, E2eEngine::contextOf(served)), key);
}

// Every handshake this device cannot open is reported, so the sender stops using a dead session.
TEST_F(E2eExchangeTest, UnopenableHandshakesAreReportedOnce) {
  const IdentityKeyPair stranger = IdentityKeyPair::generate();
  // A handshake of user 3 to Bob's device, made from Bob's published keys.
  auto handshake = [&] {
    // Asks the fake server directly, without an engine. Every call builds a separate handshake,
    // and the bundle must include a one-time key, since it is read below without a check.
    const J answer = server.handle(99, "GET", "/api/users/2/bundles?devices=21", Json());
    const PreKeyBundleDto dto = PreKeyBundleDto::fromJson(answer.objList("bundles").at(0));
    PreKeyBundle bundle{IdentityPublic::fromBytes(dto.identity), dto.signedPreKey.id, dto.signedPreKey.key,
                        dto.signedPreKey.signature, dto.oneTimePreKey->id, dto.oneTimePreKey->key};
    DeviceSessionPtr s = SessionCipher::start(bundle, stranger);
    return SessionCipher::encrypt(*s, stranger.publicIdentity(), QByteArray("payload"));
  };
  struct Case {
    const char* name;
    qint64 device;
    std::function<QByteArray(QByteArray)> spoil;
  };
  // Bytes 101 to 104 of a handshake hold the signed prekey id and bytes 105 to 108 the one-time
  // key id; 999 names a key Bob does not have. Each case uses its own device id because reports
  // are remembered per device.
  const std::vector<Case> cases = {
      {"signed prekey replaced", 97, [](QByteArray m) { return m.replace(101, 4, u32be(999)); }},
      {"one-time key spent", 98, [](QByteArray m) { return m.replace(105, 4, u32be(999)); }},
      {"new session fails its tag", 99,
       [](QByteArray m) {
         m[m.size() - 1] = char(m[m.size() - 1] ^ 1);
         return m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bad = c.spoil(handshake());
    // Opened twice on purpose: both attempts fail, but only the first may send a report. A report
    // pairs the reporting device, 21, with the one it is about.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(runTask(b.engine->openSignal(3, c.device, bad)).has_value());
    EXPECT_EQ(std::count(server.noSessionReports.begin(), server.noSessionReports.end(), std::make_pair(qint64(21), c.device)), 1);
  }

  // A replayed handshake that already opened its session is no sign of a dead session.
  const QByteArray good = handshake();
  EXPECT_EQ(runTask(b.engine->openSignal(3, 96, good)), QByteArray("payload"));
  EXPECT_FALSE(runTask(b.engine->openSignal(3, 96, good)).has_value());
  EXPECT_EQ(std::count_if(server.noSessionReports.begin(), server.noSessionReports.end(),
                          [](const auto& r) { return r.second == 96; }),
            0);
}

TEST_F(E2eExchangeTest, MessageFromADeviceWithoutSessionIsReportedUntilTheReportLands) {
  MessageDto m;
  m.id = 500;
  m.chatId = 5;
  m.senderId = 3;
  m.clientId = QStringLiteral("c");
  // The context is taken from the message, so the ids and the client id have to be set before the
  // body is sealed.
  m.body = MessageCrypto::seal(randomBytes(32), "x", E2eEngine::contextOf(m));
  // Kind byte 1 marks a ratchet message, which needs an existing session and cannot open one,
  // unlike a handshake.
  m.key = QByteArray("PS\x01\x01", 4) + randomBytes(60);
  m.senderDevice = 95;
  // The first report finds no connection; the next gap reports again, then never more.
  server.failures.push_back({"POST", "/api/devices/no-session", ApiError(0, "network", "нет сети")});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::cryptoText([&] { runTask(b.engine->messageKey(m)); }),
              QStringLiteral("Нет сеанса с этим устройством"));
  }
  // Counts the failed request and the one that landed; the third gap sent nothing.
  EXPECT_EQ(server.count("POST", "/api/devices/no-session"), 2);
  EXPECT_EQ(server.noSessionReports, (std::vector<std::pair<qint64, qint64>>{{21, 95}}));
  EXPECT_FALSE(b.engine->state()->sessions.count(DeviceState::sessionKey(3, 95)));

  // A server error other than a failure of its own leaves the device reported.
  m.senderDevice = 94;
  server.failures.push_back({"POST", "/api/devices/no-session", ApiError(403, "forbidden", "нельзя")});
  for (int i = 0; i < 2; ++i) EXPECT_THROW(runTask(b.engine->messageKey(m)), PelkCryptoException);
  // Two requests from before plus one for device 94: the 403 counts as an answer, so the second
  // gap stays silent.
  EXPECT_EQ(server.count("POST", "/api/devices/no-session"), 3);
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A handshake or bundle that does not authenticate changes no identity, mark or session;
// a handshake that opens under a new identity still does.
TEST_F(E2eExchangeTest, OnlyAuthenticatedIdentitiesChangeMarksAndSessions) {
  // One message each way gives both sides a session, and Bob's reply also opens one with Alice's
  // device 12, which matters at the end.
  send(a1, "hi");
  read(b, server.nextMessageId - 1);
  send(b, "hello");
  const QString aliceId = alice.identity.publicIdentity().base64String();
  const QString bobId = bob.identity.publicIdentity().base64String();
  runTask(b.engine->setVerified(1, aliceId, true));
  runTask(a1.engine->setVerified(2, bobId, true));
  const auto bobSession = b.engine->state()->sessions.at(DeviceState::sessionKey(1, 11)).current;
  const auto aliceSession = a1.engine->state()->sessions.at(DeviceState::sessionKey(2, 21)).current;
  // Guards against null, as two null pointers would make the later comparisons pass without
  // meaning anything.
  ASSERT_TRUE(bobSession && aliceSession);

  // Checks that the peer's mark, the known identity, the change time, the callback and the very
  // session object are all as they were.
  auto unchanged = [&](TestDevice& d, qint64 peer, const QString& id, const DeviceSessionPtr& session, qint64 device) {
    EXPECT_TRUE(d.engine->isVerified(peer, id));
    EXPECT_EQ(d.engine->state()->seen.at(peer), id);
    EXPECT_FALSE(d.engine->identityChangedAt(peer).has_value());
    EXPECT_TRUE(d.identityChanges.empty());
    EXPECT_EQ(d.engine->state()->sessions.at(DeviceState::sessionKey(peer, device)).current, session);
  };

  // A handshake "from Alice's device 11" under a stranger's identity that does not open.
  const IdentityKeyPair stranger = IdentityKeyPair::generate();
  const J answer = server.handle(99, "GET", "/api/users/2/bundles?devices=21", Json());
  const PreKeyBundleDto dto = PreKeyBundleDto::fromJson(answer.objList("bundles").at(0));
  const PreKeyBundle bundle{IdentityPublic::fromBytes(dto.identity), dto.signedPreKey.id, dto.signedPreKey.key,
                            dto.signedPreKey.signature, dto.oneTimePreKey->id, dto.oneTimePreKey->key};
  const DeviceSessionPtr forged = SessionCipher::start(bundle, stranger);
  QByteArray handshake = SessionCipher::encrypt(*forged, stranger.publicIdentity(), QByteArray("payload"));
  // Damages only the last byte, so the handshake still names the stranger's identity but fails to
  // authenticate.
  handshake[handshake.size() - 1] = char(handshake[handshake.size() - 1] ^ 1);
  EXPECT_FALSE(runTask(b.engine->openSignal(1, 11, handshake)).has_value());
  unchanged(b, 1, aliceId, bobSession, 11);

  // A bundle of Bob's new device under another identity, its signature not verifying.
  TestDevice b2(server, bob, 22);
  runTask(b2.engine->start());
  server.acceptMissing = true;
  server.bundleHook = [&](PreKeyBundleDto& x) {
    if (x.deviceId == 22) x.identity = stranger.publicIdentity().bytes();
  };
  send(a1, "again");
  EXPECT_FALSE(a1.engine->state()->sessions.count(DeviceState::sessionKey(2, 22)));
  unchanged(a1, 2, bobId, aliceSession, 21);

  // The same handshake unspoiled opens: Bob learns that device 11 now speaks for another identity.
  handshake[handshake.size() - 1] = char(handshake[handshake.size() - 1] ^ 1);
  EXPECT_EQ(runTask(b.engine->openSignal(1, 11, handshake)), QByteArray("payload"));
  EXPECT_FALSE(b.engine->isVerified(1, aliceId));
  EXPECT_EQ(b.engine->state()->seen.at(1), stranger.publicIdentity().base64String());
  EXPECT_TRUE(b.engine->identityChangedAt(1).has_value());
  // The callback ran once, for user 1, and was told that the lost identity had been verified.
  EXPECT_EQ(b.identityChanges, (std::vector<std::pair<qint64, bool>>{{1, true}}));
  const SessionRecord& record = b.engine->state()->sessions.at(DeviceState::sessionKey(1, 11));
  EXPECT_TRUE(record.current->peerIdentity == stranger.publicIdentity());
  // Sessions made under the old identity are dropped and not kept as previous ones. This covers
  // the user's other devices too: the session with device 12 is gone as well.
  EXPECT_TRUE(record.previous.empty());
  EXPECT_FALSE(b.engine->state()->sessions.count(DeviceState::sessionKey(1, 12)));
}

}  // namespace
}  // namespace pelk
