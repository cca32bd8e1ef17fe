// The owner's administration routes: what media the server stores and its removal by upload
// time, run as a job that advances a little with each status poll.
#include "server_admin.h"

#include "server_accounts.h"
#include "server_media.h"
#include "server_transfers.h"

namespace pelk::testserver {

namespace {

// Makes both the preview tokens and the job ids; the two are looked up in separate maps, so one
// cannot stand in for the other.
QString randomId() { return randomHex(12); }

// Answers for a caller who is not the owner; true when the request may go on.
bool owner(TestServer& s, const Request& r, Reply& reply) {
  if (!r.userId) {
    reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    return false;
  }
  // Accounts are kept in a map ordered by id and addUser hands ids out in rising order, so the
  // first entry is the earliest account still present. With accounts 1, 2 and 3 only caller 1
  // passes.
  const auto& users = s.area<Accounts>().users;
  if (users.empty() || users.begin()->first != *r.userId) {
    reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Команда доступна только владельцу сервера"));
    return false;
  }
  return true;
}

}  // namespace

void registerAdminRoutes(TestServer& server) {
  TestServer* s = &server;
  server.route("GET", QStringLiteral("/api/admin/memory"), [s](const Request& r, const Params&, Reply& reply) {
    if (!owner(*s, r, reply)) return;
    const auto& admin = s->area<AdminArea>();
    qint64 used = 0;
    for (const auto& [id, bytes] : media(*s).blobs) used += bytes.size();
    Json out{{"used", used}, {"files", qint64(media(*s).blobs.size())}, {"limit", admin.limit}};
    // The disk figure goes out as an integer, as a fractional number or not at all, but
    // "available" below is worked out from the whole figure in each case.
    if (admin.diskFreeForm == AdminArea::DiskFree::whole) out["diskFree"] = admin.diskFree;
    if (admin.diskFreeForm == AdminArea::DiskFree::fraction) out["diskFree"] = double(admin.diskFree) + 0.7;
    out["reserve"] = admin.reserve;
    // The tighter of two bounds wins: with a limit of 10 GiB, 4 GiB used, 50 GiB free on disk and
    // a reserve of 1 GiB, min(6, 49) gives 6 GiB. Use above the limit gives 0, not a negative
    // number.
    out["available"] = std::max<qint64>(0, std::min(admin.limit - used, admin.diskFree - admin.reserve));
    reply.json(200, out);
  });

  server.route("POST", QStringLiteral("/api/admin/clear/preview"), [s](const Request& r, const Params&, Reply& reply) {
    if (!owner(*s, r, reply)) return;
    const auto body = r.json();
    if (!body || !(*body)["from"].is_number_integer() || !(*body)["until"].is_number_integer() ||
        (*body)["from"].get<qint64>() >= (*body)["until"].get<qint64>()) {
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверный период"));
    }
    const qint64 from = (*body)["from"].get<qint64>(), until = (*body)["until"].get<qint64>();
    // Files of which a device that still exists announced a copy.
    std::set<QString> copied;
    const auto& devices = s->area<Accounts>().devices;
    for (const auto& copy : transfers(*s).copies)
      if (devices.count(copy.device)) copied.insert(copy.id);
    qint64 files = 0, bytes = 0, withoutReplica = 0;
    const auto& area = media(*s);
    for (const auto& [id, at] : area.uploadedAt) {
      auto blob = area.blobs.find(id);
      // An upload time may outlast its blob, so such entries are passed over. The period includes
      // from and excludes until, which lets adjoining periods share a border without counting a
      // file twice.
      if (blob == area.blobs.end() || at < from || at >= until) continue;
      ++files;
      bytes += blob->second.size();
      if (!copied.count(id)) ++withoutReplica;
    }
    // Only the period is stored under the token, not the files counted here; confirming selects
    // them afresh, so its list can differ from these figures.
    const QString token = randomId();
    s->area<AdminArea>().previews[token] = {from, until};
    reply.json(200, Json{{"files", files}, {"bytes", bytes}, {"withoutReplica", withoutReplica}, {"token", ss(token)}});
  });

  server.route("POST", QStringLiteral("/api/admin/clear/confirm"), [s](const Request& r, const Params&, Reply& reply) {
    if (!owner(*s, r, reply)) return;
    auto& admin = s->area<AdminArea>();
    const auto body = r.json();
    const QString token = body && (*body)["token"].is_string() ? QString::fromStdString((*body)["token"].get<std::string>()) : QString();
    auto it = admin.previews.find(token);
    if (it == admin.previews.end()) {
      return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Предпросмотр устарел, начните заново"));
    }
    // The bounds are copied out before the erase, which ends the iterator. Erasing makes the token
    // good for one confirmation: a second one gets the 404 above.
    const auto [from, until] = it->second;
    admin.previews.erase(it);
    admin.confirms << token;
    AdminArea::Job job;
    // The list is fixed here, so a file uploaded later is not touched by the job, whatever its
    // time.
    for (const auto& [id, at] : media(*s).uploadedAt) {
      if (at >= from && at < until && media(*s).blobs.count(id)) job.files.push_back(id);
    }
    const QString id = randomId();
    admin.jobs[id] = std::move(job);
    reply.json(200, Json{{"job", ss(id)}});
  });

  server.route("GET", QStringLiteral("/api/admin/clear/{job}"), [s](const Request& r, const Params& p, Reply& reply) {
    if (!owner(*s, r, reply)) return;
    auto& admin = s->area<AdminArea>();
    // An injected failure is answered before the job is looked up, so it uses up one of failPolls
    // and leaves the job's progress as it was.
    if (admin.failPolls > 0) {
      --admin.failPolls;
      return reply.error(500, QStringLiteral("internal"), QStringLiteral("Сбой сервера"));
    }
    auto it = admin.jobs.find(p.value(QStringLiteral("job")));
    if (it == admin.jobs.end()) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Задача не найдена"));
    AdminArea::Job& job = it->second;
    auto& area = media(*s);
    // removed + failed doubles as the position in the list. Five files at two per poll stand at 2,
    // then 4, then 5, and the third poll reports done.
    for (int n = 0; n < admin.perPoll && !job.done; ++n) {
      const qint64 next = job.removed + job.failed;
      if (next >= qint64(job.files.size())) break;
      const QString id = job.files[size_t(next)];
      auto blob = area.blobs.find(id);
      // A file that went away after the confirmation counts as failed, which still moves the
      // position on; otherwise the job would stay at it forever.
      if (blob == area.blobs.end()) {
        ++job.failed;
        continue;
      }
      job.bytes += blob->second.size();
      forgetMedia(*s, id);
      ++job.removed;
    }
    // Worked out after the loop, so the poll that takes the last file already says done, and a job
    // with no files is done at its first poll.
    job.done = job.removed + job.failed >= qint64(job.files.size());
    reply.json(200, Json{{"done", job.done},
                         {"removed", job.removed},
                         {"total", qint64(job.files.size())},
                         {"bytes", job.bytes},
                         {"failed", job.failed}});
  });
}

}  // namespace pelk::testserver
