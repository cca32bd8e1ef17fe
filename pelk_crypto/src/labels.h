#pragma once
#include <cstddef>

// Fixed ASCII labels and magics that separate keys and formats. Every device uses the same
// bytes, so a value here never changes once released.
namespace pelk::labels {

constexpr std::size_t lengthOf(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Put before a signed prekey's public key under its signature.
inline constexpr char kSignedPreKey[] = "pelk/signed-prekey/v1:";
// HKDF info of the authentication key and of the vault key made from a password.
inline constexpr char kAuthKeyInfo[] = "pelk/auth/v1";
inline constexpr char kVaultKeyInfo[] = "pelk/vault/v1";

// Magics of the binary formats.
inline constexpr char kMediaMagic[] = "PMED";
inline constexpr char kVaultMagic[] = "PVLT";

static_assert(lengthOf(kSignedPreKey) == 22);
static_assert(lengthOf(kAuthKeyInfo) == 12);
static_assert(lengthOf(kVaultKeyInfo) == 13);
static_assert(lengthOf(kMediaMagic) == 4 && lengthOf(kVaultMagic) == 4);

// Device sessions: HKDF infos of the handshake and of the ratchet's root and message keys.
inline constexpr char kX3dhInfo[] = "pelk/x3dh/v1";
inline constexpr char kRatchetRootInfo[] = "pelk/ratchet/rk";
inline constexpr char kRatchetMessageInfo[] = "pelk/ratchet/message";
// Associated-data labels of a sealed message body and of a history record.
inline constexpr char kBodyLabel[] = "pelk/body/v1:";
inline constexpr char kHistoryLabel[] = "pelk/history/v1:";

static_assert(lengthOf(kX3dhInfo) == 12);
static_assert(lengthOf(kRatchetRootInfo) == 15 && lengthOf(kRatchetMessageInfo) == 20);
static_assert(lengthOf(kBodyLabel) == 13 && lengthOf(kHistoryLabel) == 16);

// Put before the reacting user's id in the HKDF info of a reaction key.
inline constexpr char kReactionLabel[] = "pelk/reaction/v1:";
static_assert(lengthOf(kReactionLabel) == 17);

// Sealed user blobs: HKDF salt over the vault key (the info adds "/" and the blob name).
inline constexpr char kUserBlobLabel[] = "pelk/blob/v1";
// Encrypted device state: HKDF salt, and the info put before the user id.
inline constexpr char kDeviceStateSalt[] = "pelk/e2e-state";
inline constexpr char kDeviceStateInfo[] = "pelk/e2e-state:";
static_assert(lengthOf(kUserBlobLabel) == 12);
static_assert(lengthOf(kDeviceStateSalt) == 14 && lengthOf(kDeviceStateInfo) == 15);

}  // namespace pelk::labels
