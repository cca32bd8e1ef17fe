#pragma once
// The accounts area of the test server: users, sessions, devices and their keys, vaults and
// user blobs, the runtime configuration. Tests reach it through server.area<Accounts>().
// The server keeps only a digest of each authentication key.
#include <QByteArray>
#include <QCryptographicHash>
#include <QHash>
#include <QString>
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "json.h"

namespace pelk::testserver {

class TestServer;

struct Accounts {
  // Password derivation parameters a registration may bring: those the client signs in with.
  static constexpr qint64 kMinIterations = 100000;
  static constexpr qint64 kMaxIterations = 10000000;
  static constexpr qsizetype kMinSaltBytes = 16;

  struct Blob {
    qint64 version = 0;
    QByteArray blob;
  };
  struct User {
    qint64 id = 0;
    QString username;
    QString displayName;
    QString bio;
    QString kdf = QStringLiteral("pbkdf2-sha256");
    QByteArray salt;
    qint64 iterations = 0;
    QByteArray authDigest;  // SHA-256 of the authentication key
    std::optional<QString> identity;
    Json pictures = Json::object();  // "avatar", "avatarAnim", "cover", "style"
    Json avatars = Json::array();    // every avatar set, newest first: {"avatar", "avatarAnim"}
    std::optional<QString> email;
    bool loginCodes = false;
    Blob vault;
    std::map<QString, Blob> blobs;
    // SHA-256 of the device cookies its sign-ins were given, the newest last.
    std::deque<QByteArray> deviceCookies;
  };
  struct Device {
    qint64 user = 0;
    QString session;  // of the sign-in that made it
    QString name;
    QString platform;
    bool registered = false;
    qint64 createdAt = 0;   // ms since the epoch
    qint64 lastActive = 0;  // the last sign-in, realtime hello or sessions list
    std::optional<Json> signedPreKey;
    std::deque<Json> oneTime;
  };
  struct Challenge {
    qint64 user = 0;
    QString code;
    Json device;
    std::optional<Json> result;  // once confirmed
    std::optional<QString> email;  // an address being linked, not a sign-in
    qint64 createdAt = 0;          // ms since the epoch
    int wrong = 0;                 // wrong codes tried
  };
  // Device cookies an account keeps, the newest; a cookie longer than kCookieText is none.
  static constexpr size_t kDeviceCookies = 32;
  static constexpr qsizetype kCookieText = 128;
  // A code challenge ends after this many wrong codes or this long.
  static constexpr int kCodeTries = 5;
  static constexpr qint64 kCodeLifetimeMs = 10 * 60 * 1000;

  std::map<qint64, User> users;
  std::map<qint64, Device> devices;
  QHash<QString, qint64> deviceOfSession;
  std::map<QString, Challenge> challenges;
  std::map<qint64, std::vector<qint64>> chats;  // chat id -> member ids
  std::deque<std::pair<qint64, Json>> noSessionReports;  // reporting user, report
  qint64 nextUser = 1;
  qint64 nextDevice = 1;
  // The e-mail code of the last challenge, as the user would read it.
  QString lastCode;
  // Off: sign-ins are given no device cookie, as by a server that has none.
  bool issuesCookies = true;

  // Runtime configuration: none answers 404.
  std::optional<QByteArray> clientConfig;
  qint64 clientConfigRevision = 0;
  // A length announced above the body's: the body is sent and the connection dropped.
  std::optional<qint64> clientConfigAnnounced;

  // An account made directly (the authentication key derived by the test).
  qint64 addUser(const QString& username, const QString& displayName, const QByteArray& salt, qint64 iterations,
                 const QByteArray& authKey) {
    User u;
    u.id = nextUser++;
    u.username = username;
    u.displayName = displayName;
    u.salt = salt;
    u.iterations = iterations;
    u.authDigest = digest(authKey);
    users[u.id] = u;
    return u.id;
  }
  static QByteArray digest(const QByteArray& authKey) {
    return QCryptographicHash::hash(authKey, QCryptographicHash::Sha256);
  }
  // A new device cookie of the account, of which it keeps only the digest.
  QString issueCookie(User& u);
  // Whether the cookie is one the account was given and still keeps.
  static bool knowsCookie(const User& u, const QString& cookie);
  User* byName(const QString& username) {
    for (auto& [id, u] : users) {
      if (u.username.compare(username, Qt::CaseInsensitive) == 0) return &u;
    }
    return nullptr;
  }
  bool isMember(qint64 chat, qint64 user) const {
    auto it = chats.find(chat);
    return it != chats.end() && std::find(it->second.begin(), it->second.end(), user) != it->second.end();
  }
  // Whether the two users are one or share a chat: who may see the other's devices and keys.
  bool sharesChat(qint64 user, qint64 other) const {
    if (user == other) return true;
    for (const auto& [chat, members] : chats) {
      if (std::find(members.begin(), members.end(), user) != members.end() &&
          std::find(members.begin(), members.end(), other) != members.end())
        return true;
    }
    return false;
  }
  Json publicJson(const User& u, bool online) const;
  // The profile with the user's presence on this server as the viewer may see it.
  Json publicJson(const User& u, const TestServer& server, qint64 viewer) const;
  Json meJson(const User& u) const;
};

}  // namespace pelk::testserver
