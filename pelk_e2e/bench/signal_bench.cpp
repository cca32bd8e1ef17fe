// Ratchet messages per second (encrypt and decrypt of one 65-byte key payload, both directions)
// and X3DH handshakes per second (initiate and respond).
#include <QByteArray>
#include <QElapsedTimer>
#include <cstdio>

#include "bytes.h"
#include "identity.h"
#include "signal/ratchet.h"
#include "signal/x3dh.h"

using namespace pelk;

int main() {
  const QByteArray payload = randomBytes(65);
  const QByteArray ad = randomBytes(130), secret = randomBytes(32);
  const DhKeyPair bobSpk = DhKeyPair::generate();
  RatchetSession alice = RatchetSession::initInitiator(ad, bobSpk.publicKey(), secret);
  // Both sides start from the same secret and associated data, and bob holds the private half of
  // the key alice was given. Change one of the three on one side only and decryption below fails.
  RatchetSession bob = RatchetSession::initResponder(ad, secret, bobSpk);

  const int messages = 50000;
  QElapsedTimer t;
  t.start();
  // With i from 0 to 9 alice sends, from 10 to 19 bob does, so 50000 messages make 5000 turns.
  for (int i = 0; i < messages; ++i) {
    // Turns of the conversation every 10 messages, so ratchet steps are part of the cost.
    RatchetSession& from = (i / 10) % 2 == 0 ? alice : bob;
    RatchetSession& to = &from == &alice ? bob : alice;
    // Each message is opened at once, so out-of-order delivery is not measured. A mismatch ends
    // the run with status 1 before a rate is printed.
    if (to.decrypt(from.encrypt(payload)) != payload) return 1;
  }
  const double ratchetSec = t.nsecsElapsed() / 1e9;

  const IdentityKeyPair a = IdentityKeyPair::generate(), b = IdentityKeyPair::generate();
  const SignedPreKey spk = SignedPreKey::generate(b, 1);
  const int handshakes = 2000;
  t.restart();
  for (int i = 0; i < handshakes; ++i) {
    // Making the one-time key and the bundle is inside the timed loop, so the handshake rate
    // includes that cost; the signed prekey is made once, outside it.
    const OneTimePreKey otk = OneTimePreKey::generate(i + 1);
    const PreKeyBundle bundle{b.publicIdentity(), 1, spk.key().publicKey(), spk.signature(), otk.id(),
                              otk.key().publicKey()};
    const X3dhResult r = X3dh::initiate(bundle, a);
    if (X3dh::respond(r.ephemeral.publicKey(), a.publicIdentity(), b, otk.key(), spk.key()) != r.sharedSecret) return 1;
  }
  const double x3dhSec = t.nsecsElapsed() / 1e9;

  std::printf("ratchet encrypt+decrypt: %.0f messages/s (%d messages of %d bytes)\n", messages / ratchetSec, messages,
              int(payload.size()));
  std::printf("x3dh initiate+respond:   %.0f handshakes/s (%d handshakes, with one-time keys)\n",
              handshakes / x3dhSec, handshakes);
  return 0;
}
