/*
 * Checks how group data is read from JSON, changed through copies and written back. Written JSON
 * is compared as exact text, so key order and the omission of default values are part of what is
 * tested. Policies and faces are read leniently, a bad value being dropped on its own, while a
 * group raises an error for a broken field yet leaves out single members or bans that do not read.
 * The last test covers the title and role rules and the request that creates a group.
 */
#include <gtest/gtest.h>

#include "group_models.h"
#include "wire_test_util.h"

using namespace pelk;
using namespace pelk::test;

namespace {

// Exactly 32 lowercase hex digits, the form the face tests accept as a media id.
const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Spliced into group documents whose output must equal their input, so its keys have to stay in
// the order toJson writes them.
constexpr const char* kMember = R"({"user":{"id":1,"username":"ann","displayName":"A","bio":"","online":false},)"
                                R"("role":"owner","joinedAt":100})";

}  // namespace

TEST(GroupPolicyTest, LenientReading) {
  struct Case {
    const char* json;
    const char* written;  // toJson of the policy read
  };
  // A switch counts as off just for a real JSON false: 0, null and the string "false" all leave it
  // at its default. Defaults are not written, which is why {"writers":"ADMINS","photos":0} comes
  // back as {}. The fifth case shows that output order is fixed and does not follow the input.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {R"({"writers":"ADMINS","photos":0})", "{}"},
      {R"({"writers":"admins"})", R"({"writers":"admins"})"},
      {R"({"writers":5,"photos":null,"stickers":"false","circles":false,"voice":false})",
       R"({"circles":false,"voice":false})"},
      {R"({"voice":false,"photos":false,"writers":"admins"})", R"({"writers":"admins","photos":false,"voice":false})"},
      {"7", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumped(GroupPolicy::fromJson(rawOf(c.json)).toJson()), c.written) << c.json;

  // tryParse gives nothing when no setting differs from the default, even though the input is a
  // proper object; fromJson returns an open policy for the same text.
  EXPECT_FALSE(GroupPolicy::tryParse(rawOf(R"({"writers":"ADMINS","photos":0})")).has_value());
  EXPECT_FALSE(GroupPolicy::tryParse(rawOf(R"("admins")")).has_value());
  const auto stickers = GroupPolicy::tryParse(rawOf(R"({"stickers":false})"));
  ASSERT_TRUE(stickers.has_value());
  EXPECT_EQ(dumped(stickers->toJson()), R"({"stickers":false})");
}

TEST(GroupPolicyTest, CopyWith) {
  const auto p = GroupPolicy{}.copyWith({.writers = QStringLiteral("admins"), .circles = false});
  EXPECT_EQ(dumped(p.toJson()), R"({"writers":"admins","circles":false})");
  // Putting the two changed settings back to their defaults makes the policy open again, since
  // isOpen looks at the values and not at whether they were set.
  EXPECT_TRUE(p.copyWith({.writers = QStringLiteral("all"), .circles = true}).isOpen());
}

TEST(GroupFaceTest, LenientReading) {
  const auto f = GroupFace::fromJson(rawOf(R"({"bg":["x",-1,16777216,255,256,7],"avatar":"0123456789ABCDEF0123456789abcdef",)"
                                          R"("avatarAnim":"0123456789abcdef0123456789abcde","cover":"0123456789abcdef0123456789abcdef"})"));
  // "x", -1 and 16777216 (one above 0xFFFFFF) are dropped, then 255 and 256 fill the two places,
  // so the valid 7 no longer fits.
  EXPECT_EQ(f.bg, (std::vector<quint32>{255, 256}));
  // The avatar fails for its uppercase letters and avatarAnim for having 31 digits; neither stops
  // the cover from being read.
  EXPECT_FALSE(f.avatar.has_value());
  EXPECT_FALSE(f.avatarAnim.has_value());
  EXPECT_EQ(f.cover, kId);
  EXPECT_EQ(dumped(f.toJson()), R"({"bg":[255,256],"cover":"0123456789abcdef0123456789abcdef"})");

  // 1.0 is a float in JSON and is not taken as a colour, although its value is whole.
  EXPECT_EQ(GroupFace::fromJson(rawOf(R"({"bg":[1.0,2,3]})")).bg, (std::vector<quint32>{2, 3}));
  EXPECT_FALSE(GroupFace::tryParse(rawOf(R"({"bg":"x","avatar":"0123456789ABCDEF0123456789ABCDEF","cover":5})")));
  EXPECT_FALSE(GroupFace::tryParse(rawOf("[1]")));
  EXPECT_EQ(GroupFace::mediaId(Json(ss(kId))), kId);
  EXPECT_FALSE(GroupFace::mediaId(Json(5)));
}

TEST(GroupFaceTest, CopyWithEqualityAndHash) {
  const GroupFace f{{1, 2}, kId, kId, kId};
  // When a new value and its clear flag are both given, the clear flag wins.
  const auto cleared = f.copyWith({.cover = QStringLiteral("ffffffffffffffffffffffffffffffff"), .clearCover = true});
  EXPECT_FALSE(cleared.cover.has_value());
  EXPECT_EQ(cleared.avatar, kId);
  EXPECT_EQ(cleared.bg, f.bg);
  const auto replaced = f.copyWith({.avatar = QStringLiteral("ffffffffffffffffffffffffffffffff"), .clearAvatarAnim = true});
  EXPECT_EQ(replaced.avatar, QStringLiteral("ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(replaced.avatarAnim.has_value());

  const GroupFace same{{1, 2}, kId, kId, kId};
  EXPECT_EQ(f, same);
  EXPECT_EQ(qHash(f), qHash(same));
  // The order of the colours counts, so {2, 1} is a different face from {1, 2}.
  EXPECT_NE(f, (GroupFace{{2, 1}, kId, kId, kId}));
  EXPECT_NE(f, (GroupFace{{1}, kId, kId, kId}));
}

TEST(GroupDtoTest, MinimalGroupLeavesOutDefaults) {
  const std::string text = std::string(R"({"id":3,"title":"T","members":[)") + kMember + "]}";
  const auto g = GroupDto::fromJson(J::decode(QByteArray::fromStdString(text)));
  EXPECT_TRUE(g.bans.empty());
  EXPECT_TRUE(g.face.isEmpty());
  EXPECT_TRUE(g.policy.isOpen());
  // Empty bans, an empty face and an open policy are absent from the output, so the short text
  // returns unchanged.
  EXPECT_EQ(dumped(g.toJson()), text);
}

TEST(GroupDtoTest, FullGroupRoundTrip) {
  const std::string text =
      std::string(R"({"id":3,"title":"T","members":[)") + kMember +
      R"(,{"user":{"id":2,"username":"bob","displayName":"B","bio":"","online":false},"role":"member","joinedAt":200,)"
      R"("silencedUntil":300}],"createdBy":1,"about":"a","face":{"bg":[1]},"policy":{"photos":false},"invite":"code",)"
      R"("bans":[{"id":9,"username":"eve","displayName":"E","bio":"","online":false}]})";
  const auto g = GroupDto::fromJson(J::decode(QByteArray::fromStdString(text)));
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members[1].silencedUntil, 300);
  EXPECT_EQ(dumped(g.toJson()), text);

  // An empty optional in the argument means "keep", so removing the invite takes its own flag. The
  // policy can be reset by passing a default one.
  const auto changed = g.copyWith({.title = QStringLiteral("N"), .policy = GroupPolicy{}, .clearInvite = true});
  EXPECT_EQ(changed.title, "N");
  EXPECT_TRUE(changed.policy.isOpen());
  EXPECT_FALSE(changed.invite.has_value());
  EXPECT_EQ(changed.about, "a");
  EXPECT_EQ(changed.bans.size(), 1u);
  EXPECT_EQ(g.copyWith({.invite = QStringLiteral("new")}).invite, QStringLiteral("new"));
  EXPECT_EQ(g.copyWith({}).invite, QStringLiteral("code"));
}

TEST(GroupDtoTest, ReadErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // members must be present and be a list. The other two cases break fields that may be missing,
  // but not hold a wrong type.
  const std::vector<Case> cases = {
      {R"({"id":3,"title":"T"})", "поле members: ожидался список"},
      {R"({"id":3,"title":"T","members":[],"bans":"x"})", "поле bans: ожидался список"},
      {R"({"id":3,"title":"T","members":[],"createdBy":"1"})", "поле createdBy: ожидалось целое число"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatError([&] { GroupDto::fromJson(jsonOf(c.json)); }), QString::fromUtf8(c.message)) << c.json;
  }
}

// A member or a ban that does not read costs only itself.
TEST(GroupDtoTest, UnreadableMembersAndBansAreLeftOut) {
  const auto g = GroupDto::fromJson(jsonOf(
      R"({"id":3,"title":"T","members":[{"user":{"id":1,"username":"a","displayName":"A"},"role":"owner","joinedAt":1},)"
      R"({"role":"member","joinedAt":2},{"user":{"id":4,"username":"d","displayName":"D"},"role":"member"},5,)"
      R"({"user":{"id":2,"username":"b","displayName":"B"},"role":"member","joinedAt":3}],)"
      R"("bans":[{"id":1},{"id":9,"username":"eve","displayName":"E"}]})"));
  // Of five elements, the second lacks user, the third lacks joinedAt and the fourth is a number,
  // which leaves ids 1 and 2. A missing bio or online does not cost a member its place.
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members[0].user.id, 1);
  EXPECT_EQ(g.members[1].user.id, 2);
  // The first ban has an id but no names, so just the one with id 9 remains.
  ASSERT_EQ(g.bans.size(), 1u);
  EXPECT_EQ(g.bans[0].id, 9);
}

TEST(GroupRulesTest, TitleAndRoles) {
  // The length is taken after trimming: 67 characters with the spaces, 64 without, which is the
  // longest title allowed.
  EXPECT_EQ(GroupRules::checkTitle(QStringLiteral("  ") + QString(64, QLatin1Char('x')) + QStringLiteral(" ")), std::nullopt);
  EXPECT_EQ(GroupRules::checkTitle(QString(65, QLatin1Char('x'))), QStringLiteral("Название — не длиннее 64 знаков"));
  EXPECT_EQ(GroupRules::checkTitle(QStringLiteral("   ")), QStringLiteral("Название не может быть пустым"));
  // Lengths are UTF-16 code units: 33 emoji are 66 units.
  QString emoji;
  for (int i = 0; i < 33; ++i) emoji += QString::fromUtf8("😀");
  EXPECT_EQ(GroupRules::checkTitle(emoji), QStringLiteral("Название — не длиннее 64 знаков"));

  EXPECT_TRUE(GroupRole::canManage(QStringLiteral("owner")));
  EXPECT_TRUE(GroupRole::canManage(QStringLiteral("admin")));
  EXPECT_FALSE(GroupRole::canManage(QStringLiteral("member")));
  // Roles are compared with case, so "Admin" grants nothing.
  EXPECT_FALSE(GroupRole::canManage(QStringLiteral("Admin")));

  // The member ids are written in the order given, not sorted.
  EXPECT_EQ(dumped(CreateGroupRequest{QStringLiteral("T"), {3, 1}}.toJson()), R"({"title":"T","memberIds":[3,1]})");
}
