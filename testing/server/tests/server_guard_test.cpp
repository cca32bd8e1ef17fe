// The server under hostile input and hostile accounts: every request and frame is answered
// and the server serves the next one; each route does only what the caller's rights allow;
// codes and rates are bounded.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clock.h"
#include "server_accounts.h"
#include "server_chats.h"
#include "server_client.h"
#include "server_groups.h"
#include "server_limits.h"
#include "server_media.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// Well-formed JSON: nested(2) is "[[]]", so the text takes 2 * depth bytes and only its depth is
// unusual. Put inside an object it counts one level more, so nested(39) under a key makes a value
// 40 deep.
QByteArray nested(int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }

// Whatever a request holds, it is answered, and so is the next one.
TEST(ServerInput, BadRequestsAreAnsweredAndTheServerGoesOn) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bob"));
  const qint64 chat = directChat(server, alice, bob);
  const QString messages = QStringLiteral("/api/chats/%1/messages").arg(chat);
  Json deepDevice = registration(QStringLiteral("deep"));
  // Works on the dumped text because the brackets are left unclosed, which no Json value could
  // hold. The parser meets 300,000 opening brackets before it can reach the mismatch at the end.
  // The pattern has no space after the colon since dump() writes compact JSON; were it not found,
  // the body would stay a valid registration and the case would fail.
  const QByteArray deepRegistration = QByteArray::fromStdString(deepDevice.dump()).replace(
      "\"device\":{", "\"device\":" + QByteArray(300000, '[') + "{");

  struct Case {
    const char* what;
    QByteArray method;
    QString path;
    QByteArray body;
    int status;
  };
  // Each body is either nested far too deep or has a value of the wrong JSON type in a field, with
  // the request otherwise addressed to a real route and, where a chat is needed, to Alice's own
  // chat. The refusal therefore comes from the body and not from missing rights.
  const std::vector<Case> cases{
      {"a device nested 300,000 deep", "POST", QStringLiteral("/api/auth/register"), deepRegistration, 400},
      {"a body of brackets only", "POST", QStringLiteral("/api/chats/direct"), nested(100000), 400},
      {"a peer id as text", "POST", QStringLiteral("/api/chats/direct"), R"({"peerId":"2"})", 400},
      {"a title as a number", "POST", QStringLiteral("/api/groups"), R"({"title":5})", 400},
      {"a mute end as text", "POST", QStringLiteral("/api/chats/%1/mute").arg(chat), R"({"until":"x"})", 400},
      {"a device key that is no number", "POST", messages, R"({"clientId":"c","body":"","keys":{"abc":"eA=="}})", 400},
      {"a message body as a list", "POST", messages, R"({"clientId":"c","body":[],"keys":{}})", 400},
      {"a read mark as an object", "POST", QStringLiteral("/api/chats/%1/read").arg(chat), R"({"upTo":{}})", 400},
      {"a blob version as text", "PUT", QStringLiteral("/api/vault"), R"({"version":"1","blob":""})", 400},
      {"keys of the wrong shape", "PUT", QStringLiteral("/api/devices/keys"), R"({"oneTimePreKeys":{"a":1}})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built by hand instead of through call(), which sets the JSON content type only for a Json
    // value and sends raw bytes without it. These bodies are raw bytes, yet must arrive declared
    // as JSON.
    QNetworkRequest request(server.baseUrl().resolved(QUrl(c.path)));
    request.setRawHeader("Authorization", "Bearer " + alice.token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    static QNetworkAccessManager net;
    QNetworkReply* reply = net.sendCustomRequest(request, c.method, c.body);
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    const QByteArray raw = reply->readAll();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status) << raw.toStdString();
    // Status 400 alone does not tell which check refused the request, so the answer must also
    // carry the general bad-request text or code.
    EXPECT_TRUE(raw.contains("Неверный запрос") || raw.contains("bad_request")) << raw.toStdString();
    reply->deleteLater();
    EXPECT_EQ(call(server, "GET", QStringLiteral("/api/me"), alice.token).status, 200) << "the next request";
  }
  // The deep registration left no account behind: 404 here means that the name is still unknown.
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/auth/prelogin?username=deep")).status, 404);
  EXPECT_EQ(server.area<Chats>().count(chat), 0) << "no refused message was stored";
}

// A frame that breaks the rules closes its own channel; the others stay and the server goes on.
TEST(ServerInput, BadFramesCloseOnlyTheirChannel) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  // Signed in before the first bad frame and kept through the whole test, so one channel witnesses
  // every case.
  Channel watcher(server, alice.token);
  const std::vector<std::pair<const char*, QByteArray>> frames{
      {"a type that is a number, unauthenticated", R"({"t":1})"},
      {"a token that is a number", R"({"t":"auth","token":5})"},
      {"a frame nested 300,000 deep", nested(300000)},
      {"an object nested too deep", "{\"t\":" + nested(100) + "}"},
  };
  for (const auto& [what, text] : frames) {
    SCOPED_TRACE(what);
    // With an empty token the constructor returns before it sends an auth frame, so the text below
    // is the first frame the server gets on this connection.
    Channel bad(server, {});
    bad.socket().sendTextMessage(QString::fromUtf8(text));
    EXPECT_TRUE(waitUntil([&] { return !bad.open(); }));
    EXPECT_TRUE(watcher.open());
    // The constructor waits for "hello", so this goes through a whole new sign-in after the bad
    // frame and does not just open a socket.
    Channel next(server, alice.token);
    EXPECT_TRUE(next.open());
  }
  // Signed in, a wrongly typed field of a relayed kind closes that channel alone as well.
  Channel signedIn(server, alice.token);
  // The recipient is the text "2" where the other tests send a number; the remaining fields have
  // their usual types.
  signedIn.send(Json{{"t", "signal"}, {"chatId", 1}, {"to", "2"}, {"payloads", Json::object()}});
  EXPECT_TRUE(waitUntil([&] { return !signedIn.open(); }));
  EXPECT_TRUE(watcher.open());
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/me"), alice.token).status, 200);
}

// Three people around a direct chat and a group: Alice owns both, Bob is a plain member,
// Eve is a stranger to both. Each route answers what the caller's rights say, and what the
// others have stays as it was.
class HostileAccounts : public ::testing::Test {
 protected:
  // The order matters: the chats need the ids of the accounts, and Bob's device must have its keys
  // before the group message that carries a key for it.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    alice = signUp(server, QStringLiteral("alice"));
    bob = signUp(server, QStringLiteral("bobby"));
    eve = signUp(server, QStringLiteral("eve"));
    bobDevice = server.area<Accounts>().deviceOfSession.value(TestServer::sessionKey(bob.token));
    // Four one-time keys, a number the tests count on: they compare what oneTimeLeft() gives with
    // 3 after one taking and with 2 after two.
    ASSERT_EQ(call(server, "PUT", QStringLiteral("/api/devices/keys"), bob.token,
                   Json{{"signedPreKey", {{"id", 1}, {"key", "spk"}}},
                        {"oneTimePreKeys", {{{"id", 1}}, {{"id", 2}}, {{"id", 3}}, {{"id", 4}}}}})
                  .status,
              200);
    direct = directChat(server, alice, bob);
    const Answer made = call(server, "POST", QStringLiteral("/api/groups"), alice.token,
                             Json{{"title", "Клуб"}, {"memberIds", {bob.id}}});
    ASSERT_EQ(made.status, 200);
    group = made.body["id"].get<qint64>();
    // Bob's device has keys: a message carries one for it.
    const Json message{{"clientId", "c1"}, {"body", b64("история группы")}, {"keys", {{std::to_string(bobDevice), b64("key")}}}};
    // The one message in the group. Tests that expect a history of size 1 after members come and
    // go mean this one.
    ASSERT_EQ(call(server, "POST", QStringLiteral("/api/chats/%1/messages").arg(group), alice.token, message).status, 200);
  }

  // The chat id in the query ties the file to that chat, which decides who may delete it later.
  // EXPECT is used because GoogleTest's ASSERT macros return without a value and do not compile in
  // a function that returns one.
  QString upload(const Account& as, qint64 chat) {
    const Answer a = call(server, "POST", QStringLiteral("/api/media?chatId=%1").arg(chat), as.token, std::nullopt, "file");
    EXPECT_EQ(a.status, 200) << a.raw.toStdString();
    return qs(a.body["id"].get<std::string>());
  }
  // Reads the server's own state, as asking for Bob's bundle over HTTP would itself use up a key.
  size_t oneTimeLeft() { return server.area<Accounts>().devices.at(bobDevice).oneTime.size(); }

  // GoogleTest makes a new fixture object for each test, so every test starts with a server,
  // accounts and key counts of its own.
  TestServer server;
  Account alice, bob, eve;
  // Zero until SetUp() fills them in. bobDevice also serves, as text, as the key under which
  // message keys and signal payloads for Bob's device are listed.
  qint64 bobDevice = 0, direct = 0, group = 0;
};

TEST_F(HostileAccounts, EachRouteAnswersWhatTheRightsSay) {
  // Signed up before the table is built, because one of its bodies holds his id by value. Once
  // Alice has added him, he is the member who keeps the group when she and Bob leave.
  const Account dave = signUp(server, QStringLiteral("dave"));
  // Set by the path function of the first case and read by its intact check, so the check looks at
  // the file uploaded for the caller just tried.
  QString file;
  const auto groupTitle = [&] { return server.area<Groups>().groups.at(group).title; };
  // One route with the status expected for each of the three callers. Paths and checks are
  // functions because they are evaluated during the run, while a body is fixed when the table is
  // built.
  struct Case {
    const char* what;
    QByteArray method;
    std::function<QString()> path;  // asked again for each caller
    std::optional<Json> body;
    // A stranger mostly gets 404, which does not even tell that the chat or group exists, while a
    // member without the right gets 403.
    int stranger, member, owner;
    std::function<bool()> intact;  // what the stranger and the member must leave as it was
  };
  // The cases share one server and run in this order, so each starts from what the earlier ones
  // left. For the one-time keys the check is "at least 3": of the four, the stranger must take
  // none and Bob, asking for his own device, may take one. The key Alice then takes is not
  // checked.
  const std::vector<Case> cases{
      {"delete a file sent in the group", "DELETE", [&] { return QStringLiteral("/api/media/") + (file = upload(alice, group)); },
       std::nullopt, 403, 403, 200, [&] { return media(server).blobs.count(file) == 1; }},
      {"change the group", "PATCH", [&] { return QStringLiteral("/api/groups/%1").arg(group); }, Json{{"title", "Чужая"}},
       404, 403, 200, [&] { return groupTitle() == QStringLiteral("Клуб"); }},
      {"add someone to the group", "POST", [&] { return QStringLiteral("/api/groups/%1/members").arg(group); },
       Json{{"userIds", {dave.id}}}, 404, 403, 200, [&] { return !server.area<Groups>().groups.at(group).members.count(dave.id); }},
      {"read the group", "GET", [&] { return QStringLiteral("/api/chats/%1/messages").arg(group); }, std::nullopt, 404, 200,
       200, [] { return true; }},
      {"list a chat's devices", "GET", [&] { return QStringLiteral("/api/chats/%1/devices").arg(direct); }, std::nullopt, 404,
       200, 200, [] { return true; }},
      {"take another's keys", "GET", [&] { return QStringLiteral("/api/users/%1/bundles?devices=%2").arg(bob.id).arg(bobDevice); },
       std::nullopt, 404, 200, 200, [&] { return oneTimeLeft() >= 3; }},
      {"copy a file into a chat", "POST", [&] { return QStringLiteral("/api/media/%1/forward").arg(upload(bob, direct)); },
       Json{{"chatId", direct}}, 404, 200, 200, [] { return true; }},
      {"list every account", "GET", [] { return QStringLiteral("/api/users/search?q="); }, std::nullopt, 400, 400, 400,
       [] { return true; }},
      {"list accounts by one letter", "GET", [] { return QStringLiteral("/api/users/search?q=e"); }, std::nullopt, 400, 400,
       400, [] { return true; }},
      {"join with the first counter's code", "POST", [] { return QStringLiteral("/api/groups/join"); },
       Json{{"token", QCryptographicHash::hash("invite1", QCryptographicHash::Md5).toHex().toStdString()}}, 404, 404, 404,
       [] { return true; }},
      {"set one's own id and name", "PATCH", [] { return QStringLiteral("/api/me"); },
       Json{{"id", 1}, {"username", "alice"}, {"displayName", "Алиса"}}, 400, 400, 400, [] { return true; }},
      {"a profile look nested 40 deep", "PATCH", [] { return QStringLiteral("/api/me"); },
       Json{{"style", Json::parse("{\"a\":" + nested(39).toStdString() + "}")}}, 400, 400, 400, [] { return true; }},
      {"a group look nested 40 deep", "PATCH", [&] { return QStringLiteral("/api/groups/%1").arg(group); },
       Json{{"face", Json::parse("{\"a\":" + nested(39).toStdString() + "}")}}, 404, 403, 400, [] { return true; }},
      // Last: deleting a group chat is leaving it; Dave, added above, keeps it.
      {"delete the group chat", "DELETE", [&] { return QStringLiteral("/api/chats/%1").arg(group); }, std::nullopt, 404, 200,
       200, [&] { return server.area<Chats>().count(group) == 1 && server.area<Groups>().groups.count(group); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The owner comes last because her request may really change things: she renames the group,
    // for one, and an intact check after that would no longer find the old title.
    for (const auto& [who, as, status] :
         {std::tuple{"stranger", eve, c.stranger}, std::tuple{"member", bob, c.member}, std::tuple{"owner", alice, c.owner}}) {
      // c.path() runs before the request goes out and may do work of its own, such as uploading a
      // new file. That gives every caller a file to delete, even after an earlier caller's delete
      // succeeded.
      const Answer a = call(server, c.method, c.path(), as.token, c.body);
      EXPECT_EQ(a.status, status) << who << ": " << a.raw.toStdString();
      // Skipped for Alice, who is allowed to make these changes. Bob is checked even where he gets
      // 200: his leaving must not take the group or its message from the others.
      if (as.id != alice.id) EXPECT_TRUE(c.intact()) << who << " changed what is not theirs";
    }
  }
  // The one left keeps the group and its history; the two who left are out of it.
  ASSERT_TRUE(server.area<Groups>().groups.count(group));
  // Three members after Dave was added, less Bob and Alice, who left in the last case.
  EXPECT_EQ(server.area<Groups>().groups.at(group).members.size(), 1u);
  EXPECT_TRUE(server.area<Groups>().groups.at(group).members.count(dave.id));
  // Dave joined after the message was posted and still reads it, so a new member sees the earlier
  // history.
  EXPECT_EQ(messages(server, dave, group).size(), 1u);
  // The same request gave Bob 200 earlier in the table; having left, he is answered like a
  // stranger.
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/chats/%1/messages").arg(group), bob.token).status, 404);
  // Alice's profile is still hers everywhere.
  const Json seen = call(server, "GET", QStringLiteral("/api/users/%1").arg(alice.id), bob.token).body;
  // Looked up as Bob, to see what others are shown after the three refused attempts to set an id
  // and a username.
  EXPECT_EQ(seen["id"], alice.id);
  EXPECT_EQ(seen["username"], "alice");
}

TEST_F(HostileAccounts, AGroupGoesWithTheLastMemberWhoLeaves) {
  const QString path = QStringLiteral("/api/chats/%1").arg(group);
  // For a group, deleting the chat removes the caller from it. The same request is made twice,
  // first with Bob remaining and then with nobody.
  ASSERT_EQ(call(server, "DELETE", path, alice.token).status, 200);
  EXPECT_EQ(server.area<Groups>().groups.at(group).members.size(), 1u) << "the owner left, Bob stays";
  EXPECT_EQ(messages(server, bob, group).size(), 1u);
  ASSERT_EQ(call(server, "DELETE", path, bob.token).status, 200);
  // With no members left, the group's record and its messages both go, so no history stays behind
  // without an owner.
  EXPECT_FALSE(server.area<Groups>().groups.count(group));
  EXPECT_EQ(server.area<Chats>().count(group), 0);
}

TEST_F(HostileAccounts, AGroupAdminDeletesTheFilesOfTheGroupOnly) {
  // Alice, as owner, raises Bob to admin. Without this he would get 403 for her file in the group
  // too, as the plain member does in the route table.
  ASSERT_EQ(call(server, "POST", QStringLiteral("/api/groups/%1/members/%2/role").arg(group).arg(bob.id), alice.token,
                 Json{{"role", "admin"}})
                .status,
            200);
  const QString inGroup = upload(alice, group);
  const QString inDirect = upload(alice, direct);
  // Bob belongs to this chat as well, but being admin of the group gives him no right over
  // another's file in a direct chat.
  EXPECT_EQ(call(server, "DELETE", QStringLiteral("/api/media/") + inDirect, bob.token).status, 403);
  EXPECT_EQ(call(server, "DELETE", QStringLiteral("/api/media/") + inGroup, bob.token).status, 200);
  EXPECT_EQ(media(server).blobs.count(inDirect), 1u);
}

TEST_F(HostileAccounts, InviteCodesAreRandomAndKeepTheirForm) {
  // Asks the server anew on each use, so the comparisons below also need the code to stay the same
  // between two reads.
  const auto code = [&](qint64 id) { return qs(call(server, "GET", QStringLiteral("/api/groups/%1").arg(id), alice.token).body["invite"].get<std::string>()); };
  const qint64 second = call(server, "POST", QStringLiteral("/api/groups"), alice.token, Json{{"title", "Второй"}}).body["id"].get<qint64>();
  // \z matches only at the very end, whereas $ would also accept a line break after the 32 digits.
  static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}\\z"));
  EXPECT_TRUE(form.match(code(group)).hasMatch());
  EXPECT_TRUE(form.match(code(second)).hasMatch());
  EXPECT_NE(code(group), code(second));
  // The digests of "invite0" to "invite9" have the same form of 32 hex digits, so the form check
  // above would not tell a code made from a small counter from a random one.
  for (int n = 0; n < 10; ++n) {
    EXPECT_NE(code(group), QString::fromLatin1(QCryptographicHash::hash("invite" + QByteArray::number(n), QCryptographicHash::Md5).toHex()));
  }
  // The code itself still lets someone in.
  const Answer joined = call(server, "POST", QStringLiteral("/api/groups/join"), eve.token, Json{{"token", ss(code(second))}});
  EXPECT_EQ(joined.status, 200) << joined.raw.toStdString();
}

TEST_F(HostileAccounts, SignalsGoOnlyBetweenMembersOfTheNamedChat) {
  Channel bobs(server, bob.token);
  Channel alices(server, alice.token);
  Channel eves(server, eve.token);
  const Json payloads{{std::to_string(bobDevice), "c2VhbGVk"}};
  // Counts among all the frames the channel has kept, including those that next() has already
  // taken or passed over.
  const auto signalsAt = [](const Channel& c) {
    return std::count_if(c.frames.begin(), c.frames.end(), [](const Json& f) { return f.value("t", std::string()) == "signal"; });
  };
  // Taken after the three channels are signed in, so their auth frames are already in the count
  // and the next frame to arrive is Eve's.
  const qsizetype before = server.framesReceived().size();
  eves.send(Json{{"t", "signal"}, {"chatId", direct}, {"to", bob.id}, {"payloads", payloads}, {"hint", "call"}});
  // Frames on different connections have no order between them. Waiting until Eve's has reached
  // the server makes sure it came before Alice's, so its absence at Bob's end does not just mean
  // that it is late.
  ASSERT_TRUE(waitUntil([&] { return server.framesReceived().size() == before + 1; }));
  // Here the sender is a member and the recipient is not. It goes over the same connection as the
  // valid signal after it, so it reaches the server first.
  alices.send(Json{{"t", "signal"}, {"chatId", group}, {"to", eve.id}, {"payloads", payloads}});
  alices.send(Json{{"t", "signal"}, {"chatId", direct}, {"to", bob.id}, {"payloads", payloads}, {"hint", "call"}});
  const auto got = bobs.next("signal");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["from"], alice.id);
  EXPECT_EQ(signalsAt(bobs), 1) << "the stranger's ring never arrived";
  EXPECT_EQ(signalsAt(eves), 0);
}

TEST_F(HostileAccounts, OneTimeKeysGoToEachAskerAtABoundedRate) {
  // Two keys a minute, set before the first request so that the limit is reached within three of
  // them.
  server.area<Limits>().oneTimeKeys = Rate(2, Limits::kMinute);
  const QString path = QStringLiteral("/api/users/%1/bundles?devices=%2").arg(bob.id).arg(bobDevice);
  std::vector<bool> withKey;
  for (int n = 0; n < 3; ++n) {
    const Answer a = call(server, "GET", path, alice.token);
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.body["bundles"].size(), 1u);
    // A bundle beyond the rate is still answered with 200 and simply lacks the one-time key, so
    // the limit shows in this field and not in the status.
    withKey.push_back(a.body["bundles"][0].contains("oneTimePreKey"));
  }
  EXPECT_EQ(withKey, (std::vector<bool>{true, true, false}));
  // Four keys less the two handed out; the third request took none.
  EXPECT_EQ(oneTimeLeft(), 2u);
}

// A code challenge takes five wrong codes and lives ten minutes; codes and ids are random.
TEST(ServerCodes, AChallengeEndsAfterFiveWrongCodesOrTenMinutes) {
  // Declared before the server, so it is destroyed after it. The test moves this clock by hand and
  // need not wait ten real minutes.
  FakeClock clock;
  ScopedClock scoped(clock);
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  ASSERT_EQ(call(server, "POST", QStringLiteral("/api/me/email"), alice.token, Json{{"email", "alice@example.org"}}).status, 200);
  const auto linkEmail = [&] {
    const Answer started = call(server, "POST", QStringLiteral("/api/me/email"), alice.token, Json{{"email", "alice@example.org"}});
    return started.body["challengeId"];
  };
  // Relies on the order inside braces, which C++ fixes as left to right: linkEmail() starts the
  // challenge first, and lastCode is read after that and holds its code.
  ASSERT_EQ(call(server, "POST", QStringLiteral("/api/me/email/confirm"), alice.token,
                 Json{{"challengeId", linkEmail()}, {"code", ss(server.area<Accounts>().lastCode)}})
                .status,
            200);
  ASSERT_EQ(call(server, "PATCH", QStringLiteral("/api/me"), alice.token, Json{{"loginCodes", true}}).status, 200);
  // Name and key are right, yet the answer asks for a code and gives a challenge id in place of a
  // session. lastCode holds just the newest code, so a caller who needs it must read it before the
  // next login.
  const auto login = [&] {
    const Answer a = call(server, "POST", QStringLiteral("/api/auth/login"), {},
                          Json{{"username", "alice"}, {"authKey", b64("auth-alice")}, {"device", Json::object()}});
    EXPECT_EQ(a.body["codeRequired"], true);
    return a.body["challengeId"];
  };
  const auto confirm = [&](const Json& challenge, const QString& code) {
    return call(server, "POST", QStringLiteral("/api/auth/login/confirm"), {}, Json{{"challengeId", challenge}, {"code", ss(code)}});
  };
  // "000000", unless that is the newest code itself, in which case "111111"; so it cannot match
  // the challenge opened last by chance.
  const auto wrong = [&] { return server.area<Accounts>().lastCode == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000"); };

  const Json first = login();
  const Json second = login();
  EXPECT_NE(first, second);
  EXPECT_GE(first.get<std::string>().size(), 32u) << "challenge ids are not counted";
  // Four wrong codes stay below the limit of five, and each is answered as a wrong code and not as
  // an ended challenge.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(confirm(first, wrong()).body["message"], "Неверный код");
  // The fifth wrong code ends the challenge: the right one no longer signs in.
  const Json third = login();
  // Kept now, so that after the wrong attempts the code tried last is known to be the right one.
  const QString right = server.area<Accounts>().lastCode;
  EXPECT_EQ(confirm(third, wrong()).status, 403);
  // Four more after the one above make five, which ends the challenge; the right code then gets
  // the same answer as one that is too old.
  for (int n = 0; n < 4; ++n) confirm(third, wrong());
  EXPECT_EQ(confirm(third, right).body["message"], "Запрос устарел");

  const Json late = login();
  const QString lateCode = server.area<Accounts>().lastCode;
  // Just past the ten minutes. The code is right and no wrong one was tried, so age alone ends
  // this challenge.
  clock.advance(10 * Limits::kMinute + 1);
  EXPECT_EQ(confirm(late, lateCode).body["message"], "Запрос устарел");
  const Json timely = login();
  const QString timelyCode = server.area<Accounts>().lastCode;
  // Nine minutes from this challenge's own login, within its ten, though the clock has moved about
  // nineteen in all since the test began.
  clock.advance(9 * Limits::kMinute);
  const Answer signedIn = confirm(timely, timelyCode);
  EXPECT_EQ(signedIn.status, 200) << signedIn.raw.toStdString();
  EXPECT_TRUE(signedIn.body.contains("token"));
}

// Uploads stop at the account's storage limit.
TEST(ServerLimits, UploadsStopAtTheUsageLimit) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bobby"));
  // Room for 10 bytes per account. Alice's 6 fit, and 5 more would make 11, so that upload is
  // refused whole; Bob's 5 count against his own room and pass.
  media(server).usageLimit = 10;
  EXPECT_EQ(call(server, "POST", QStringLiteral("/api/media"), alice.token, std::nullopt, "123456").status, 200);
  const Answer over = call(server, "POST", QStringLiteral("/api/media"), alice.token, std::nullopt, "12345");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body["code"], "usage_limit");
  EXPECT_EQ(call(server, "POST", QStringLiteral("/api/media"), bob.token, std::nullopt, "12345").status, 200);
}


// Requests and frames beyond their caps are refused as they come; the server goes on.
TEST(ServerLimits, OversizedBodiesAndFramesAreRefused) {
  TestServer server;
  // Caps small enough for short test data, set before the server starts: 100,000 bytes for a body,
  // 300,000 for an upload and 50,000 for a frame.
  server.area<Limits>().bodyBytes = 100000;
  server.area<Limits>().uploadBytes = 300000;
  server.area<Limits>().frameBytes = 50000;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  // Chosen to lie between the two caps: 250,000 is too much for an ordinary body and fits an
  // upload, while twice that, 500,000, is too much for an upload as well.
  const QByteArray big(250000, 'x');
  EXPECT_EQ(call(server, "PUT", QStringLiteral("/api/vault"), alice.token, std::nullopt, big).status, 413);
  EXPECT_EQ(call(server, "POST", QStringLiteral("/api/media"), alice.token, std::nullopt, big).status, 200)
      << "an upload may be larger";
  EXPECT_EQ(call(server, "POST", QStringLiteral("/api/media"), alice.token, std::nullopt, big + big).status, 413);
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/me"), alice.token).status, 200);

  Channel bigFrames(server, alice.token);
  // The text in "kind" alone is 60,000 bytes, over the frame cap of 50,000, in a frame that is
  // otherwise short.
  bigFrames.send(Json{{"t", "typing"}, {"chatId", 1}, {"kind", std::string(60000, 'x')}});
  EXPECT_TRUE(waitUntil([&] { return !bigFrames.open(); }));
  Channel next(server, alice.token);
  EXPECT_TRUE(next.open());
}

// The data folder is its user's alone whatever the umask, and holds the secret that the
// server proves it has.
TEST(ServerData, TheFolderIsPrivateAndTheServerProvesItIsItsOwn) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString data = dir.filePath(QStringLiteral("data"));
  // A umask of 022 would leave a new folder readable by others, typically 0755, so the 0700
  // expected below has to come from the server itself.
  const mode_t before = ::umask(022);
  TestServer server;
  QString error;
  // The result is kept and checked after the umask is put back. The umask belongs to the whole
  // process, and an ASSERT failing here would return from the test with it still changed.
  const bool opened = server.openData(data, error);
  ::umask(before);
  ASSERT_TRUE(opened) << error.toStdString();
  ASSERT_TRUE(server.start());
  signUp(server, QStringLiteral("alice"));  // something written

  // The mask 0777 keeps the permission bits and drops the file type that st_mode also holds.
  const auto mode = [](const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  const QStringList files = QDir(data).entryList(QDir::Files | QDir::Hidden);
  EXPECT_TRUE(files.contains(QStringLiteral("server.db")));
  EXPECT_TRUE(files.contains(QStringLiteral("server.secret")));
  // Goes over whatever lies in the folder, hidden files too, so a file that the database puts
  // beside server.db must be private as well.
  for (const QString& f : files) EXPECT_EQ(mode(QDir(data).filePath(f)), 0600u) << f.toStdString();

  QFile secretFile(QDir(data).filePath(QStringLiteral("server.secret")));
  ASSERT_TRUE(secretFile.open(QIODevice::ReadOnly));
  const QByteArray secret = secretFile.readAll();
  EXPECT_GE(secret.size(), 64);
  const Answer proof = call(server, "GET", QStringLiteral("/api/server-proof?nonce=abc123"));
  // The proof is the hex SHA-256 of the secret, a colon and the caller's nonce, here secret +
  // ":abc123". The file's bytes go in as they are, so trimming or re-encoding them on either side
  // would break the match.
  EXPECT_EQ(proof.body["proof"], QCryptographicHash::hash(secret + ":abc123", QCryptographicHash::Sha256).toHex().toStdString());
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/server-proof")).status, 400);
}

// scripts/run takes no other listener on its port for its server, whatever it answers, and
// tells the same program's server of another data folder from a foreign program.
TEST(RunScript, RefusesAnotherListenerOnItsPortAndSaysWhich) {
  // A foreign program that answers like the old echo, and with any proof it likes.
  QTcpServer foreign;
  // No port is given, so the system picks a free one, read back below with serverPort().
  ASSERT_TRUE(foreign.listen(QHostAddress::LocalHost));
  QObject::connect(&foreign, &QTcpServer::newConnection, [&] {
    QTcpSocket* socket = foreign.nextPendingConnection();
    // The socket is also the context of the connection, so the handler goes when the socket does.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      const QByteArray body = R"({"path":"/api/echo","proof":"0000"})";
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
  });
  // This program's server with its data in another home.
  QTemporaryDir otherHome;
  ASSERT_TRUE(otherHome.isValid());
  TestServer other;
  QString error;
  ASSERT_TRUE(other.openData(otherHome.filePath(QStringLiteral("data")), error)) << error.toStdString();
  ASSERT_TRUE(other.start());

  struct Case {
    const char* name;
    quint16 port;
    // The message expected on standard error, with %1 standing for the port.
    QString says;
  };
  const Case cases[] = {
      {"a foreign program", foreign.serverPort(), QStringLiteral("Порт %1 занят другой программой")},
      {"the server of another home", other.port(),
       QStringLiteral("Порт %1 занят сервером Pelk с данными в другой папке (другой HOME или PELK_SERVER_HOME)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new, empty home for each case, so a folder or pid file found in it afterwards comes from
    // this run.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess run;
    // Starts from the test's own environment, which bash and the programs the script calls need to
    // be found, and overrides just the script's settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELK_RUN_NO_BUILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("PELK_BUILD_DIR"), home.filePath(QStringLiteral("no-build")));
    env.insert(QStringLiteral("PELK_SERVER_HOME"), home.filePath(QStringLiteral("server")));
    env.insert(QStringLiteral("PELK_RUN_PORT"), QString::number(c.port));
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("bash"), {QStringLiteral(PELK_SOURCE_DIR "/scripts/run")});
    // Both listeners live in this process and answer from its event loop. A blocking wait such as
    // QProcess::waitForFinished() would keep them from answering the script.
    ASSERT_TRUE(waitUntil([&] { return run.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(run.exitCode(), 1);
    const QString said = QString::fromUtf8(run.readAllStandardError());
    EXPECT_TRUE(said.contains(c.says.arg(c.port))) << said.toStdString();
    EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("server/server.pid")))) << "no server was started";
    struct stat st {};
    // The script makes its server folder before it gives up on the port, and even then the folder
    // is closed to other users.
    ASSERT_EQ(::stat(home.filePath(QStringLiteral("server")).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

}  // namespace
}  // namespace pelk::testserver
