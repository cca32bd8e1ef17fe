// The messaging server over real HTTP on loopback: the areas it serves, what registration
// accepts, whose slot a history record goes to, and what a data folder keeps across a
// restart.
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "server_accounts.h"
#include "server_chats.h"
#include "server_media.h"
#include "server_client.h"
#include "test_server.h"

namespace pelk::testserver {
namespace {

using namespace client;

// The history record a message is served with to this account, or "" without one.
std::string historyFor(const TestServer& server, const Account& as, qint64 chat, qint64 message) {
  // The list is the one served to this account, so the same message id can give a different record
  // for each reader. A message served without a history key yields "" and is no failure.
  for (const Json& m : messages(server, as, chat)) {
    if (m["id"] == message) return m.contains("history") ? m["history"].get<std::string>() : std::string();
  }
  // The id was not in the account's list at all. The failure is recorded here, so a caller that
  // expects "" cannot pass by mistake when the message itself is missing.
  ADD_FAILURE() << "message " << message << " not served";
  return {};
}

// One server is built with the default areas and one with accounts alone. The first must answer
// 200 on a route of each kind in the table; the second must lack the chats route while it still
// registers people.
TEST(ServerAreas, TheWholeServerByDefaultAndLessOnlyWhenAsked) {
  TestServer whole;
  TestServer accountsOnly(Areas::accounts);
  ASSERT_TRUE(whole.start());
  ASSERT_TRUE(accountsOnly.start());
  const Account a = signUp(whole, QStringLiteral("anna"));
  const Account b = signUp(whole, QStringLiteral("boris"));
  // A route is called either with a JSON body or with raw bytes; a GET leaves both unset.
  struct Case {
    QByteArray method;
    QString path;
    std::optional<Json> body;
    QByteArray raw;
  };
  // The media row sends plain bytes, the others JSON or nothing. The inner braces around b.id make
  // memberIds an array of one id. Both chat rows need boris to exist, which is why he is signed up
  // first.
  const std::vector<Case> routes{
      {"GET", QStringLiteral("/api/me"), std::nullopt, {}},
      {"POST", QStringLiteral("/api/media"), std::nullopt, "file"},
      {"POST", QStringLiteral("/api/chats/direct"), Json{{"peerId", b.id}}, {}},
      {"GET", QStringLiteral("/api/chats"), std::nullopt, {}},
      {"POST", QStringLiteral("/api/groups"), Json{{"title", "Друзья"}, {"memberIds", {b.id}}}, {}},
  };
  for (const Case& c : routes) {
    SCOPED_TRACE(c.path.toStdString());
    const Answer answer = call(whole, c.method, c.path, a.token, c.body, c.raw);
    EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
  }
  // No token goes with this request, yet 404 is expected and not a refusal for lack of a sign-in:
  // the route is absent, not guarded.
  EXPECT_EQ(call(accountsOnly, "POST", QStringLiteral("/api/chats/direct"), {}, Json::object()).status, 404);
  // The accounts area does answer on the same server, so the 404 above cannot come from a server
  // that serves nothing.
  EXPECT_EQ(call(accountsOnly, "POST", QStringLiteral("/api/auth/register"), {}, registration(QStringLiteral("x"))).status,
            200);
}

// Each row changes the iteration count or the salt of an otherwise good registration, then looks
// at both the answer and what prelogin says of the name, so a refusal that still stored the
// account would show.
TEST(ServerRegistration, RefusesDerivationParametersNoClientSignsInWith) {
  TestServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* what;
    Json iterations;  // null: left out
    int saltBytes;
    int status;
  };
  // Both ends of the count are inclusive: 100000 and 10000000 pass, 99999 and 10000001 do not.
  // Each refused row breaks just one of the two parameters, so its 400 can be put down to that
  // one.
  const std::vector<Case> cases{
      {"missing count", Json(), 16, 400},
      {"zero", 0, 16, 400},
      {"one below the least", 99999, 16, 400},
      {"the least", 100000, 16, 200},
      {"the most", 10000000, 16, 200},
      {"one above the most", 10000001, 16, 400},
      {"count as text", "600000", 16, 400},
      {"count as a fraction", 600000.5, 16, 400},
      {"short salt", 600000, 15, 400},
      {"no salt", 600000, 0, 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each row: an account accepted earlier cannot make a later row fail as a taken
    // name, and prelogin speaks of this row alone.
    const QString name = QStringLiteral("user%1").arg(n++);
    Json body = registration(name);
    // A null count removes the key from the body, so the server sees no field at all and not a
    // JSON null.
    if (c.iterations.is_null()) body.erase("kdfIterations");
    else body["kdfIterations"] = c.iterations;
    // The bound is on the decoded bytes. 15 bytes become 20 characters of base64, so a check on
    // the length of the text would let the short salt through.
    body["kdfSalt"] = b64(QByteArray(c.saltBytes, 's'));
    const Answer answer = call(server, "POST", QStringLiteral("/api/auth/register"), {}, body);
    EXPECT_EQ(answer.status, c.status) << answer.raw.toStdString();
    const Answer prelogin = call(server, "GET", QStringLiteral("/api/auth/prelogin?username=") + name);
    if (c.status == 200) {
      // Prelogin has to give back the very count that was registered, since a client derives its
      // key with it and any other count gives another key.
      EXPECT_EQ(prelogin.body["kdf"], "pbkdf2-sha256");
      EXPECT_EQ(prelogin.body["iterations"], c.iterations);
    } else {
      // The code is checked along with the status, so a 400 given for some other reason does not
      // pass for a refusal of these parameters.
      EXPECT_EQ(answer.body["code"], "bad_kdf");
      EXPECT_EQ(prelogin.status, 404) << "a refused registration stores nothing";
    }
  }
  // The wording shown to people is checked once for each parameter. A count of 1000 is under the
  // least of 100000, and the lambda changes that one field of a good registration.
  const Answer fewer = call(server, "POST", QStringLiteral("/api/auth/register"), {},
                            [] { Json b = registration(QStringLiteral("few")); b["kdfIterations"] = 1000; return b; }());
  EXPECT_EQ(qs(fewer.body["message"].get<std::string>()), QStringLiteral("Число повторов kdfIterations должно быть от 100000 до 10000000"));
  // "short" decodes to 5 bytes, under the 16 the message names.
  const Answer salty = call(server, "POST", QStringLiteral("/api/auth/register"), {},
                            [] { Json b = registration(QStringLiteral("salt")); b["kdfSalt"] = b64("short"); return b; }());
  EXPECT_EQ(qs(salty.body["message"].get<std::string>()), QStringLiteral("Соль kdfSalt должна быть не короче 16 байт"));
}

// A record goes to the slot of the account that uploaded it, whoever sent the message:
// the sender's second device, the peer, a third member of a group.
TEST(ServerHistory, ARecordGoesToTheUploadingAccountsSlot) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bob"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  // Another token but the same account id, so in the checks below her second device and her first
  // count as one reader.
  const Account alice2 = signIn(server, QStringLiteral("alice"));  // her second device
  const qint64 direct = directChat(server, alice, bob);
  const Answer made = call(server, "POST", QStringLiteral("/api/groups"), alice.token,
                           Json{{"title", "Трое"}, {"memberIds", {bob.id, carol.id}}});
  ASSERT_EQ(made.status, 200);
  const qint64 group = made.body["id"].get<qint64>();

  struct Case {
    const char* what;
    qint64 chat;
    Account uploader;
  };
  const std::vector<Case> cases{
      {"the sender's second device", direct, alice2},
      {"the peer", direct, bob},
      {"a member of a group", group, carol},
      {"the sender's second device in a group", group, alice2},
  };
  // alice2 is left out because she has alice's id: what is read as alice is what the account's
  // slot holds.
  const std::vector<Account> everyone{alice, bob, carol};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Alice's first device sends each message, whoever uploads the record afterwards. The text
    // differs from row to row, because the same text posted again in one chat can come back as the
    // message already stored.
    const qint64 id = post(server, alice, c.chat, QByteArray(c.what));
    // Read before the upload, as the value alice's slot must still have when somebody else
    // uploads.
    const std::string before = historyFor(server, alice, c.chat, id);
    const std::string record = b64(QByteArray("record by ") + c.what);
    // The extra pair of braces makes items an array of one object; with one pair fewer it would be
    // a plain object.
    const Answer put = call(server, "PUT", QStringLiteral("/api/chats/%1/history").arg(c.chat), c.uploader.token,
                            Json{{"items", {{{"messageId", id}, {"record", record}}}}});
    ASSERT_EQ(put.status, 200) << put.raw.toStdString();
    // Accounts are compared by id, not by token. In the rows uploaded by alice2 the reader alice
    // is the uploader, so she must get the new record and not the one from before. Carol is not in
    // the direct chat and is not asked about it.
    for (const Account& reader : everyone) {
      if (reader.id == bob.id && c.chat == direct && c.uploader.id != bob.id) {
        EXPECT_EQ(historyFor(server, reader, c.chat, id), "") << "the peer never gets another account's record";
      }
      if (reader.id == c.uploader.id) EXPECT_EQ(historyFor(server, reader, c.chat, id), record);
      if (reader.id == alice.id && c.uploader.id != alice.id) {
        EXPECT_EQ(historyFor(server, reader, c.chat, id), before) << "the sender keeps the record it posted";
      }
    }
  }
  // Not a member of the chat: nothing is stored for anyone.
  const qint64 id = post(server, alice, direct, "private");
  // Carol is in the group but not in this chat. The message id is a real one, so the 404 comes
  // from her not being a member.
  EXPECT_EQ(call(server, "PUT", QStringLiteral("/api/chats/%1/history").arg(direct), carol.token,
                 Json{{"items", {{{"messageId", id}, {"record", b64("x")}}}}})
                .status,
            404);
  EXPECT_EQ(historyFor(server, bob, direct, id), "");
}

// Everything a user made is back after a restart on the same folder: the same tokens
// work, messages keep their keys and records, files their bytes, and new ids go on from
// where they stood.
TEST(ServerData, ARestartOnTheSameFolderKeepsEverything) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Declared outside the block because the second server is checked against them. The block's end
  // destroys the first server, so the folder is loaded by a new one with nothing left in memory.
  Account alice, bob;
  qint64 direct = 0, group = 0, first = 0;
  QString mediaId;
  const QByteArray file(70000, 'f');
  {
    TestServer server;
    QString error;
    ASSERT_TRUE(server.openData(dir.path(), error)) << error.toStdString();
    ASSERT_TRUE(server.start());
    alice = signUp(server, QStringLiteral("alice"));
    bob = signUp(server, QStringLiteral("bob"));
    // Two one-time keys are published, ids 1 and 2. After the restart the first one handed out
    // must be id 1.
    ASSERT_EQ(call(server, "PUT", QStringLiteral("/api/devices/keys"), bob.token,
                   Json{{"signedPreKey", {{"id", 1}, {"key", "spk"}}}, {"oneTimePreKeys", {{{"id", 1}}, {{"id", 2}}}}})
                  .status,
              200);
    direct = directChat(server, alice, bob);
    // Keys are addressed by device id. Alice signed up first and bob second, so his device is 2;
    // another order of sign-ups would break this key and the device checks after the restart. The
    // history field is alice's own record, and bob uploads his separately.
    const Json withKey{{"clientId", "c1"}, {"body", b64("hello")}, {"keys", {{"2", b64("key for bob")}}},
                       {"history", b64("alice's record")}};
    const Answer sent = call(server, "POST", QStringLiteral("/api/chats/%1/messages").arg(direct), alice.token, withKey);
    ASSERT_EQ(sent.status, 200) << sent.raw.toStdString();
    first = sent.body["id"].get<qint64>();
    ASSERT_EQ(call(server, "PUT", QStringLiteral("/api/chats/%1/history").arg(direct), bob.token,
                   Json{{"items", {{{"messageId", first}, {"record", b64("bob's record")}}}}})
                  .status,
              200);
    ASSERT_EQ(call(server, "PUT", QStringLiteral("/api/chats/%1/messages/%2/reaction").arg(direct).arg(first), bob.token,
                   Json{{"envelope", b64("like")}})
                  .status,
              200);
    // Bob's read mark is seen later from alice's side, as the peerLastReadId of the direct chat.
    ASSERT_EQ(call(server, "POST", QStringLiteral("/api/chats/%1/read").arg(direct), bob.token, Json{{"upTo", first}}).status, 200);
    const Answer made = call(server, "POST", QStringLiteral("/api/groups"), alice.token,
                             Json{{"title", "Клуб"}, {"memberIds", {bob.id}}});
    group = made.body["id"].get<qint64>();
    post(server, bob, group, "in the group");
    // The first write names version 0, and after the restart the blob must stand at version 1.
    ASSERT_EQ(call(server, "PUT", QStringLiteral("/api/me/blobs/folders"), alice.token, Json{{"version", 0}, {"blob", b64("f")}}).status, 200);
    const Answer uploaded = call(server, "POST", QStringLiteral("/api/media?chatId=%1").arg(direct), alice.token, std::nullopt, file);
    ASSERT_EQ(uploaded.status, 200);
    mediaId = qs(uploaded.body["id"].get<std::string>());
    // One more session of bob's is opened and ended before the shutdown, so the folder is loaded
    // after a logout too.
    const Account gone = signIn(server, QStringLiteral("bob"));
    ASSERT_EQ(call(server, "POST", QStringLiteral("/api/auth/logout"), gone.token).status, 200);
  }

  // Only digests of tokens and authentication keys are on disk.
  QByteArray disk;
  // The iterator is not told to enter subfolders, so this joins the files that lie directly in the
  // folder.
  for (QDirIterator it(dir.path(), QDir::Files); it.hasNext();) {
    QFile f(it.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    disk += f.readAll();
  }
  EXPECT_FALSE(disk.contains(alice.token.toUtf8()));
  // The key is looked for in its base64 form, the form in which a sign-in sends it.
  EXPECT_FALSE(disk.contains(b64("auth-alice").c_str()));

  TestServer server;
  QString error;
  ASSERT_TRUE(server.openData(dir.path(), error)) << error.toStdString();
  ASSERT_TRUE(server.start());
  // The token was given by the first server, so its digest must have been loaded for this to work.
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/me"), alice.token).body["user"]["username"], "alice");
  EXPECT_EQ(signIn(server, QStringLiteral("bob")).id, bob.id);

  const Json asBob = messages(server, bob, direct);
  ASSERT_EQ(asBob.size(), 1u);
  EXPECT_EQ(asBob[0]["body"], b64("hello"));
  // The one key served is the one addressed to the device that asks: bob's old token belongs to
  // device 2.
  EXPECT_EQ(asBob[0]["key"], b64("key for bob"));
  EXPECT_EQ(asBob[0]["history"], b64("bob's record"));
  EXPECT_EQ(asBob[0]["reactions"][0]["envelope"], b64("like"));
  EXPECT_EQ(messages(server, alice, direct)[0]["history"], b64("alice's record"));

  const Answer chats = call(server, "GET", QStringLiteral("/api/chats"), alice.token);
  ASSERT_EQ(chats.body["chats"].size(), 2u);
  // The direct chat is expected first and the group second, the order in which they were made. The
  // mark is the one bob set before the restart.
  EXPECT_EQ(chats.body["chats"][0]["peerLastReadId"], first);
  EXPECT_EQ(chats.body["chats"][1]["kind"], "group");
  EXPECT_EQ(chats.body["chats"][1]["title"], "Клуб");
  EXPECT_EQ(messages(server, alice, group).size(), 1u);

  const Answer devices = call(server, "GET", QStringLiteral("/api/chats/%1/devices").arg(direct), alice.token);
  // Bob has signed in again on this server, yet the list is still device 2 alone, the one that
  // published keys.
  EXPECT_EQ(devices.body["devices"][std::to_string(bob.id)], Json::array({2}));
  const Answer bundles = call(server, "GET", QStringLiteral("/api/users/%1/bundles?devices=2").arg(bob.id), alice.token);
  EXPECT_EQ(bundles.body["bundles"][0]["oneTimePreKey"]["id"], 1);
  EXPECT_EQ(call(server, "GET", QStringLiteral("/api/me/blobs/folders"), alice.token).body["version"], 1);
  const Answer download = call(server, "GET", QStringLiteral("/api/media/") + mediaId, alice.token);
  EXPECT_EQ(download.status, 200);
  // Compared inside EXPECT_TRUE, so a mismatch reports false and does not print 70000 bytes.
  EXPECT_TRUE(download.raw == file);

  // Ids go on: no new account, chat or message takes an old one's.
  const Account carol = signUp(server, QStringLiteral("carol"));
  EXPECT_GT(carol.id, bob.id);
  const qint64 next = directChat(server, alice, carol);
  // Direct chats and groups draw on one row of ids: the new direct chat must come after the group,
  // which was the last chat made.
  EXPECT_GT(next, group);
  // Two messages were stored before the restart, first and then the one in the group, whose id is
  // at least first + 1. The new id must lie past both.
  EXPECT_GT(post(server, alice, next, "new"), first + 1);
}


// Each chat sees only its own messages, whatever else was posted between: pages, a repeated
// post, the summary's unread count and last message, and the deletion of one chat.
TEST(ServerIndex, ChatsAnswerFromTheirOwnMessages) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bob"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  const qint64 withBob = directChat(server, alice, bob);
  const qint64 withCarol = directChat(server, alice, carol);
  std::vector<qint64> bobs, carols;
  // The two chats are posted to in turn, so neighbours in one chat are not neighbours in the
  // server's ids. If ids ran from 1, bob's would be 1, 3, 5, 7, 9, 11 and carol's 2, 4, 6, 8, 10,
  // 12, and a page cut by id distance would come out short.
  for (int i = 0; i < 6; ++i) {
    bobs.push_back(post(server, bob, withBob, "b" + QByteArray::number(i)));
    carols.push_back(post(server, carol, withCarol, "c" + QByteArray::number(i)));
  }
  // Alice's own message is the seventh, bobs[6]; it is in the pages but not in her unread count.
  bobs.push_back(post(server, alice, withBob, "mine"));

  auto ids = [&](const QString& query) {
    const Answer a = call(server, "GET", QStringLiteral("/api/chats/%1/messages?").arg(withBob) + query, alice.token);
    std::vector<qint64> out;
    for (const Json& m : a.body["messages"]) out.push_back(m["id"].get<qint64>());
    return std::pair{out, a.body["hasMore"].get<bool>()};
  };
  const std::vector<qint64> all(bobs.begin(), bobs.end());
  struct Page {
    const char* what;
    QString query;
    std::vector<qint64> ids;
    bool more;
  };
  // Both marks are exclusive, and a page lists its ids upwards. With before, or with no mark, the
  // limit takes the newest that fit: below bobs[4] with limit 3 that is 1, 2, 3, and bobs[0]
  // remains, so there is more. With after, it takes the oldest: past bobs[0] with limit 2 that is
  // 1, 2. Between bobs[1] and bobs[4] there is no more, although the chat has messages outside
  // that range.
  const std::vector<Page> pages{
      {"newest", QStringLiteral("limit=3"), {bobs[4], bobs[5], bobs[6]}, true},
      {"before", QStringLiteral("limit=3&before=%1").arg(bobs[4]), {bobs[1], bobs[2], bobs[3]}, true},
      {"oldest", QStringLiteral("limit=3&before=%1").arg(bobs[1]), {bobs[0]}, false},
      {"after", QStringLiteral("limit=2&after=%1").arg(bobs[0]), {bobs[1], bobs[2]}, true},
      {"after the newest", QStringLiteral("limit=5&after=%1").arg(bobs[6]), {}, false},
      {"between", QStringLiteral("limit=9&after=%1&before=%2").arg(bobs[1]).arg(bobs[4]), {bobs[2], bobs[3]}, false},
      {"everything", QStringLiteral("limit=100"), all, false},
  };
  for (const Page& page : pages) {
    const auto [got, more] = ids(page.query);
    EXPECT_EQ(got, page.ids) << page.what;
    EXPECT_EQ(more, page.more) << page.what;
  }

  // The same client id again in the same chat is the stored message; in another chat it is new.
  EXPECT_EQ(post(server, bob, withBob, "b2"), bobs[2]);
  // This one is really stored, so carol's chat now has seven messages: c0 to c5 and b2. The counts
  // of 7 below rest on it.
  EXPECT_GT(post(server, carol, withCarol, "b2"), bobs.back());

  auto summary = [&](qint64 chat) {
    const Answer a = call(server, "GET", QStringLiteral("/api/chats"), alice.token);
    for (const Json& c : a.body["chats"]) {
      if (c["id"] == chat) return c;
    }
    // A chat that is not listed gives a null value, whose fields match no expected number, so the
    // check on it fails.
    return Json();
  };
  EXPECT_EQ(summary(withBob)["unread"], 6);  // her own message does not count
  EXPECT_EQ(summary(withBob)["lastMessage"]["id"], bobs.back());
  // Read up to bobs[3]: bobs[4] and bobs[5] stay unread, and bobs[6] is her own, which leaves 2.
  // Carol's chat must not be touched by it.
  ASSERT_EQ(call(server, "POST", QStringLiteral("/api/chats/%1/read").arg(withBob), alice.token,
                 Json{{"upTo", bobs[3]}}).status, 200);
  EXPECT_EQ(summary(withBob)["unread"], 2);
  EXPECT_EQ(summary(withCarol)["unread"], 7);

  ASSERT_EQ(call(server, "DELETE", QStringLiteral("/api/chats/%1").arg(withBob), alice.token).status, 200);
  // Asked of the server's own index, not over HTTP, since a chat gone from the list could still
  // have messages kept.
  EXPECT_EQ(server.area<Chats>().count(withBob), 0);
  EXPECT_EQ(server.area<Chats>().count(withCarol), 7);
  // The last of the ids the index holds for the chat must be the message that the summary shows.
  EXPECT_EQ(summary(withCarol)["lastMessage"]["id"], *server.area<Chats>().idsOf(withCarol).rbegin());
  const qint64 again = directChat(server, alice, bob);
  EXPECT_GT(post(server, bob, again, "b2"), bobs.back());  // the deleted chat's client ids are gone
}

// A chat's summary gives the furthest read mark of the others: in a group whichever member
// read furthest, in a direct chat the peer's, in the chat with oneself one's own.
TEST(ServerIndex, ASummaryGivesTheFurthestReadMarkOfTheOthers) {
  TestServer server;
  ASSERT_TRUE(server.start());
  const Account alice = signUp(server, QStringLiteral("alice"));
  const Account bob = signUp(server, QStringLiteral("bob"));
  const Account carol = signUp(server, QStringLiteral("carol"));
  const Answer made = call(server, "POST", QStringLiteral("/api/groups"), alice.token,
                           Json{{"title", "Клуб"}, {"memberIds", {bob.id, carol.id}}});
  ASSERT_EQ(made.status, 200) << made.raw.toStdString();
  const qint64 group = made.body["id"].get<qint64>();
  const qint64 direct = directChat(server, bob, alice);
  // Bob opens a direct chat with himself; he is its only member, so his own mark is the one there
  // is to report.
  const qint64 saved = directChat(server, bob, bob);
  const qint64 first = post(server, bob, group, "first");
  const qint64 second = post(server, bob, group, "second");
  const qint64 inDirect = post(server, bob, direct, "hi");
  const qint64 inSaved = post(server, bob, saved, "note");
  // A failed ASSERT inside this lambda leaves the lambda only; the test records the failure and
  // goes on.
  const auto read = [&](const Account& who, qint64 chat, qint64 upTo) {
    ASSERT_EQ(call(server, "POST", QStringLiteral("/api/chats/%1/read").arg(chat), who.token, Json{{"upTo", upTo}}).status, 200);
  };
  const auto peerRead = [&](const Account& who, qint64 chat) {
    const Answer list = call(server, "GET", QStringLiteral("/api/chats"), who.token);
    for (const Json& c : list.body["chats"]) {
      if (c["id"] == chat) return c["peerLastReadId"].get<qint64>();
    }
    // -1 means the chat was not listed, which keeps it apart from 0, the mark when none of the
    // others has read anything.
    return qint64(-1);
  };
  EXPECT_EQ(peerRead(bob, group), 0);
  // The higher mark is set first and the lower one after it, so a summary that gave the latest
  // mark, or the last member's, would answer first where second is right.
  read(alice, group, second);  // the first member read everything, the last one less
  read(carol, group, first);
  read(alice, direct, inDirect);
  read(bob, saved, inSaved);
  // The reader's own mark is left out. For alice the others are bob and carol: carol read up to
  // first, and bob, though he posted second, has no higher mark, so she gets first. For carol
  // alice counts, who read up to second.
  const struct {
    const char* what;
    const Account& who;
    qint64 chat;
    qint64 expected;
  } rows[] = {{"the sender of a group", bob, group, second},
              {"a member who read less", carol, group, second},
              {"the member who read furthest", alice, group, first},
              {"a direct chat", bob, direct, inDirect},
              {"the chat with oneself", bob, saved, inSaved}};
  for (const auto& row : rows) EXPECT_EQ(peerRead(row.who, row.chat), row.expected) << row.what;
}

// A user is online while any channel of theirs is open, and last seen when the last one
// closed; every listing of the user says so, also after a restart on the same folder.
TEST(ServerPresence, OnlineWhileAChannelIsOpenAndLastSeenAtTheLastClose) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Account alice, bob, carol;
  qint64 group = 0;
  qint64 closedAt = 0;
  // Bob as each listing shows him to Alice.
  const auto listings = [&](const TestServer& server) {
    std::vector<std::pair<std::string, Json>> out;
    out.emplace_back("user", call(server, "GET", QStringLiteral("/api/users/%1").arg(bob.id), alice.token).body);
    out.emplace_back("search", call(server, "GET", QStringLiteral("/api/users/search?q=bobby"), alice.token).body["users"][0]);
    const Answer chats = call(server, "GET", QStringLiteral("/api/chats"), alice.token);
    for (const Json& chat : chats.body["chats"]) {
      if (chat["kind"] == "direct") out.emplace_back("chat peer", chat["peer"]);
    }
    const Answer members = call(server, "GET", QStringLiteral("/api/groups/%1").arg(group), alice.token);
    for (const Json& m : members.body["members"]) {
      if (m["user"]["id"] == bob.id) out.emplace_back("group member", m["user"]);
    }
    // The callers loop over what is returned, so a listing that left bob out would go unnoticed
    // without this count.
    EXPECT_EQ(out.size(), 4u);
    return out;
  };
  {
    TestServer server;
    QString error;
    ASSERT_TRUE(server.openData(dir.path(), error)) << error.toStdString();
    ASSERT_TRUE(server.start());
    alice = signUp(server, QStringLiteral("alice"));
    bob = signUp(server, QStringLiteral("bobby"));
    carol = signUp(server, QStringLiteral("carol"));
    directChat(server, alice, bob);
    group = call(server, "POST", QStringLiteral("/api/groups"), alice.token,
                 Json{{"title", "Все"}, {"memberIds", {bob.id}}}).body["id"].get<qint64>();
    // Signing up over HTTP does not make him seen: without a channel he is offline and has no time
    // at all.
    for (const auto& [what, user] : listings(server)) {
      EXPECT_EQ(user["online"], false) << what;
      EXPECT_FALSE(user.contains("lastSeenAt")) << what << ": never seen";
    }

    // Opened before bob's channels, so the frame about his arrival has somewhere to go. The first
    // presence frame expected is about bob, so alice must not be told of herself.
    Channel watcher(server, alice.token);
    auto phone = std::make_unique<Channel>(server, bob.token);
    auto laptop = std::make_unique<Channel>(server, bob.token);
    const auto on = watcher.next("presence");
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["userId"], bob.id);
    EXPECT_EQ((*on)["online"], true);
    for (const auto& [what, user] : listings(server)) EXPECT_EQ(user["online"], true) << what;
    const Json stranger = call(server, "GET", QStringLiteral("/api/users/%1").arg(carol.id), alice.token).body;
    EXPECT_EQ(stranger["online"], false);

    phone->close();
    for (const auto& [what, user] : listings(server)) EXPECT_EQ(user["online"], true) << what << ": one channel is still open";
    // Taken just before the last close, as the lower bound for lastSeenAt. Were it taken before
    // the phone closed, the time of that earlier close would pass as well.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    laptop->close();
    std::optional<Json> off;
    // Skips presence frames that do not say offline. It ends on the offline frame or when no frame
    // comes, and the check after it tells the two apart.
    while ((off = watcher.next("presence")) && (*off)["online"] != false) {
    }
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["userId"], bob.id);
    closedAt = (*off)["lastSeenAt"].get<qint64>();
    EXPECT_GE(closedAt, before);
    EXPECT_LE(closedAt, QDateTime::currentMSecsSinceEpoch());
    // Listed after the offline frame has arrived, so the server has already dealt with the close
    // and the listings can be held to the time in that frame.
    for (const auto& [what, user] : listings(server)) {
      EXPECT_EQ(user["online"], false) << what;
      EXPECT_EQ(user["lastSeenAt"], closedAt) << what;
    }
  }

  TestServer server;
  QString error;
  ASSERT_TRUE(server.openData(dir.path(), error)) << error.toStdString();
  ASSERT_TRUE(server.start());
  // No channel is open on this server, so the time can come only from the folder, and it must
  // match the frame to the millisecond.
  for (const auto& [what, user] : listings(server)) {
    EXPECT_EQ(user["online"], false) << what;
    EXPECT_EQ(user["lastSeenAt"], closedAt) << what << " after a restart";
  }
}

// Requests, frames and acks are kept as a bounded ring unless a test asks for all or none.
TEST(ServerRecords, ARingByDefaultAllOrNoneWhenAsked) {
  struct Case {
    const char* what;
    // Without a value setRecords is not called, so that row tests the default itself.
    std::optional<TestServer::Records> records;
    qsizetype kept;
  };
  // Ten more than the ring holds: in the default row the first ten requests must have dropped out,
  // while the row for all keeps them too.
  const qsizetype sent = TestServer::kRecordRing + 10;
  for (const Case& c : std::vector<Case>{{"default", std::nullopt, TestServer::kRecordRing},
                                         {"all", TestServer::Records::all, sent},
                                         {"none", TestServer::Records::none, 0}}) {
    TestServer server;
    if (c.records) server.setRecords(*c.records);
    ASSERT_TRUE(server.start());
    // Many small requests on one connection, each answered before the next.
    static QNetworkAccessManager net;
    // Waiting for each reply before the next request keeps the records in the order of i, so the
    // last one kept must be that of the final i.
    for (qsizetype i = 0; i < sent; ++i) {
      QNetworkReply* reply = net.get(QNetworkRequest(server.baseUrl().resolved(QUrl(QStringLiteral("/api/n%1").arg(i)))));
      ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); })) << c.what;
      reply->deleteLater();
    }
    ASSERT_EQ(server.requests().size(), c.kept) << c.what;
    // Also shows which end is dropped: the newest request is still there. With nothing kept,
    // last() would have no element to give, hence the condition.
    if (c.kept > 0) EXPECT_EQ(server.requests().last().path(), QStringLiteral("/api/n%1").arg(sent - 1)) << c.what;
  }
}

}  // namespace
}  // namespace pelk::testserver
