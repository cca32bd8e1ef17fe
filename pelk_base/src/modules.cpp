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

  std::optional<Group> group(gid_t gid) const override {
    std::vector<char> buffer;
    struct group entry {};
    const auto call = [gid](struct group* e, char* b, std::size_t n, struct group** f) {
      return ::getgrgid_r(gid, e, b, n, f);
    };
    if (!lookUp(call, _SC_GETGR_R_SIZE_MAX, entry, buffer)) return std::nullopt;
    Group out{QByteArray(entry.gr_name), {}};
    for (char** member = entry.gr_mem; member && *member; ++member) out.members << QByteArray(*member);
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

// Whether only the user may write through group `gid`: the user's primary group, named like
// the user, with no other member, and nobody else's primary group.
bool privateGroup(gid_t gid) {
  AccountsView& view = accountsView();
  if (auto known = view.privateGroups.constFind(gid); known != view.privateGroups.cend()) return *known;
  const uid_t me = ::getuid();
  const auto user = view.accounts->user(me);
  const auto group = view.accounts->group(gid);
  const bool mine = user && group && user->group == gid && group->name == user->name &&
                    std::all_of(group->members.cbegin(), group->members.cend(),
                                [&](const QByteArray& member) { return member == user->name; }) &&
                    !view.accounts->primaryOfAnother(gid, me);
  view.privateGroups.insert(gid, mine);
  return mine;
}

// Why an entry of the way to a module may have been put or changed by someone else, or
// nothing. A link's own mode means nothing; only whose it is.
QString refusal(const struct stat& st, const QString& at, bool file) {
  const bool link = S_ISLNK(st.st_mode);
  if (file && !link && !S_ISREG(st.st_mode)) return at + QStringLiteral(": не обычный файл");
  if (st.st_uid != ::getuid() && st.st_uid != 0) return at + QStringLiteral(": владелец — другой пользователь");
  if (link || (!file && (st.st_mode & S_ISVTX))) return {};
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !privateGroup(st.st_gid))) {
    return at + QStringLiteral(": открыт на запись другим");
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
  note(refusal(st, QStringLiteral("/"), false));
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
      note(refusal(st, at, false));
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
      note(refusal(st, at, false));
      way.push_back({std::move(entry), name});
      continue;
    }
    w.found = true;
    w.path = at;
    note(refusal(st, at, true));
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
