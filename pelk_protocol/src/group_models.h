#pragma once
#include <QString>
#include <optional>
#include <vector>

#include "account_models.h"
#include "json.h"

namespace pelk {

// What members who are neither owner nor admin may do. Read leniently: never fails.
struct GroupPolicy {
  QString writers = QStringLiteral("all");  // "all" or "admins"
  bool photos = true;
  bool stickers = true;
  bool circles = true;
  bool voice = true;

  struct Changes {
    std::optional<QString> writers{};
    std::optional<bool> photos{}, stickers{}, circles{}, voice{};
  };

  static GroupPolicy fromJson(const Json& raw);
  // The policy of an object unless it is the open one; absent for anything else.
  static std::optional<GroupPolicy> tryParse(const Json& raw);

  bool isOpen() const { return *this == GroupPolicy{}; }
  GroupPolicy copyWith(const Changes& c) const;
  // Only the entries that differ from the open policy.
  Json toJson() const;

  bool operator==(const GroupPolicy&) const = default;
};

// The look of a group. Read leniently: never fails.
struct GroupFace {
  std::vector<quint32> bg;  // at most 2 colours
  std::optional<QString> avatar;
  std::optional<QString> avatarAnim;
  std::optional<QString> cover;

  struct Changes {
    std::optional<QString> avatar{}, avatarAnim{}, cover{};
    bool clearAvatar = false;
    bool clearAvatarAnim = false;
    bool clearCover = false;
  };

  static GroupFace fromJson(const Json& raw);
  // The face of an object unless it is empty; absent for anything else.
  static std::optional<GroupFace> tryParse(const Json& raw);
  // The text when raw is a valid media id (32 characters from 0-9, a-f).
  static std::optional<QString> mediaId(const Json& raw);

  bool isEmpty() const { return bg.empty() && !avatar && !avatarAnim && !cover; }
  GroupFace copyWith(const Changes& c) const;
  Json toJson() const;

  bool operator==(const GroupFace&) const = default;
};
size_t qHash(const GroupFace& f, size_t seed = 0);

struct GroupMemberDto {
  UserPublic user;
  QString role;  // "owner", "admin" or "member"
  qint64 joinedAt = 0;
  qint64 silencedUntil = 0;  // may not post before this moment

  static GroupMemberDto fromJson(const J& j);
  Json toJson() const;
};

// The full group as the group requests return it.
struct GroupDto {
  qint64 id = 0;
  QString title;
  std::vector<GroupMemberDto> members;
  std::optional<qint64> createdBy;
  QString about;
  GroupFace face;
  GroupPolicy policy;
  std::optional<QString> invite;  // code of the invite link
  std::vector<UserPublic> bans;

  struct Changes {
    std::optional<QString> title{};
    std::optional<QString> about{};
    std::optional<GroupFace> face{};
    std::optional<GroupPolicy> policy{};
    std::optional<QString> invite{};
    bool clearInvite = false;
  };

  static GroupDto fromJson(const J& j);
  Json toJson() const;
  // id, members, creator and bans are always copied.
  GroupDto copyWith(const Changes& c) const;
};

struct CreateGroupRequest {
  QString title;
  std::vector<qint64> memberIds;

  Json toJson() const;
};

struct GroupRole {
  static bool canManage(const QString& role);  // "owner" or "admin"
};

struct GroupRules {
  // nullopt when the title is acceptable, else the message to show.
  static std::optional<QString> checkTitle(const QString& title);
};

}  // namespace pelk
