#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include "json.h"
#include "profile_style.h"

namespace pelk {

// The device that signs in (only written).
struct DeviceInfo {
  QString name;
  QString platform;

  Json toJson() const;
};

// Password-derivation parameters the server keeps for a user name.
struct PreloginDto {
  QString kdf;
  qint64 iterations = 0;
  QByteArray salt;

  static PreloginDto fromJson(const J& j);
  Json toJson() const;
};

struct LoginRequest {
  QString username;
  QByteArray authKey;
  DeviceInfo device;
  std::optional<QString> deviceCookie;  // the one the account's last sign-in here was given

  Json toJson() const;
};

struct RegisterRequest {
  QString username;     // normalised
  QString displayName;  // trimmed
  QByteArray kdfSalt;
  qint64 kdfIterations = 0;
  QByteArray authKey;
  QByteArray vault;
  QByteArray identity;  // 65-byte public identity
  DeviceInfo device;

  Json toJson() const;
};

// Second step of a login that asks for a code.
struct CodeRequest {
  QString challengeId;
  QString code;

  Json toJson() const;
};

// The public profile of a user.
struct UserPublic {
  qint64 id = 0;
  QString username;
  QString displayName;
  QString bio;
  std::optional<QString> avatar;
  std::optional<QString> avatarAnim;
  std::optional<QString> cover;
  std::optional<ProfileStyle> style;  // read leniently
  std::optional<QString> identity;    // base64 of the public identity
  std::optional<qint64> lastSeenAt;
  bool online = false;

  static UserPublic fromJson(const J& j);
  Json toJson() const;
  // New presence; lastSeenAt replaces the old one only when given.
  UserPublic copyWith(bool online, std::optional<qint64> lastSeenAt = std::nullopt) const;
};

// The signed-in user.
struct MeDto {
  UserPublic user;
  std::optional<QString> email;
  bool emailVerified = false;
  bool loginCodes = false;  // the account asks for an e-mailed code at login

  static MeDto fromJson(const J& j);
  Json toJson() const;
};

// Answer of login, login confirmation and registration.
struct AuthResult {
  std::optional<QString> token;
  std::optional<MeDto> me;
  bool codeRequired = false;
  std::optional<QString> challengeId;
  std::optional<QString> emailHint;
  std::optional<QString> deviceCookie;  // kept for the account's next sign-in on this device

  static AuthResult fromJson(const J& j);
  Json toJson() const;
};

// One signed-in device of the account.
struct SessionDto {
  qint64 id = 0;
  QString deviceName;
  QString platform;
  qint64 createdAt = 0;
  qint64 lastActiveAt = 0;
  bool current = false;  // the session of this device

  static SessionDto fromJson(const J& j);
  Json toJson() const;
};

// The sealed account vault as the server stores it.
struct VaultDto {
  qint64 version = 0;
  QByteArray blob;

  static VaultDto fromJson(const J& j);
  Json toJson() const;
};

// Input rules of user names, display names and e-mail addresses.
struct Rules {
  // Trimmed, less one leading "@".
  static QString normalizeUsername(const QString& text);
  // nullopt when acceptable, else the message to show.
  static std::optional<QString> usernameError(const QString& text);
  static std::optional<QString> displayNameError(const QString& text);
  static std::optional<QString> emailError(const QString& text);
};

}  // namespace pelk
