// Routes of groups: create, join by invite, settings, members, bans, silence and roles.
// Group chats live in the chats area; this area adds their summary fields and refuses
// posts of silenced members and of members when only admins write. Groups are kept with a
// data folder.
#include "server_groups.h"


#include "clock.h"

#include "server_accounts.h"
#include "server_chats.h"
#include "server_guard.h"
#include "server_limits.h"
#include "server_media.h"
#include "test_server.h"

namespace pelk::testserver {

namespace {

// The message is a UTF-8 literal with Cyrillic text, so it must go through fromUtf8; a Latin-1
// conversion would garble it.
void forbidden(Reply& reply, const char* message) {
  reply.error(403, QStringLiteral("forbidden"), QString::fromUtf8(message));
}
// Also the answer to a caller who is not a member, and to a target user who is not found, so the
// three cases look alike to the client.
void groupNotFound(Reply& reply) { reply.error(404, QStringLiteral("not_found"), QStringLiteral("Группа не найдена")); }
// Any other role, an empty string included, does not manage.
bool manages(const QString& role) { return role == QLatin1String("owner") || role == QLatin1String("admin"); }

const QString kGroup = QStringLiteral("group");
// Compared with QString::size, so it counts UTF-16 units, not bytes.
constexpr qsizetype kMaxAbout = bounds::kGroupAbout;

// A fresh invite code: 128 random bits as 32 lower-case hexadecimal digits.
QString newInvite() { return randomHex(16); }

// The stored form, read back by groupOfRecord; a field added to one must be added to the other. It
// holds bare user ids, unlike groupJson, which builds user objects for a viewer.
Json groupRecord(const Groups::Group& g) {
  Json members = Json::object();
  for (const auto& [user, m] : g.members) {
    // JSON object keys are strings, so the id is written as decimal text and parsed back with
    // stoll.
    members[std::to_string(user)] = Json{{"role", ss(m.role)}, {"joinedAt", m.joinedAt}, {"silencedUntil", m.silencedUntil}};
  }
  return Json{{"title", ss(g.title)}, {"about", ss(g.about)}, {"face", g.face}, {"policy", g.policy},
              {"invite", ss(g.invite)}, {"createdBy", g.createdBy}, {"members", members},
              {"bans", Json(std::vector<qint64>(g.bans.begin(), g.bans.end()))}};
}

// Absent fields take defaults, so a record without "bans" or "policy" still loads. Only "members"
// is required: at() throws when it is absent.
Groups::Group groupOfRecord(const Json& j) {
  Groups::Group g;
  g.title = qs(j.value("title", std::string()));
  g.about = qs(j.value("about", std::string()));
  g.face = j.value("face", Json());
  g.policy = j.value("policy", Json());
  g.invite = qs(j.value("invite", std::string()));
  g.createdBy = j.value("createdBy", qint64(0));
  for (const auto& [user, m] : j.at("members").items()) {
    g.members[std::stoll(user)] = {qs(m.value("role", std::string("member"))), m.value("joinedAt", qint64(0)),
                                   m.value("silencedUntil", qint64(0))};
  }
  for (const Json& b : j.value("bans", Json::array())) g.bans.insert(b.get<qint64>());
  return g;
}

// Registers how a group is written and read by its id as text. The callbacks keep a plain pointer,
// so the server must outlive them.
void keepGroups(TestServer& server) {
  TestServer* s = &server;
  server.keepJson(
      kGroup,
      [s](const QString& id) -> std::optional<Json> {
        const auto& groups = s->area<Groups>().groups;
        auto it = groups.find(id.toLongLong());
        // A group that was erased before its id was marked as changed has no record to give; the
        // leave hook below relies on this when the last member goes.
        if (it == groups.end()) return std::nullopt;
        return groupRecord(it->second);
      },
      [s](const QString& id, const Json& j) { s->area<Groups>().groups[id.toLongLong()] = groupOfRecord(j); });
}

// Helpers shared by the routes and hooks below. It holds no state but the server reference:
// groups, chats and accounts are fetched from their areas at each call, so nothing here can go
// stale.
class GroupsArea {
 public:
  explicit GroupsArea(TestServer& s) : s(s) {}
  TestServer& s;
  Groups& g() { return s.area<Groups>(); }
  Chats& c() { return s.area<Chats>(); }
  Accounts& a() { return s.area<Accounts>(); }

  // A member or banned id without an account yields just its id, so the list keeps its entry
  // instead of at() throwing.
  Json userJson(qint64 id, qint64 viewer) {
    return a().users.count(id) ? a().publicJson(a().users.at(id), s, viewer) : Json{{"id", id}};
  }

  // The full view with members and bans, as one user sees it. The routes that change members
  // answer with it, while creating, joining and changing settings answer with the chat summary.
  Json groupJson(qint64 id, const Groups::Group& gr, qint64 viewer) {
    Json members = Json::array(), bans = Json::array();
    for (const auto& [user, m] : gr.members) {
      members.push_back(Json{{"user", userJson(user, viewer)}, {"role", ss(m.role)}, {"joinedAt", m.joinedAt},
                             {"silencedUntil", m.silencedUntil}});
    }
    for (qint64 b : gr.bans) bans.push_back(userJson(b, viewer));
    Json j{{"id", id}, {"title", ss(gr.title)}, {"members", members}, {"createdBy", gr.createdBy},
           {"about", ss(gr.about)}, {"bans", bans}};
    // Unset look, rights and invite are left out rather than sent as null or empty, so a missing
    // "invite" means that the group is closed.
    if (!gr.face.is_null()) j["face"] = gr.face;
    if (!gr.policy.is_null()) j["policy"] = gr.policy;
    if (!gr.invite.isEmpty()) j["invite"] = ss(gr.invite);
    return j;
  }

  // Turns a chat summary into a group's in place. A chat without a group of the same id is left
  // untouched, which is how direct chats pass through the hook.
  void decorate(qint64 id, qint64 user, Json& j) {
    auto it = g().groups.find(id);
    if (it == g().groups.end()) return;
    const Groups::Group& gr = it->second;
    j["kind"] = "group";
    j.erase("peer");
    j["title"] = ss(gr.title);
    j["about"] = ss(gr.about);
    if (!gr.face.is_null()) j["face"] = gr.face;
    if (!gr.policy.is_null()) j["policy"] = gr.policy;
    if (!gr.invite.isEmpty()) j["invite"] = ss(gr.invite);
    // Role and silence belong to the reading user, so they are added only while that user is a
    // member.
    if (auto m = gr.members.find(user); m != gr.members.end()) {
      j["myRole"] = ss(m->second.role);
      j["silencedUntil"] = m->second.silencedUntil;
    }
  }

  // The group's chat as this device lists it: a change of the group keeps the last message,
  // the unread count and the read marks of each member's row.
  Json summary(qint64 id, qint64 device) { return c().summary(c().chats[id], device); }
  // The caller's device is looked up by session, because a summary carries the last message with
  // that device's key.
  Json summaryFor(const Request& r, qint64 id) { return summary(id, a().deviceOfSession.value(r.session)); }

  // Keeps the chat's member list (and the device maps) in step with the group.
  void syncMembers(qint64 id) {
    // The group's own member map is the source; both chat lists are rebuilt from it in full, so
    // joins and removals need no separate handling.
    std::vector<qint64> list;
    for (const auto& [user, m] : g().groups[id].members) list.push_back(user);
    // Creates the chat on first use, which is how a new group gets one. The id must then be set,
    // as a new entry starts with 0.
    Chats::Chat& chat = c().chats[id];
    chat.id = id;
    chat.group = true;
    chat.members = list;
    // The accounts area keeps its own copy of the list, so both must be replaced together.
    a().chats[id] = list;
  }

  // Sends one frame to each session whose device belongs to one of the users. The frame is built
  // anew per device, since a summary differs between two devices of the same user.
  void toUsers(const std::set<qint64>& users, const std::function<Json(qint64 device)>& build) {
    for (auto it = a().deviceOfSession.begin(); it != a().deviceOfSession.end(); ++it) {
      // A session whose device is unknown counts as user 0 and is passed over unless 0 was asked
      // for.
      const qint64 user = a().devices.count(it.value()) ? a().devices[it.value()].user : 0;
      if (!users.count(user)) continue;
      Json f = build(it.value());
      // The number is taken per frame, so two sessions told of the same change get different event
      // ids.
      f["eventId"] = "group-ev" + std::to_string(c().nextEvent++);
      s.sendFrameToSession(f, it.key());
    }
  }
  // The new summary to every member; every change of a group's members or settings ends
  // here, so it is also where the group and its chat are marked for keeping.
  void announce(qint64 id) {
    s.changed(kGroup, id);
    s.changed(QStringLiteral("chat"), id);
    // Reads the members as they are now: someone just removed gets nothing from here, which is why
    // removals call gone as well. After a change of members, syncMembers must have run first, as
    // the summary is built from the chat.
    std::set<qint64> users;
    for (const auto& [user, m] : g().groups[id].members) users.insert(user);
    toUsers(users, [&](qint64 device) { return Json{{"t", "chat"}, {"chat", summary(id, device)}}; });
  }
  // Tells every session of one user to drop the chat, a user that announce no longer reaches after
  // the removal.
  void gone(qint64 id, qint64 user) {
    toUsers({user}, [&](qint64) { return Json{{"t", "chat_gone"}, {"chatId", id}}; });
  }

  // The group and the caller's membership; nullptr after an answer.
  Groups::Group* groupOf(const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) {
      reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
      return nullptr;
    }
    // Text that is no number becomes 0, and the chat counter that gives group ids starts at 1, so
    // a malformed id ends in the same 404.
    auto it = g().groups.find(p.value(QStringLiteral("id")).toLongLong());
    if (it == g().groups.end() || !it->second.members.count(*r.userId)) {
      groupNotFound(reply);
      return nullptr;
    }
    return &it->second;
  }
  // As groupOf, but also requires the owner or an admin. On nullptr the answer has already been
  // given, so callers must return without replying again.
  Groups::Group* managedBy(const Request& r, const Params& p, Reply& reply) {
    Groups::Group* gr = groupOf(r, p, reply);
    // groupOf has just found the caller among the members, so the index here adds no entry.
    if (gr && !manages(gr->members[*r.userId].role)) {
      forbidden(reply, "Это могут только владелец и администраторы");
      return nullptr;
    }
    return gr;
  }
  // Whether the caller outranks the target member (owner > admin > member).
  static int rank(const QString& role) {
    // Owner is 2, admin 1, anything else 0. Callers compare with >=, so equals cannot act on each
    // other: an admin against an admin is 1 >= 1 and is refused.
    return role == QLatin1String("owner") ? 2 : role == QLatin1String("admin") ? 1 : 0;
  }

  // Writes the trimmed title to the output even when it then refuses it, so callers pass a group
  // that is not stored yet or a copy. Spaces alone trim to empty and are refused; 64 UTF-16 units
  // pass.
  static bool titleOk(const Json& body, QString& title, Reply& reply) {
    title = qs(body.value("title", std::string())).trimmed();
    if (title.isEmpty() || title.size() > 64) {
      reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверное название"));
      return false;
    }
    return true;
  }
  // A silence end of 0 lies in the past for the check in refusePost, so a new member may write at
  // once.
  Groups::Member newMember(const char* role) { return Groups::Member{QString::fromLatin1(role), Clock::current().nowMs(), 0}; }
};

}  // namespace

// Installs the hooks that the chats and media areas call, then the routes. The lambdas share one
// GroupsArea and keep it alive through the shared pointer.
void registerGroupRoutes(TestServer& server) {
  keepGroups(server);
  auto area = std::make_shared<GroupsArea>(server);
  Chats& chats = server.area<Chats>();
  // Answers false for a chat that is no group and for a user outside the group.
  server.area<MediaArea>().manages = [area](qint64 chat, qint64 user) {
    auto it = area->g().groups.find(chat);
    if (it == area->g().groups.end()) return false;
    auto m = it->second.members.find(user);
    return m != it->second.members.end() && manages(m->second.role);
  };
  chats.decorate = [area](const Chats::Chat& chat, qint64 user, Json& j) { area->decorate(chat.id, user, j); };
  chats.refusePost = [area](const Chats::Chat& chat, qint64 user) -> QString {
    auto it = area->g().groups.find(chat.id);
    if (it == area->g().groups.end()) return {};
    const Groups::Member& m = it->second.members[user];
    // The end is exclusive: with an end of 5000 the member is refused at 4999 and may write at
    // 5000. This comes before the policy, so a silenced admin is refused too.
    if (m.silencedUntil > Clock::current().nowMs()) return QStringLiteral("Вам запрещено писать в эту группу");
    const Json& policy = it->second.policy;
    // The policy is null until it is set, and value() throws on a null, hence the object check
    // first. Without a policy, or without "writers" in it, everyone may write.
    if (policy.is_object() && policy.value("writers", std::string("all")) == "admins" && !manages(m.role)) {
      return QStringLiteral("Писать могут только администраторы");
    }
    return {};
  };

  server.route("GET", QStringLiteral("/api/groups/{id}"), [area](const Request& r, const Params& p, Reply& reply) {
    if (auto* gr = area->groupOf(r, p, reply)) reply.json(200, area->groupJson(p.value(QStringLiteral("id")).toLongLong(), *gr, *r.userId));
  });

  server.route("POST", QStringLiteral("/api/groups"), [area](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    const Json body = r.json().value_or(Json::object());
    Groups::Group gr;
    // The title is checked before an id is taken, so a refused request uses up no chat number.
    if (!GroupsArea::titleOk(body, gr.title, reply)) return;
    gr.createdBy = *r.userId;
    // The creator goes in first; a memberIds list that names the creator again is then skipped and
    // cannot turn the owner into a member.
    gr.members[*r.userId] = area->newMember("owner");
    if (body.contains("memberIds") && body["memberIds"].is_array()) {
      for (const Json& id : body["memberIds"]) {
        // Entries that are not integers become 0. Unknown users and repeats are dropped silently:
        // with only user 7 known, [7, "x", 7] adds 7 once.
        const qint64 user = id.is_number_integer() ? id.get<qint64>() : 0;
        if (area->a().users.count(user) && !gr.members.count(user)) gr.members[user] = area->newMember("member");
      }
    }
    // A group and its chat share one id, so it comes from the chat counter and cannot collide with
    // a direct chat.
    const qint64 id = area->c().nextChat++;
    gr.invite = newInvite();
    // Must be stored before the two calls below, which read the group back by its id.
    area->g().groups[id] = gr;
    area->syncMembers(id);
    area->announce(id);
    reply.json(200, area->summaryFor(r, id));
  });

  server.route("POST", QStringLiteral("/api/groups/join"), [area](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    const QString token = qs(r.json().value_or(Json::object()).value("token", std::string()));
    for (auto& [id, gr] : area->g().groups) {
      // A closed group has an empty invite, so without the empty check a request with no token
      // would match it and join.
      if (token.isEmpty() || gr.invite != token) continue;
      if (gr.bans.count(*r.userId)) return forbidden(reply, "Вы заблокированы в этой группе");
      // Someone already in the group keeps the role and join time and gets the summary as if just
      // joined.
      if (!gr.members.count(*r.userId)) gr.members[*r.userId] = area->newMember("member");
      const qint64 chat = id;
      area->syncMembers(chat);
      area->announce(chat);
      return reply.json(200, area->summaryFor(r, chat));
    }
    reply.error(404, QStringLiteral("not_found"), QStringLiteral("Приглашение не найдено"));
  });

  server.route("PATCH", QStringLiteral("/api/groups/{id}"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* gr = area->managedBy(r, p, reply);
    if (!gr) return;
    const Json body = r.json().value_or(Json::object());
    // Changes go to a copy that replaces the group only after every check, so a request with a
    // good title and a bad policy changes nothing.
    Groups::Group next = *gr;
    if (body.contains("title") && !GroupsArea::titleOk(body, next.title, reply)) return;
    if (body.contains("about")) next.about = qs(body.value("about", std::string()));
    if (body.contains("face")) next.face = body["face"];
    if (body.contains("policy")) next.policy = body["policy"];
    // The look and the rights are objects that every member's chat list carries: bounded.
    for (const Json* v : {&next.face, &next.policy}) {
      // Null is let through and clears the field. Anything else must be an object whose serialized
      // text fits the limit.
      if (!v->is_null() && (!v->is_object() || !fitsStored(*v) || v->dump().size() > bounds::kGroupLookBytes))
        return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверное оформление или права группы"));
    }
    if (next.about.size() > kMaxAbout)
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Описание — не длиннее %1 знаков").arg(kMaxAbout));
    // true opens the group (keeping a code it has), false closes it, "rotate" issues a new code.
    if (body.contains("invite")) {
      // Any other value, such as an unknown string or a number, leaves the invite as it is.
      const Json& invite = body["invite"];
      if (invite.is_boolean() && !invite.get<bool>()) {
        next.invite.clear();
      } else if ((invite.is_boolean() && next.invite.isEmpty()) || (invite.is_string() && invite.get<std::string>() == "rotate")) {
        next.invite = newInvite();
      }
    }
    *gr = next;
    const qint64 id = p.value(QStringLiteral("id")).toLongLong();
    // Members did not change, so syncMembers is not needed; this marks the group for keeping and
    // sends the new look.
    area->announce(id);
    reply.json(200, area->summaryFor(r, id));
  });

  server.route("POST", QStringLiteral("/api/groups/{id}/members"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* gr = area->managedBy(r, p, reply);
    if (!gr) return;
    const Json body = r.json().value_or(Json::object());
    // Ids are collected first and added after the loop, so one unknown or banned user refuses the
    // whole request with nobody added.
    std::vector<qint64> add;
    if (body.contains("userIds") && body["userIds"].is_array()) {
      for (const Json& id : body["userIds"]) {
        const qint64 user = id.is_number_integer() ? id.get<qint64>() : 0;
        if (!area->a().users.count(user)) return groupNotFound(reply);
        if (gr->bans.count(user)) return forbidden(reply, "Пользователь заблокирован в группе");
        add.push_back(user);
      }
    }
    for (qint64 user : add) {
      // Present members are passed over, which keeps their role, join time and silence; a repeated
      // id is harmless for the same reason.
      if (!gr->members.count(user)) gr->members[user] = area->newMember("member");
    }
    const qint64 id = p.value(QStringLiteral("id")).toLongLong();
    area->syncMembers(id);
    area->announce(id);
    reply.json(200, area->groupJson(id, *gr, *r.userId));
  });

  // Removes a member: by the member itself (leaving) or by someone of a higher rank.
  // Deleting a group chat is leaving it: the others keep the group and its history, which
  // goes only when the last member left.
  chats.leave = [area](const Chats::Chat& chat, qint64 user) {
    const qint64 id = chat.id;
    auto it = area->g().groups.find(id);
    if (it == area->g().groups.end()) return false;
    // Erased before the summaries are built, so that the others get a member list without the one
    // who left.
    it->second.members.erase(user);
    if (it->second.members.empty()) {
      area->g().groups.erase(it);
      // Marked after the erase, so that the record callback in keepGroups finds no group under
      // this id.
      area->s.changed(kGroup, id);
      return false;
    }
    area->syncMembers(id);
    area->gone(id, user);
    area->announce(id);
    return true;
  };

  auto remove = [area](const Request& r, const Params& p, Reply& reply, bool ban) {
    // A ban needs a manager at once. A plain removal starts from membership only, because members
    // may remove themselves; the rank check below covers removing others.
    auto* gr = ban ? area->managedBy(r, p, reply) : area->groupOf(r, p, reply);
    if (!gr) return;
    // A ban names its target in the body, a removal in the path. A ban without "userId" gives 0.
    const qint64 target = ban ? r.json().value_or(Json::object()).value("userId", qint64(0))
                              : p.value(QStringLiteral("uid")).toLongLong();
    const qint64 id = p.value(QStringLiteral("id")).toLongLong();
    const bool self = target == *r.userId;
    if (ban && self) return forbidden(reply, "Нельзя заблокировать себя");
    if (!self) {
      const int mine = GroupsArea::rank(gr->members[*r.userId].role);
      auto it = gr->members.find(target);
      // An admin (1) may remove a member (0) but not an admin or the owner. A target outside the
      // group passes the rank check, so a manager can ban someone who has not joined yet.
      if (mine < 1 || (it != gr->members.end() && GroupsArea::rank(it->second.role) >= mine)) {
        return forbidden(reply, "Недостаточно прав");
      }
    }
    // The erase happens in either case; finding nobody is a 404 only for a removal, as a ban may
    // name an outsider.
    if (!gr->members.erase(target) && !ban) return groupNotFound(reply);
    if (ban) gr->bans.insert(target);
    area->syncMembers(id);
    // Needed apart from announce, which goes only to those still in the group.
    area->gone(id, target);
    area->announce(id);
    reply.json(200, area->groupJson(id, *gr, *r.userId));
  };
  server.route("DELETE", QStringLiteral("/api/groups/{id}/members/{uid}"),
               [remove](const Request& r, const Params& p, Reply& reply) { remove(r, p, reply, false); });
  server.route("POST", QStringLiteral("/api/groups/{id}/bans"),
               [remove](const Request& r, const Params& p, Reply& reply) { remove(r, p, reply, true); });

  server.route("DELETE", QStringLiteral("/api/groups/{id}/bans/{uid}"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* gr = area->managedBy(r, p, reply);
    if (!gr) return;
    gr->bans.erase(p.value(QStringLiteral("uid")).toLongLong());
    // Only marked for keeping, without announce: the chat summary carries no bans, so members'
    // rows would not change. Lifting a ban does not bring the user back into the group.
    area->s.changed(kGroup, p.value(QStringLiteral("id")).toLongLong());
    reply.json(200, area->groupJson(p.value(QStringLiteral("id")).toLongLong(), *gr, *r.userId));
  });

  // Silence and roles: only of a member of a lower rank; roles only by the owner.
  auto memberChange = [area](const Request& r, const Params& p, Reply& reply, bool role) {
    auto* gr = area->managedBy(r, p, reply);
    if (!gr) return;
    auto it = gr->members.find(p.value(QStringLiteral("uid")).toLongLong());
    if (it == gr->members.end()) return groupNotFound(reply);
    const QString mine = gr->members[*r.userId].role;
    // Only the owner changes roles. Silence needs a strictly higher rank, so an admin can silence
    // a member but not an admin, the owner or themselves.
    if (role ? mine != QLatin1String("owner") : GroupsArea::rank(it->second.role) >= GroupsArea::rank(mine)) {
      return forbidden(reply, "Недостаточно прав");
    }
    const Json body = r.json().value_or(Json::object());
    if (role) {
      const QString next = qs(body.value("role", std::string()));
      // "owner" is not accepted, so this route cannot create a second owner.
      if (next != QLatin1String("admin") && next != QLatin1String("member")) {
        return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверная роль"));
      }
      it->second.role = next;
    } else {
      // In milliseconds, as refusePost compares it with the clock. A missing "until", 0 or a past
      // time lifts the silence.
      it->second.silencedUntil = body.value("until", qint64(0));
    }
    const qint64 id = p.value(QStringLiteral("id")).toLongLong();
    // Sends the member the new role or silence in their own summary and marks the group for
    // keeping.
    area->announce(id);
    reply.json(200, area->groupJson(id, *gr, *r.userId));
  };
  server.route("POST", QStringLiteral("/api/groups/{id}/members/{uid}/silence"),
               [memberChange](const Request& r, const Params& p, Reply& reply) { memberChange(r, p, reply, false); });
  server.route("POST", QStringLiteral("/api/groups/{id}/members/{uid}/role"),
               [memberChange](const Request& r, const Params& p, Reply& reply) { memberChange(r, p, reply, true); });
}

}  // namespace pelk::testserver
