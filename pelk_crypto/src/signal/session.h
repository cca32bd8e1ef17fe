#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <memory>
#include <optional>
#include <vector>

#include "identity.h"
#include "json.h"
#include "ratchet.h"

namespace pelk {

// What a session's initiator repeats in every message until the peer has answered.
struct PendingPreKey {
  QByteArray ephemeral;  // 32 bytes
  qint64 signedPreKeyId = 0;
  std::optional<qint64> oneTimePreKeyId;

  Json toJson() const;
  static PendingPreKey fromJson(const J& j);
};

// One session with one peer device.
struct DeviceSession {
  RatchetSession ratchet;
  IdentityPublic peerIdentity;
  std::optional<PendingPreKey> pending;          // initiator, until the first answer
  std::optional<QByteArray> initiatorEphemeral;  // responder: the handshake that made it

  Json toJson() const;
  static DeviceSession fromJson(const J& j);
};
using DeviceSessionPtr = std::shared_ptr<DeviceSession>;

// All sessions with one peer device: the current one and up to three older ones,
// most recently current first. Sessions are told apart by identity (the pointer).
class SessionRecord {
 public:
  static constexpr qsizetype kMaxPrevious = 3;

  explicit SessionRecord(DeviceSessionPtr current = {}, std::vector<DeviceSessionPtr> previous = {})
      : current(std::move(current)), previous(std::move(previous)) {}

  DeviceSessionPtr current;
  std::vector<DeviceSessionPtr> previous;

  // Makes the session current; the former current goes to the front of the previous list.
  void promote(const DeviceSessionPtr& session);
  bool isEmpty() const { return !current && previous.empty(); }

  Json toJson() const;
  static SessionRecord fromJson(const J& j);
};

// The device's own prekeys, as the session layer needs them to open handshakes.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // The signed prekey pair with that id (current or the one kept from before its renewal).
  virtual std::optional<DhKeyPair> signedPreKey(qint64 id) const = 0;
  // The one-time prekey pair with that id, or nothing once used.
  virtual std::optional<DhKeyPair> oneTimePreKey(qint64 id) const = 0;
};

struct SessionDecrypted {
  QByteArray plaintext;
  // The own one-time prekey a new session used; the caller deletes it.
  std::optional<qint64> oneTimePreKeyId;
};

// Session messages "PS": version 1, type 1 (ratchet) or 2 (handshake).
class SessionCipher {
 public:
  SessionCipher() = delete;

  static constexpr quint8 kVersion = 1;
  static constexpr quint8 kTypeRatchet = 1;
  static constexpr quint8 kTypePreKey = 2;
  static constexpr qsizetype kPreKeyHeader = 109;
  static constexpr quint32 kNoOneTime = 0xFFFFFFFF;

  // A new session from a peer's bundle; the caller makes it current with promote.
  static DeviceSessionPtr start(const PreKeyBundle& bundle, const IdentityKeyPair& own);
  // A handshake message while the session still waits for an answer, else a ratchet message.
  static QByteArray encrypt(DeviceSession& session, const IdentityPublic& own, QByteArrayView plaintext);
  // Opens a message from the record's device. On failure no session and no record changes.
  static SessionDecrypted decrypt(const IdentityKeyPair& own, SessionRecord& record, const PreKeyStore& store,
                                  QByteArrayView message);
  // The sender's identity of a handshake message; nothing for any other session message.
  static std::optional<IdentityPublic> senderIdentity(QByteArrayView message);
};

}  // namespace pelk
