#pragma once
// The groups area of the test server: group chats over the chats area with roles, bans,
// silence and the writers policy. Tests reach it through server.area<Groups>().
#include <QString>
#include <map>
#include <set>

#include "json.h"

namespace pelk::testserver {

class TestServer;

struct Groups {
  struct Member {
    QString role;  // "owner", "admin", "member"
    qint64 joinedAt = 0;
    qint64 silencedUntil = 0;
  };
  struct Group {
    QString title;
    QString about;
    Json face;    // null when none
    Json policy;  // null when open
    QString invite;
    qint64 createdBy = 0;
    std::map<qint64, Member> members;
    std::set<qint64> bans;
  };
  std::map<qint64, Group> groups;  // by chat id
};


}  // namespace pelk::testserver
