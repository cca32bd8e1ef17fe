#pragma once
#include <QByteArray>
#include <QString>
#include <set>

#include <gtest/gtest.h>

#include "crypto_error.h"
#include "signal/device_state.h"
#include "signal/session.h"

namespace pelk::test {

// One device with real keys: its state, its prekey store and its sessions, as the engine
// keeps them. Bundles hand each one-time key out once, like the server.
class SignalDevice : public PreKeyStore {
 public:
  SignalDevice(qint64 user, qint64 device, IdentityKeyPair identity = IdentityKeyPair::generate())
      : identity(std::move(identity)), state(DeviceState::create(device, this->identity, user)) {}

  IdentityKeyPair identity;
  DeviceState state;
  std::set<qint64> handedOut;
  mutable int oneTimeLookups = 0;

  QString key() const { return DeviceState::sessionKey(state.user, state.device); }

  PreKeyBundle bundle(bool withOneTime = true) {
    PreKeyBundle b;
    b.identity = identity.publicIdentity();
    b.signedPreKeyId = state.signedPreKey.id();
    b.signedPreKey = state.signedPreKey.key().publicKey();
    b.signedPreKeySignature = state.signedPreKey.signature();
    if (withOneTime) {
      for (const auto& [id, k] : state.oneTime) {
        if (handedOut.insert(id).second) {
          b.oneTimePreKeyId = id;
          b.oneTimePreKey = k.key().publicKey();
          break;
        }
      }
    }
    return b;
  }

  std::optional<DhKeyPair> signedPreKey(qint64 id) const override {
    if (state.signedPreKey.id() == id) return state.signedPreKey.key();
    if (state.previousSignedPreKey && state.previousSignedPreKey->id() == id) return state.previousSignedPreKey->key();
    return std::nullopt;
  }
  std::optional<DhKeyPair> oneTimePreKey(qint64 id) const override {
    ++oneTimeLookups;
    auto it = state.oneTime.find(id);
    if (it == state.oneTime.end()) return std::nullopt;
    return it->second.key();
  }

  SessionRecord& recordOf(const SignalDevice& peer) { return state.sessions[peer.key()]; }

  // Seals for the peer, opening a session from its bundle first when there is none.
  QByteArray send(SignalDevice& peer, const QByteArray& plaintext, bool withOneTime = true) {
    SessionRecord& r = recordOf(peer);
    if (!r.current) r.promote(SessionCipher::start(peer.bundle(withOneTime), identity));
    return SessionCipher::encrypt(*r.current, identity.publicIdentity(), plaintext);
  }

  QByteArray receive(SignalDevice& from, const QByteArray& message) {
    SessionDecrypted d = SessionCipher::decrypt(identity, recordOf(from), *this, message);
    if (d.oneTimePreKeyId) state.oneTime.erase(*d.oneTimePreKeyId);
    return d.plaintext;
  }

  // Writes the state as JSON text and reads it back, as a restart would.
  void reload() {
    const std::string text = state.toJson().dump();
    state = DeviceState::fromJson(J::decode(QByteArray::fromStdString(text)));
  }

  std::string dump() const { return state.toJson().dump(); }
};

}  // namespace pelk::test
