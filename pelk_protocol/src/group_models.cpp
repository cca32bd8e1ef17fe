/*
 * Converts groups, their members, policy and look to and from JSON, applies partial changes to
 * them, and holds the role and title rules. Policy and face are read leniently from raw JSON, so
 * that odd values fall back to defaults, while the group's own id and title must be valid. Members
 * and bans are read entry by entry with one shared count of skipped entries, which is logged at
 * the end. Each copyWith returns a new value and leaves the old one as it was.
 */
#include "group_models.h"

#include "json_lists.h"
#include "wire_util.h"

namespace pelk {

namespace {

// True unless the value is exactly false.
bool allowed(const Json& raw, std::string_view key) {
  // A value of another type, such as 0 or the text "false", leaves the permission on.
  const Json& v = field(raw, key);
  return !(v.is_boolean() && !v.get<bool>());
}

}  // namespace

// ---- GroupPolicy

GroupPolicy GroupPolicy::fromJson(const Json& raw) {
  GroupPolicy p;
  // Only the exact text "admins" restricts writing; with any other value writers stays "all".
  if (field(raw, "writers") == Json("admins")) p.writers = QStringLiteral("admins");
  p.photos = allowed(raw, "photos");
  p.stickers = allowed(raw, "stickers");
  p.circles = allowed(raw, "circles");
  p.voice = allowed(raw, "voice");
  return p;
}

std::optional<GroupPolicy> GroupPolicy::tryParse(const Json& raw) {
  // The open policy also gives nullopt. Callers here follow with value_or(GroupPolicy{}), so they
  // get the same policy either way.
  return objectUnless<GroupPolicy>(raw, [](const GroupPolicy& v) { return v.isOpen(); });
}

GroupPolicy GroupPolicy::copyWith(const Changes& c) const {
  // The values are matched by position to the fields in their declared order. Four of them are
  // bool, so swapping two would still compile and mix up the permissions.
  return {c.writers.value_or(writers), c.photos.value_or(photos), c.stickers.value_or(stickers),
          c.circles.value_or(circles), c.voice.value_or(voice)};
}

Json GroupPolicy::toJson() const {
  // The open policy gives an empty object, and reading that back gives the open policy again.
  Json o = Json::object();
  if (writers == QLatin1String("admins")) o["writers"] = "admins";
  if (!photos) o["photos"] = false;
  if (!stickers) o["stickers"] = false;
  if (!circles) o["circles"] = false;
  if (!voice) o["voice"] = false;
  return o;
}

// ---- GroupFace

GroupFace GroupFace::fromJson(const Json& raw) {
  // Filled by position: colours, avatar, avatarAnim, cover. The last three share one type, so the
  // order here must follow the struct.
  return {colorList(field(raw, "bg"), 2), mediaId(field(raw, "avatar")), mediaId(field(raw, "avatarAnim")),
          mediaId(field(raw, "cover"))};
}

std::optional<GroupFace> GroupFace::tryParse(const Json& raw) {
  return objectUnless<GroupFace>(raw, [](const GroupFace& v) { return v.isEmpty(); });
}

std::optional<QString> GroupFace::mediaId(const Json& raw) { return hexId32(raw); }

GroupFace GroupFace::copyWith(const Changes& c) const {
  auto pick = [](bool clear, const std::optional<QString>& given, const std::optional<QString>& current) {
    // Clearing wins over a new value: with clearAvatar set, a given avatar is ignored. With
    // neither, the current one stays.
    if (clear) return std::optional<QString>();
    return given ? given : current;
  };
  // Changes has no entry for bg, so the colours are always carried over.
  return {bg, pick(c.clearAvatar, c.avatar, avatar), pick(c.clearAvatarAnim, c.avatarAnim, avatarAnim),
          pick(c.clearCover, c.cover, cover)};
}

Json GroupFace::toJson() const {
  Json o = Json::object();
  if (!bg.empty()) o["bg"] = colorListJson(bg);
  if (avatar) o["avatar"] = ss(*avatar);
  if (avatarAnim) o["avatarAnim"] = ss(*avatarAnim);
  if (cover) o["cover"] = ss(*cover);
  return o;
}

size_t qHash(const GroupFace& f, size_t seed) {
  // An absent id and an empty one hash alike. That is allowed, since equal faces still get equal
  // hashes and operator== tells the two apart.
  return qHashMulti(seed, QList<quint32>(f.bg.begin(), f.bg.end()), f.avatar.value_or(QString()),
                    f.avatarAnim.value_or(QString()), f.cover.value_or(QString()));
}

// ---- GroupMemberDto, GroupDto

GroupMemberDto GroupMemberDto::fromJson(const J& j) {
  GroupMemberDto m;
  m.user = UserPublic::fromJson(j.obj("user"));
  m.role = j.str("role");
  m.joinedAt = j.integer("joinedAt");
  // 0 stands for not silenced, and toJson leaves it out in turn.
  m.silencedUntil = j.intOrNull("silencedUntil").value_or(0);
  return m;
}

Json GroupMemberDto::toJson() const {
  Json o = {{"user", user.toJson()}, {"role", ss(role)}, {"joinedAt", joinedAt}};
  if (silencedUntil != 0) o["silencedUntil"] = silencedUntil;
  return o;
}

GroupDto GroupDto::fromJson(const J& j) {
  GroupDto g;
  g.id = j.integer("id");
  g.title = j.str("title");
  // Counts the skipped entries of members and bans together, so the log line below gives their
  // sum.
  int skipped = 0;
  g.members = readEach<GroupMemberDto>(j, "members", GroupMemberDto::fromJson, skipped);
  g.createdBy = j.intOrNull("createdBy");
  g.about = j.strOrNull("about").value_or(QString());
  g.face = GroupFace::tryParse(j.raw("face").value_or(Json())).value_or(GroupFace{});
  g.policy = GroupPolicy::tryParse(j.raw("policy").value_or(Json())).value_or(GroupPolicy{});
  g.invite = j.strOrNull("invite");
  // The list may be missing from an answer; then bans stays empty.
  if (j.has("bans")) g.bans = readEach<UserPublic>(j, "bans", UserPublic::fromJson, skipped);
  logUnreadable(QStringLiteral("группа ") + QString::number(g.id), skipped);
  return g;
}

Json GroupDto::toJson() const {
  Json list = Json::array();
  for (const auto& m : members) list.push_back(m.toJson());
  // Stays null without bans and is dropped by compact, while members is written even when empty.
  Json bansList;
  if (!bans.empty()) {
    bansList = Json::array();
    for (const auto& u : bans) bansList.push_back(u.toJson());
  }
  return compact({{"id", id},
                  {"title", ss(title)},
                  {"members", std::move(list)},
                  {"createdBy", optInt(createdBy)},
                  {"about", about.isEmpty() ? Json() : Json(ss(about))},
                  {"face", face.isEmpty() ? Json() : face.toJson()},
                  {"policy", policy.isOpen() ? Json() : policy.toJson()},
                  {"invite", optText(invite)},
                  {"bans", std::move(bansList)}});
}

GroupDto GroupDto::copyWith(const Changes& c) const {
  GroupDto g = *this;
  // An empty text is a real change: about = "" clears the description, and only an absent optional
  // keeps the old one.
  if (c.title) g.title = *c.title;
  if (c.about) g.about = *c.about;
  if (c.face) g.face = *c.face;
  if (c.policy) g.policy = *c.policy;
  // As in GroupFace, clearing is tested first and beats a new invite given with it.
  if (c.clearInvite) {
    g.invite.reset();
  } else if (c.invite) {
    g.invite = c.invite;
  }
  return g;
}

Json CreateGroupRequest::toJson() const { return {{"title", ss(title)}, {"memberIds", memberIds}}; }

// The comparison is exact, so "Admin" or an unknown role cannot manage.
bool GroupRole::canManage(const QString& role) {
  return role == QLatin1String("owner") || role == QLatin1String("admin");
}

std::optional<QString> GroupRules::checkTitle(const QString& title) {
  // Spaces at the ends do not count towards the limit, and a title of spaces alone is empty. The
  // trimmed text is not handed back. size counts UTF-16 units, so a character outside the basic
  // plane, such as most emoji, counts as two.
  const QString t = title.trimmed();
  if (t.isEmpty()) return QStringLiteral("Название не может быть пустым");
  if (t.size() > 64) return QStringLiteral("Название — не длиннее 64 знаков");
  return std::nullopt;
}

}  // namespace pelk
