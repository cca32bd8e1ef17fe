// Writes the seed corpus of every fuzz target with the program's own writers:
//   fuzz_seeds <corpus folder>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <vector>

#include "account_models.h"
#include "chat_models.h"
#include "device_models.h"
#include "e2e_engine.h"
#include "fuzz_keys.h"
#include "group_models.h"
#include "json.h"
#include "json_text.h"
#include "media_crypto.h"
#include "message_crypto.h"
#include "signal/device_state.h"
#include "vault.h"

using namespace pelk;

namespace {

using Seeds = std::vector<QByteArray>;

// Files are numbered by position, so the eighth seed is seed-007 and a new run overwrites it.
// Seeds dropped from a list leave their old files behind.
void write(const QString& root, const QString& target, const Seeds& seeds) {
  QDir dir(root + "/" + target);
  dir.mkpath(".");
  for (size_t i = 0; i < seeds.size(); ++i) {
    QFile f(dir.filePath(QString("seed-%1").arg(i, 3, 10, QChar('0'))));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(seeds[i]);
  }
}

QByteArray dump(const Json& j) { return QByteArray::fromStdString(j.dump()); }
// A target with a switch takes this first byte modulo its number of cases, so the pick must be the
// case number there; renumbering a switch sends the seeds to other readers.
QByteArray picked(int pick, const QByteArray& body) { return QByteArray(1, char(pick)) + body; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);

  // The last two seeds probe nesting: kMaxJsonDepth arrays inside an object make one level more
  // than the constant, and the other has 1000 arrays whatever the constant is.
  write(root, "fuzz_json",
        {dump(ApiError(409, "devices", "Ошибка", Json{{"extra", {1, 2}}}).toJson()),
         R"({"a":[{"b":1}],"c":"QUJD","d":7.0,"e":null,"f":[1,2]})",
         "{\"a\":" + QByteArray(kMaxJsonDepth, '[') + QByteArray(kMaxJsonDepth, ']') + "}",
         "{\"a\":" + QByteArray(1000, '[') + QByteArray(1000, ']') + "}"});
  write(root, "fuzz_b64", {b64e("hello").toLatin1(), "-_8=", ""});

  const auto alice = fuzz::alice();
  const auto bob = fuzz::bob();
  UserPublic user;
  user.id = 7;
  user.username = "alice";
  user.displayName = "Алиса";
  write(root, "fuzz_wire",
        {picked(1, dump(user.toJson())), picked(6, dump(MessageDto{}.toJson())),
         picked(7, dump(ChatDto{}.toJson())), picked(11, dump(GroupDto{}.toJson())),
         picked(13, R"({"writers":"admins","color":123})"), picked(15, R"({"devices":{"7":[1,2]}})")});

  // A handshake from Alice to Bob, then two ratchet messages on the same session.
  auto session = SessionCipher::start(fuzz::bobBundle(), alice);
  const QByteArray first = SessionCipher::encrypt(*session, alice.publicIdentity(), "привет");
  // While pending is set, a message carries the handshake; clearing it makes second a plain
  // ratchet message.
  session->pending.reset();
  const QByteArray second = SessionCipher::encrypt(*session, alice.publicIdentity(), "ещё");
  // The target starts each input with an empty record, so the pair gives both types in order,
  // while second alone arrives with no session to open it.
  write(root, "fuzz_session", {fuzz::frame({first}), fuzz::frame({first, second}), fuzz::frame({second})});

  // fuzz_formats.cpp opens its input with this same context and the same fixed keys, so a change
  // here must be made there too.
  const MessageContext context{5, 7, QStringLiteral("c1")};
  const QByteArray body = MessageCrypto::seal(fuzz::messageKey(), "текст", context);
  const QByteArray media = MediaCrypto::encrypt(QByteArray(70000, 'm'), fuzz::messageKey());
  // Pick 4 cuts the ratchet header out of second, as the 40 bytes after its first two, which
  // relies on second being the plain type. Pick 1 has the message key itself as the sealed
  // content.
  write(root, "fuzz_formats",
        {picked(0, body), picked(1, HistoryCrypto::seal(fuzz::historyKey(), fuzz::messageKey(), context)),
         picked(2, MessageKeyPayload{fuzz::messageKey(), QByteArray(32, 'd')}.bytes()), picked(3, media),
         picked(4, second.mid(2, 40)), picked(5, bob.publicIdentity().bytes()),
         picked(6, AccountVault(alice, fuzz::historyKey()).seal(fuzz::vaultKey())),
         picked(7, E2eEngine::sealReaction(fuzz::messageKey(), 7, "👍"))});

  // Here the first byte is no case number but sets the piece length as (byte + 1) * 16: 15 cuts
  // the container into 256-byte pieces, 200 into 3216 and 0 into 16.
  write(root, "fuzz_media_stream",
        {picked(15, MediaCrypto::encrypt("", fuzz::messageKey())), picked(200, media),
         picked(0, MediaCrypto::encrypt(QByteArray(65536, 'x'), fuzz::messageKey()))});

  const auto state = DeviceState::create(3, bob, 7);
  // session has encrypted two messages by now, so picks 1 and 2 hold a ratchet already in use
  // rather than a fresh one.
  write(root, "fuzz_state_json",
        {picked(0, dump(state.toJson())), picked(1, dump(SessionRecord(session).toJson())),
         picked(2, dump(session->ratchet.toJson())), picked(3, dump(alice.toJson())),
         picked(4, dump(AccountVault(alice, fuzz::historyKey()).toJson()))});

  // The server: requests as Alice (0, 0), Bob (0, 1) or nobody (0, 2), raw bytes (1), frames
  // signed in (2) and not (3). Alice is user 1, Bob user 2; chat 1 is theirs, chat 2 a group.
  const auto request = [](int who, const QByteArray& line, const Json& body) {
    return QByteArray(1, char(0)) + char(who) + line + '\n' + dump(body);
  };
  // The ids in the paths hold because the target's World registers alice before bobby and creates
  // the direct chat before the group; reordering that set-up would point these seeds at other
  // objects.
  write(root, "fuzz_server",
        {request(0, "POST /api/chats/1/messages", Json{{"clientId", "c"}, {"body", "eA=="}, {"keys", Json::object()}}),
         request(1, "GET /api/chats", Json::object()), request(0, "PATCH /api/me", Json{{"style", {{"a", 1}}}}),
         request(0, "PATCH /api/groups/2", Json{{"title", "T"}, {"invite", "rotate"}}),
         request(1, "DELETE /api/chats/2", Json::object()), request(2, "POST /api/auth/login", Json{{"username", "alice"}}),
         request(0, "GET /api/users/2/bundles?devices=1,2", Json::object()),
         request(0, "PUT /api/devices/keys", Json{{"signedPreKey", {{"id", 1}}}, {"oneTimePreKeys", {{{"id", 2}}}}}),
         QByteArray(1, char(1)) + "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n",
         QByteArray(1, char(2)) + dump(Json{{"t", "signal"}, {"chatId", 1}, {"to", 2}, {"payloads", {{"2", "eA=="}}}}),
         QByteArray(1, char(2)) + dump(Json{{"t", "typing"}, {"chatId", 2}}),
         QByteArray(1, char(3)) + dump(Json{{"t", "auth"}, {"token", "t1"}})});
  return 0;
}
