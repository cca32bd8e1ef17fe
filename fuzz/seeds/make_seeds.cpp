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

void write(const QString& root, const QString& target, const Seeds& seeds) {
  QDir dir(root + "/" + target);
  dir.mkpath(".");
  for (size_t i = 0; i < seeds.size(); ++i) {
    QFile f(dir.filePath(QString("seed-%1").arg(i, 3, 10, QChar('0'))));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(seeds[i]);
  }
}

QByteArray dump(const Json& j) { return QByteArray::fromStdString(j.dump()); }
QByteArray picked(int pick, const QByteArray& body) { return QByteArray(1, char(pick)) + body; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);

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
  session->pending.reset();
  const QByteArray second = SessionCipher::encrypt(*session, alice.publicIdentity(), "ещё");
  write(root, "fuzz_session", {fuzz::frame({first}), fuzz::frame({first, second}), fuzz::frame({second})});

  const MessageContext context{5, 7, QStringLiteral("c1")};
  const QByteArray body = MessageCrypto::seal(fuzz::messageKey(), "текст", context);
  const QByteArray media = MediaCrypto::encrypt(QByteArray(70000, 'm'), fuzz::messageKey());
  write(root, "fuzz_formats",
        {picked(0, body), picked(1, HistoryCrypto::seal(fuzz::historyKey(), fuzz::messageKey(), context)),
         picked(2, MessageKeyPayload{fuzz::messageKey(), QByteArray(32, 'd')}.bytes()), picked(3, media),
         picked(4, second.mid(2, 40)), picked(5, bob.publicIdentity().bytes()),
         picked(6, AccountVault(alice, fuzz::historyKey()).seal(fuzz::vaultKey())),
         picked(7, E2eEngine::sealReaction(fuzz::messageKey(), 7, "👍"))});

  write(root, "fuzz_media_stream",
        {picked(15, MediaCrypto::encrypt("", fuzz::messageKey())), picked(200, media),
         picked(0, MediaCrypto::encrypt(QByteArray(65536, 'x'), fuzz::messageKey()))});

  const auto state = DeviceState::create(3, bob, 7);
  write(root, "fuzz_state_json",
        {picked(0, dump(state.toJson())), picked(1, dump(SessionRecord(session).toJson())),
         picked(2, dump(session->ratchet.toJson())), picked(3, dump(alice.toJson())),
         picked(4, dump(AccountVault(alice, fuzz::historyKey()).toJson()))});
  return 0;
}
