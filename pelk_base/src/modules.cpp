#include "modules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "log.h"

namespace pelk::modules {

namespace {

struct Opened {
  void* library = nullptr;  // never closed: its code may run until the process ends
  QString error;
};

QMutex& lock() {
  static QMutex m;
  return m;
}

// By the path the file was found at, links resolved: a module opened from one folder stays
// open when another folder is asked later. Never destroyed, so the libraries it holds stay
// reachable until the process ends.
QHash<QString, Opened>& opened() {
  static auto* files = new QHash<QString, Opened>;
  return *files;
}

QString& buildFolder() {
  static QString folder;
  return folder;
}

// A buffer size for the reentrant user database calls.
std::size_t startSize(int name) {
  const long size = ::sysconf(name);
  return size > 0 ? std::size_t(size) : 1024;
}

constexpr std::size_t kMaxEntrySize = 1 << 20;

// A reentrant database lookup (getpwuid_r, getgrgid_r) into `entry`, its strings in `buffer`,
// which grows while they do not fit; nullptr when there is no such entry.
template <typename Entry, typename Lookup>
Entry* lookUp(Lookup call, int sizeName, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(startSize(sizeName));
  Entry* found = nullptr;
  int rc;
  while ((rc = call(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < kMaxEntrySize) {
    buffer.resize(buffer.size() * 2);
  }
  return rc == 0 ? found : nullptr;
}

class SystemAccounts final : public Accounts {
 public:
  std::optional<User> user(uid_t uid) const override {
    std::vector<char> buffer;
    passwd entry{};
    const auto call = [uid](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); };
    if (!lookUp(call, _SC_GETPW_R_SIZE_MAX, entry, buffer)) return std::nullopt;
    return User{QByteArray(entry.pw_name), entry.pw_uid, entry.pw_gid};
  }

  // The enumeration has one position per process; callers hold the loader's lock.
  std::vector<Group> groups(gid_t gid) const override {
    std::vector<Group> out;
    std::vector<char> buffer(startSize(_SC_GETGR_R_SIZE_MAX));
    ::setgrent();
    for (;;) {
      struct group entry {};
      struct group* found = nullptr;
      const int rc = ::getgrent_r(&entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < kMaxEntrySize) {
        buffer.resize(buffer.size() * 2);  // the same entry comes again
        continue;
      }
      if (rc == ENOENT) break;
      if (rc != 0 || !found) {
        out.clear();  // a database read only in part says nothing
        break;
      }
      if (entry.gr_gid != gid) continue;
      Group g{QByteArray(entry.gr_name), {}};
      for (char** member = entry.gr_mem; member && *member; ++member) g.members << QByteArray(*member);
      out.push_back(std::move(g));
    }
    ::endgrent();
    return out;
  }

  // The enumeration has one position per process; callers hold the loader's lock.
  bool primaryOfAnother(gid_t gid, uid_t uid) const override {
    bool another = false;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
      if (entry->pw_gid == gid && entry->pw_uid != uid) {
        another = true;
        break;
      }
    }
    ::endpwent();
    return another;
  }
};

// The database the checks read, and what it said of each group asked (it rarely changes).
struct AccountsView {
  std::shared_ptr<const Accounts> accounts = std::make_shared<SystemAccounts>();
  QHash<gid_t, bool> privateGroups;
};

AccountsView& accountsView() {
  static auto* view = new AccountsView;
  return *view;
}

// Whether only the user may write through group `gid`: the user's primary group, every entry
// of that number named like the user with no other member (a second name given the same
// number may list members of its own), and nobody else's primary group.
bool privateGroup(gid_t gid) {
  AccountsView& view = accountsView();
  if (auto known = view.privateGroups.constFind(gid); known != view.privateGroups.cend()) return *known;
  const uid_t me = ::getuid();
  const auto user = view.accounts->user(me);
  const auto entries = user ? view.accounts->groups(gid) : std::vector<Accounts::Group>{};
  const auto alone = [&](const Accounts::Group& group) {
    return group.name == user->name && std::all_of(group.members.cbegin(), group.members.cend(), [&](const QByteArray& member) {
             return member == user->name;
           });
  };
  const bool mine = user && user->group == gid && !entries.empty() &&
                    std::all_of(entries.cbegin(), entries.cend(), alone) && !view.accounts->primaryOfAnother(gid, me);
  view.privateGroups.insert(gid, mine);
  return mine;
}

// The access list's binary form as the kernel gives it: a version, then entries of a tag, the
// permission bits and a user or group number, all little-endian.
constexpr quint32 kAclVersion = 2;
constexpr quint16 kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10;
constexpr quint16 kAclWrite = 0x02;
constexpr std::size_t kAclHeader = 4, kAclEntry = 8;

quint32 littleEndian(const unsigned char* at, int bytes) {
  quint32 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

enum class AclWrite { none, others, unreadable };

// Whether the access list of the open entry `fd` lets a named user other than the owner and
// the user, or a named group that is not the user's private one, write it (within the mask).
// The mode's group bits show only the mask, so such a grant looks like the group's.
AclWrite aclWrite(int fd, const struct stat& st) {
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
  std::vector<unsigned char> acl(kAclHeader + 32 * kAclEntry);
  ssize_t size;
  while ((size = ::getxattr(self.constData(), "system.posix_acl_access", acl.data(), acl.size())) < 0 && errno == ERANGE &&
         acl.size() < kMaxEntrySize) {
    acl.resize(acl.size() * 2);
  }
  if (size < 0) return errno == ENODATA || errno == ENOTSUP ? AclWrite::none : AclWrite::unreadable;
  const std::size_t n = std::size_t(size);
  if (n < kAclHeader || (n - kAclHeader) % kAclEntry != 0 || littleEndian(acl.data(), 4) != kAclVersion) {
    return AclWrite::unreadable;
  }
  quint16 mask = 0xffff;
  for (std::size_t at = kAclHeader; at < n; at += kAclEntry) {
    if (littleEndian(acl.data() + at, 2) == kAclMask) mask = quint16(littleEndian(acl.data() + at + 2, 2));
  }
  for (std::size_t at = kAclHeader; at < n; at += kAclEntry) {
    const quint16 tag = quint16(littleEndian(acl.data() + at, 2));
    const quint16 perm = quint16(littleEndian(acl.data() + at + 2, 2));
    const quint32 id = littleEndian(acl.data() + at + 4, 4);
    if (!(perm & mask & kAclWrite)) continue;
    if (tag == kAclUser && id != st.st_uid && id != ::getuid()) return AclWrite::others;
    if (tag == kAclGroup && !privateGroup(gid_t(id))) return AclWrite::others;
  }
  return AclWrite::none;
}

// Why an entry of the way to a module may have been put or changed by someone else, or
// nothing; `fd` is the entry, opened. A link's own mode means nothing; only whose it is.
QString refusal(int fd, const struct stat& st, const QString& at, bool file) {
  const bool link = S_ISLNK(st.st_mode);
  if (file && !link && !S_ISREG(st.st_mode)) return at + QStringLiteral(": не обычный файл");
  if (st.st_uid != ::getuid() && st.st_uid != 0) return at + QStringLiteral(": владелец — другой пользователь");
  if (link || (!file && (st.st_mode & S_ISVTX))) return {};
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !privateGroup(st.st_gid))) {
    return at + QStringLiteral(": открыт на запись другим");
  }
  switch (aclWrite(fd, st)) {
    case AclWrite::none:
      return {};
    case AclWrite::others:
      return at + QStringLiteral(": открыт на запись другим");
    case AclWrite::unreadable:
      return at + QStringLiteral(": права доступа не читаются");
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : _fd(fd) {}
  Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  int release() { return std::exchange(_fd, -1); }

 private:
  void reset() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  int _fd;
};

// A folder on the way, opened and checked, and its name in the one above.
struct Step {
  Fd fd;
  QByteArray name;
};

struct Walk {
  bool found = false;  // the name leads to something
  QString why;         // the first reason not to trust it; empty when trusted
  QString path;        // where the file is, links resolved
  Fd file;             // the file (an O_PATH descriptor) when found and trusted
};

QString shown(const std::vector<Step>& way, const QByteArray& name) {
  QByteArray out;
  for (std::size_t i = 1; i < way.size(); ++i) out += '/' + way[i].name;
  if (!name.isEmpty()) out += '/' + name;
  return out.isEmpty() ? QStringLiteral("/") : QFile::decodeName(out);
}

constexpr int kMaxLinks = 40;

// Goes from the root to `path` one name at a time, each opened inside the folder before it
// without following a link, and checks every folder, link and the file itself as it comes to
// them. A link is followed by its text from the folder that holds it (or from the root), so
// nothing is reached through a name that was not checked. After a refusal the walk only goes on
// to learn whether the name leads anywhere. The caller holds the loader's lock.
Walk walk(const QString& path) {
  Walk w;
  const auto note = [&](const QString& why) {
    if (w.why.isEmpty()) w.why = why;
  };
  const auto failed = [&](const QString& at) {
    w.found = true;
    note(at + QStringLiteral(": нет доступа"));
    return std::move(w);
  };
  std::deque<QByteArray> todo;
  for (const QByteArray& name : QFile::encodeName(QDir::current().absoluteFilePath(path)).split('/')) {
    if (!name.isEmpty()) todo.push_back(name);
  }
  std::vector<Step> way;
  way.push_back({Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}});
  struct stat st {};
  if (!way[0].fd.valid() || ::fstat(way[0].fd.get(), &st) != 0) return failed(QStringLiteral("/"));
  note(refusal(way[0].fd.get(), st, QStringLiteral("/"), false));
  int links = 0;
  while (!todo.empty()) {
    const QByteArray name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const QString at = shown(way, name);
    Fd entry(::openat(way.back().fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return w;
      return failed(at);
    }
    if (::fstat(entry.get(), &st) != 0) return failed(at);
    if (S_ISLNK(st.st_mode)) {
      note(refusal(entry.get(), st, at, false));
      if (++links > kMaxLinks) {
        w.found = true;
        note(at + QStringLiteral(": слишком много ссылок"));
        return w;
      }
      QByteArray target(PATH_MAX, '\0');
      const ssize_t size = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (size <= 0 || size >= target.size()) return failed(at);
      target.truncate(size);
      if (target.startsWith('/')) way.erase(way.begin() + 1, way.end());
      const QByteArrayList names = target.split('/');
      for (auto it = names.crbegin(); it != names.crend(); ++it) {
        if (!it->isEmpty()) todo.push_front(*it);
      }
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return w;  // a name below a file: nothing there
      note(refusal(entry.get(), st, at, false));
      way.push_back({std::move(entry), name});
      continue;
    }
    w.found = true;
    w.path = at;
    note(refusal(entry.get(), st, at, true));
    if (w.why.isEmpty()) w.file = std::move(entry);
    return w;
  }
  // The way ends in a folder.
  w.found = true;
  note(shown(way, {}) + QStringLiteral(": не обычный файл"));
  return w;
}

// The module at the end of a trusted walk, loaded from the very file that was checked: the
// loader opens it again through the process's own descriptor, so no name is looked up twice.
// The descriptor stays open while the library is, since the loader knows the library by it.
Opened& load(const QString& name, Walk& w) {
  auto it = opened().find(w.path);
  if (it != opened().end()) return *it;
  Opened o;
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(w.file.get());
  if (void* library = ::dlopen(self.constData(), RTLD_LAZY | RTLD_LOCAL)) {
    o.library = library;
    w.file.release();
  } else {
    o.error = QStringLiteral("модуль %1 не открывается").arg(name);
    const char* why = ::dlerror();
    debugLog(o.error, why ? QString::fromLocal8Bit(why) : QString());
  }
  return *opened().insert(w.path, o);
}

}  // namespace

void setBuildFolder(const QString& folder) {
  QMutexLocker locked(&lock());
  buildFolder() = folder;
}

QStringList folders() {
  const QString chosen = qEnvironmentVariable("PELK_MODULE_DIR");
  if (!chosen.isEmpty()) return {chosen};
  QStringList out;
  if (QCoreApplication::instance()) out << QCoreApplication::applicationDirPath();
  QString build;
  {
    QMutexLocker locked(&lock());
    build = buildFolder();
  }
  if (!build.isEmpty() && !out.contains(build)) out << build;
  return out;
}

void setAccounts(std::shared_ptr<const Accounts> accounts) {
  QMutexLocker locked(&lock());
  AccountsView& view = accountsView();
  view.accounts = accounts ? std::move(accounts) : std::make_shared<SystemAccounts>();
  view.privateGroups.clear();
}

QString untrusted(const QString& path) {
  QMutexLocker locked(&lock());
  const Walk w = walk(path);
  if (!w.found) return path + QStringLiteral(": нет файла");
  return w.why;
}

void* resolve(const QString& name, const char* symbol, QString* error) {
  const QString file = QStringLiteral("lib%1.so").arg(name);
  const QStringList where = folders();
  QMutexLocker locked(&lock());
  for (const QString& folder : where) {
    Walk w = walk(folder + QLatin1Char('/') + file);
    if (!w.found) continue;
    // Code that someone else could have put or changed never runs as this user.
    if (!w.why.isEmpty()) {
      if (error) *error = QStringLiteral("модуль %1 отклонён").arg(name);
      debugLog(QStringLiteral("модуль %1 отклонён").arg(name), w.why);
      return nullptr;
    }
    const Opened& module = load(name, w);
    if (!module.library) {
      if (error) *error = module.error;
      return nullptr;
    }
    void* found = ::dlsym(module.library, symbol);
    if (!found && error) *error = QStringLiteral("модуль %1 без %2").arg(name, QString::fromLatin1(symbol));
    return found;
  }
  if (error) *error = QStringLiteral("нет модуля %1").arg(name);
  return nullptr;
}

}  // namespace pelk::modules
