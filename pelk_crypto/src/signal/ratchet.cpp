/*
 * Implements a Double Ratchet session: Diffie-Hellman agreements advance a root key and start
 * chains, and each chain step gives the key for one message. encrypt steps the sending chain;
 * decrypt steps the receiving one, first running dhStep when the header brings a new remote key
 * and storing keys for messages that have not arrived. The initiator can write at once, the
 * responder only after its first successful decrypt. Both directions change the state, so it must
 * be saved again after use.
 */
#include "ratchet.h"

#include <algorithm>

#include "bytes.h"
#include "crypto_error.h"
#include "labels.h"
#include "prim.h"
#include "state_json.h"

namespace pelk {

namespace {

const QByteArray& zeroSalt() {
  static const QByteArray z(32, '\0');
  return z;
}

}  // namespace

QByteArray RatchetHeader::bytes() const {
  return concat({ratchetKey, u32be(previousChainLength), u32be(messageNumber)});
}

// Longer input is accepted and its tail ignored, which lets decrypt pass a whole message. The
// counters sit at offsets 32 and 36, making 40 bytes in all.
RatchetHeader RatchetHeader::parse(QByteArrayView bytes) {
  if (bytes.size() < kSize) throw PelkCryptoException(CryptoFault::DamagedMessage);
  return {bytes.first(32).toByteArray(), readU32be(bytes, 32), readU32be(bytes, 36)};
}

// The old root key is the HKDF salt and the agreement is the secret. Of the 64 bytes out, the
// first 32 replace the root and the rest start a chain.
std::pair<QByteArray, QByteArray> RatchetSession::kdfRoot(const QByteArray& rootKey, const QByteArray& dhOut) {
  const QByteArray out = Prim::hkdf(dhOut, QByteArrayView(labels::kRatchetRootInfo), rootKey, 64);
  return {out.first(32), out.sliced(32, 32)};
}

// Different input bytes keep the two results apart, so a message key stored for later does not
// reveal the next chain key.
RatchetSession::ChainStep RatchetSession::kdfChain(const QByteArray& chainKey) {
  QByteArray next = Prim::hmacSha256(chainKey, QByteArrayView("\x02", 1));
  QByteArray input = Prim::hmacSha256(chainKey, QByteArrayView("\x01", 1));
  return {std::move(next), std::move(input)};
}

QByteArray RatchetSession::open(const QByteArray& input, QByteArrayView ciphertext, const QByteArray& aad) {
  // The 44 bytes split into a 32-byte key and a 12-byte nonce; encrypt must derive them in the
  // same way.
  const QByteArray keys = Prim::hkdf(input, QByteArrayView(labels::kRatchetMessageInfo), zeroSalt(), 44);
  return Prim::aesGcmOpen(QByteArrayView(keys).first(32), QByteArrayView(keys).sliced(32, 12), ciphertext, aad);
}

QString RatchetSession::skipId(const QByteArray& ratchetKey, qint64 number) {
  return QString::fromLatin1(ratchetKey.toBase64()) + QLatin1Char(':') + QString::number(number);
}

RatchetSession RatchetSession::initInitiator(QByteArray associatedData, QByteArrayView peerSignedPreKey,
                                             QByteArrayView sharedSecret) {
  RatchetSession s;
  s._dhs = DhKeyPair::generate();
  // The responder repeats this agreement from its side in its first dhStep and gets the same chain
  // as its receiving chain.
  auto [rk, cks] = kdfRoot(sharedSecret.toByteArray(), s._dhs.agree(peerSignedPreKey));
  s._rk = std::move(rk);
  s._sendingChain = std::move(cks);
  s._dhr = peerSignedPreKey.toByteArray();
  s._ad = std::move(associatedData);
  return s;
}

RatchetSession RatchetSession::initResponder(QByteArray associatedData, QByteArray sharedSecret,
                                             DhKeyPair ownSignedPreKey) {
  // The remote key and both chains stay unset, so the first decrypt goes through dhStep and
  // encrypt throws until then.
  RatchetSession s;
  s._dhs = std::move(ownSignedPreKey);
  s._rk = std::move(sharedSecret);
  s._ad = std::move(associatedData);
  return s;
}

QByteArray RatchetSession::encrypt(QByteArrayView plaintext) {
  if (!_sendingChain) throw StateError(QStringLiteral("Писать можно после первого сообщения собеседника"));
  ChainStep step = kdfChain(*_sendingChain);
  const RatchetHeader header{_dhs.publicKey(), quint32(_pn), quint32(_ns)};
  // Advances before sealing, so a failure below loses one number instead of reusing a key. The
  // nonce is derived along with the key, so one chain key must not seal two messages, which
  // returning to an older saved state would cause.
  _sendingChain = std::move(step.next);
  ++_ns;
  const QByteArray head = header.bytes();
  const QByteArray keys = Prim::hkdf(step.input, QByteArrayView(labels::kRatchetMessageInfo), zeroSalt(), 44);
  QByteArray out(head.size() + plaintext.size() + Prim::kTagSize, Qt::Uninitialized);
  std::copy(head.begin(), head.end(), out.begin());
  Prim::aesGcmSealInto(QByteArrayView(keys).first(32), QByteArrayView(keys).sliced(32, 12), plaintext,
                       _ad + head, out.data() + head.size());
  return out;
}

QByteArray RatchetSession::decrypt(QByteArrayView message) {
  if (message.size() < kMinMessage) throw PelkCryptoException(CryptoFault::DamagedMessage);
  const RatchetHeader header = RatchetHeader::parse(message);
  const QByteArrayView ciphertext = message.sliced(RatchetHeader::kSize);
  const QByteArray aad = _ad + header.bytes();

  const QString id = skipId(header.ratchetKey, header.messageNumber);
  auto hit = std::find_if(_skipped.begin(), _skipped.end(), [&](const auto& e) { return e.first == id; });
  if (hit != _skipped.end()) {
    // The stored key is removed only after it has opened the message, so a damaged copy does not
    // use it up.
    QByteArray plain = open(hit->second, ciphertext, aad);
    _skipped.erase(hit);
    return plain;
  }

  // Skipping and ratcheting act on a copy that is committed only once the message opens, so a bad
  // header or failed tag leaves the session as it was.
  RatchetSession copy = *this;  // QByteArray copies are shared until written
  if (!copy._dhr || !bytesEqual(header.ratchetKey, *copy._dhr)) {
    // Must precede dhStep, which replaces _dhr and zeroes _nr: with _nr 3 and a previous length of
    // 5, keys 3 and 4 of the old chain are stored under the old remote key.
    copy.skipUntil(header.previousChainLength);
    copy.dhStep(header.ratchetKey);
  }
  copy.skipUntil(header.messageNumber);
  // Only a forged header can name the current remote key before any receiving chain exists.
  if (!copy._receivingChain) throw PelkCryptoException(CryptoFault::DecryptFailed);
  ChainStep step = kdfChain(*copy._receivingChain);
  copy._receivingChain = std::move(step.next);
  ++copy._nr;
  QByteArray plain = open(step.input, ciphertext, aad);
  *this = std::move(copy);
  return plain;
}

void RatchetSession::dhStep(const QByteArray& remote) {
  // Later headers report this as the length of the finished sending chain, so it is saved before
  // _ns restarts.
  _pn = _ns;
  _ns = 0;
  _nr = 0;
  _dhr = remote;
  // Receiving uses the current own pair, the one the peer agreed with; only then is a new pair
  // made for sending. Swapping the two would break the receiving chain.
  auto [rk1, ckr] = kdfRoot(_rk, _dhs.agree(remote));
  _rk = std::move(rk1);
  _receivingChain = std::move(ckr);
  _dhs = DhKeyPair::generate();
  auto [rk2, cks] = kdfRoot(_rk, _dhs.agree(remote));
  _rk = std::move(rk2);
  _sendingChain = std::move(cks);
}

void RatchetSession::skipUntil(qint64 until) {
  if (!_receivingChain) return;
  // Bounds the derivations one header can demand before the loop starts. A number at or below _nr
  // passes and stores nothing.
  if (until - _nr > kMaxGap) throw PelkCryptoException(CryptoFault::TooManySkipped);
  QByteArray chain = *_receivingChain;
  while (_nr < until) {
    ChainStep step = kdfChain(chain);
    _skipped.emplace_back(skipId(*_dhr, _nr), std::move(step.input));
    ++_nr;
    chain = std::move(step.next);
  }
  _receivingChain = std::move(chain);
  // Entries are appended as they are derived, so trimming the front forgets the oldest keys, and
  // messages that needed them can no longer be opened.
  if (qsizetype(_skipped.size()) > kMaxSkipped) {
    _skipped.erase(_skipped.begin(), _skipped.begin() + (qsizetype(_skipped.size()) - kMaxSkipped));
  }
}

Json RatchetSession::toJson() const {
  using statejson::bytesOrNullJson;
  Json out = Json::object();
  out["v"] = 1;
  out["dhs"] = _dhs.toJson();
  out["dhr"] = bytesOrNullJson(_dhr);
  out["rk"] = ss(b64e(_rk));
  out["cks"] = bytesOrNullJson(_sendingChain);
  out["ckr"] = bytesOrNullJson(_receivingChain);
  out["ns"] = _ns;
  out["nr"] = _nr;
  out["pn"] = _pn;
  out["ad"] = ss(b64e(_ad));
  Json skip = Json::array();
  // Written as an array because the order decides which keys are trimmed first after loading.
  for (const auto& [id, key] : _skipped) skip.push_back(Json::array({ss(id), ss(b64e(key))}));
  out["skip"] = std::move(skip);
  return out;
}

RatchetSession RatchetSession::fromJson(const J& j) {
  using namespace statejson;
  RatchetSession s;
  s._dhs = DhKeyPair::fromJson(j.obj("dhs"));
  s._dhr = bytesOrNull(j, "dhr");
  s._rk = j.bytes("rk");
  s._sendingChain = bytesOrNull(j, "cks");
  s._receivingChain = bytesOrNull(j, "ckr");
  s._ns = truncated(j, "ns");
  s._nr = truncated(j, "nr");
  s._pn = truncated(j, "pn");
  s._ad = j.bytes("ad");
  if (auto skip = j.raw("skip")) {
    const QString path = j.pathOf("skip");
    if (!skip->is_array()) throw FormatError(QStringLiteral("поле ") + path + QStringLiteral(": ожидался список"));
    for (size_t i = 0; i < skip->size(); ++i) {
      const Json& e = (*skip)[i];
      const QString p = path + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
        throw FormatError(QStringLiteral("поле ") + p + QStringLiteral(": ожидалась пара строк"));
      }
      s._skipped.emplace_back(qs(e[0].get<std::string>()), b64d(qs(e[1].get<std::string>()), p));
    }
  }
  return s;
}

}  // namespace pelk
