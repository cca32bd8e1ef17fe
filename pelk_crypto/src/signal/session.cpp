/*
 * Frames ratchet messages between two devices, sets sessions up through X3DH, and keeps them as
 * JSON. start yields a session with a pending handshake, which encrypt repeats in its messages
 * until decrypt opens a ratchet message in that session. On the other side decrypt builds the
 * matching session from the handshake. A message that opens makes its session current through
 * promote. The ratchets advance with use, so JSON written earlier goes stale.
 */
#include "session.h"

#include <algorithm>

#include "bytes.h"
#include "crypto_error.h"
#include "state_json.h"
#include "x3dh.h"

namespace pelk {

namespace {

// The length test comes first because four bytes are read. It also lets callers read the type at
// message[3], which is not judged here.
void checkHead(QByteArrayView m) {
  if (m.size() < 4 || m[0] != 'P' || m[1] != 'S' || quint8(m[2]) != SessionCipher::kVersion) {
    throw PelkCryptoException(CryptoFault::NotSessionMessage);
  }
}

}  // namespace

// --- JSON ---

Json PendingPreKey::toJson() const {
  Json out = Json::object();
  out["eph"] = ss(b64e(ephemeral));
  out["spk"] = signedPreKeyId;
  out["opk"] = oneTimePreKeyId ? Json(*oneTimePreKeyId) : Json(nullptr);
  return out;
}

PendingPreKey PendingPreKey::fromJson(const J& j) {
  PendingPreKey p;
  p.ephemeral = j.bytes("eph");
  p.signedPreKeyId = statejson::truncated(j, "spk");
  if (j.has("opk")) p.oneTimePreKeyId = statejson::truncated(j, "opk");
  return p;
}

Json DeviceSession::toJson() const {
  Json out = Json::object();
  out["r"] = ratchet.toJson();
  out["id"] = ss(peerIdentity.base64String());
  if (pending) out["pend"] = pending->toJson();
  if (initiatorEphemeral) out["eph"] = ss(b64e(*initiatorEphemeral));
  return out;
}

DeviceSession DeviceSession::fromJson(const J& j) {
  DeviceSession s;
  s.ratchet = RatchetSession::fromJson(j.obj("r"));
  s.peerIdentity = IdentityPublic::fromBase64(j.str("id"));
  if (auto p = j.objOrNull("pend")) s.pending = PendingPreKey::fromJson(*p);
  s.initiatorEphemeral = statejson::bytesOrNull(j, "eph");
  return s;
}

Json SessionRecord::toJson() const {
  Json out = Json::object();
  if (current) out["cur"] = current->toJson();
  Json prev = Json::array();
  for (const auto& s : previous) prev.push_back(s->toJson());
  out["prev"] = std::move(prev);
  return out;
}

// Loading makes new pointers, so promote does not recognise a session object held from before the
// load.
SessionRecord SessionRecord::fromJson(const J& j) {
  SessionRecord r;
  if (auto c = j.objOrNull("cur")) r.current = std::make_shared<DeviceSession>(DeviceSession::fromJson(*c));
  if (j.has("prev")) {
    for (const J& e : j.objList("prev")) r.previous.push_back(std::make_shared<DeviceSession>(DeviceSession::fromJson(e)));
  }
  return r;
}

// With current A and previous [B, C, D], promoting C gives C and [A, B, D]; promoting a new E
// instead gives E and [A, B, C], dropping D.
void SessionRecord::promote(const DeviceSessionPtr& session) {
  // Without this return the current session would also enter the previous list.
  if (session == current) return;
  previous.erase(std::remove(previous.begin(), previous.end(), session), previous.end());
  if (current) previous.insert(previous.begin(), current);
  current = session;
  if (qsizetype(previous.size()) > kMaxPrevious) previous.resize(kMaxPrevious);
}

// --- SessionCipher ---

DeviceSessionPtr SessionCipher::start(const PreKeyBundle& bundle, const IdentityKeyPair& own) {
  X3dhResult x = X3dh::initiate(bundle, own);
  auto s = std::make_shared<DeviceSession>();
  // The signed prekey doubles as the responder's first ratchet key; decrypt hands the same pair to
  // initResponder.
  s->ratchet = RatchetSession::initInitiator(x.associatedData, bundle.signedPreKey, x.sharedSecret);
  s->peerIdentity = bundle.identity;
  s->pending = PendingPreKey{x.ephemeral.publicKey(), bundle.signedPreKeyId, bundle.oneTimePreKeyId};
  return s;
}

QByteArray SessionCipher::encrypt(DeviceSession& session, const IdentityPublic& own, QByteArrayView plaintext) {
  const QByteArray ratchet = session.ratchet.encrypt(plaintext);
  if (!session.pending) {
    return concat({"PS", QByteArrayView("\x01\x01", 2), ratchet});
  }
  const PendingPreKey& p = session.pending.value();
  // The header is 4 + 65 + 32 + 4 + 4 = 109 bytes, kPreKeyHeader; decrypt reads the fields at
  // these offsets. The value of kNoOneTime stands for an absent id, so no real id may equal it.
  return concat({"PS", QByteArrayView("\x01\x02", 2), own.bytes(), p.ephemeral, u32be(p.signedPreKeyId),
                 u32be(p.oneTimePreKeyId ? *p.oneTimePreKeyId : qint64(kNoOneTime)), ratchet});
}

SessionDecrypted SessionCipher::decrypt(const IdentityKeyPair& own, SessionRecord& record, const PreKeyStore& store,
                                        QByteArrayView message) {
  checkHead(message);
  const quint8 type = quint8(message[3]);
  if (type == kTypeRatchet) {
    std::vector<DeviceSessionPtr> candidates;
    if (record.current) candidates.push_back(record.current);
    candidates.insert(candidates.end(), record.previous.begin(), record.previous.end());
    if (candidates.empty()) throw PelkCryptoException(CryptoFault::NoSession);
    std::optional<PelkCryptoException> last;
    // A ratchet message does not name its session, so each is tried, current first. The list holds
    // copies of the pointers, so promote can rearrange the record meanwhile.
    for (const auto& candidate : candidates) {
      try {
        QByteArray plain = candidate->ratchet.decrypt(message.sliced(4));
        candidate->pending.reset();
        record.promote(candidate);
        return {std::move(plain), std::nullopt};
      } catch (const PelkCryptoException& e) {
        last = e;
      }
    }
    // The list was not empty, so a catch has run and last is set.
    throw *last;
  }
  if (type != kTypePreKey) throw PelkCryptoException(CryptoFault::UnknownSessionMessageType);

  if (message.size() < kPreKeyHeader) throw PelkCryptoException(CryptoFault::DamagedMessage);
  const IdentityPublic sender = IdentityPublic::fromBytes(message.sliced(4, 65));
  const QByteArray ephemeral = message.sliced(69, 32).toByteArray();
  const quint32 signedId = readU32be(message, 101);
  const quint32 oneTimeId = readU32be(message, 105);
  const QByteArrayView body = message.sliced(kPreKeyHeader);

  std::vector<DeviceSessionPtr> candidates;
  if (record.current) candidates.push_back(record.current);
  candidates.insert(candidates.end(), record.previous.begin(), record.previous.end());
  for (const auto& candidate : candidates) {
    // The initiator repeats its handshake, so a known ephemeral key and identity lead to the
    // existing session. Setting up again would ask for a one-time prekey that may already be
    // deleted.
    if (candidate->initiatorEphemeral && bytesEqual(*candidate->initiatorEphemeral, ephemeral) &&
        bytesEqual(candidate->peerIdentity.bytes(), sender.bytes())) {
      QByteArray plain = candidate->ratchet.decrypt(body);
      record.promote(candidate);
      return {std::move(plain), std::nullopt};
    }
  }

  const std::optional<DhKeyPair> signedPair = store.signedPreKey(signedId);
  if (!signedPair) throw PelkCryptoException(CryptoFault::SignedPreKeyReplaced);
  std::optional<DhKeyPair> oneTimePair;
  if (oneTimeId != kNoOneTime) {
    oneTimePair = store.oneTimePreKey(oneTimeId);
    // Going on without the key would derive a different secret from the initiator's.
    if (!oneTimePair) throw PelkCryptoException(CryptoFault::OneTimePreKeySpent);
  }
  const QByteArray secret = X3dh::respond(ephemeral, sender, own, oneTimePair, *signedPair);
  RatchetSession ratchet =
      RatchetSession::initResponder(X3dh::associatedData(sender, own.publicIdentity()), secret, *signedPair);
  // Opening the body before promote leaves the record untouched when it fails, and the caller gets
  // no prekey id to delete.
  QByteArray plain = ratchet.decrypt(body);

  auto session = std::make_shared<DeviceSession>();
  session->ratchet = std::move(ratchet);
  session->peerIdentity = sender;
  session->initiatorEphemeral = ephemeral;
  record.promote(session);
  SessionDecrypted out{std::move(plain), std::nullopt};
  if (oneTimePair) out.oneTimePreKeyId = qint64(oneTimeId);
  return out;
}

// 69 bytes reach just past the identity, so the rest of the header may be missing. Nothing is
// decrypted; the result is what the header states.
std::optional<IdentityPublic> SessionCipher::senderIdentity(QByteArrayView message) {
  checkHead(message);
  if (quint8(message[3]) != kTypePreKey || message.size() < 69) return std::nullopt;
  return IdentityPublic::fromBytes(message.sliced(4, 65));
}

}  // namespace pelk
