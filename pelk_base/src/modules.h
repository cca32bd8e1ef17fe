#pragma once
#include <QByteArrayList>
#include <QString>
#include <memory>
#include <optional>
#include <vector>
#include <sys/types.h>

// The program's own shared libraries that carry a heavy stack (playback, video work, calls,
// QR codes, SSH). Each is opened the first time a feature needs it and exports one C
// function that gives the feature its implementation.
namespace pelk::modules {

// Where lib<name>.so is looked for: $PELK_MODULE_DIR alone when it is set, else the
// executable's own folder, then the build folder when one was named (below).
QStringList folders();

// Names the build tree's module folder, searched after the executable's own. Only the test
// executables and a build made for development name one; the program never carries it.
void setBuildFolder(const QString& folder);

// The system's user and group database, as far as the checks below read it.
class Accounts {
 public:
  struct User {
    QByteArray name;
    uid_t uid = 0;
    gid_t group = 0;  // the primary group
  };
  struct Group {
    QByteArray name;
    QByteArrayList members;  // the members besides those whose primary group it is
  };
  virtual ~Accounts() = default;
  virtual std::optional<User> user(uid_t uid) const = 0;
  // Every entry of group number `gid`: a number given to more than one name has them all.
  // Empty when there is none or the database could not be read.
  virtual std::vector<Group> groups(gid_t gid) const = 0;
  // Whether a user other than `uid` has `gid` as their primary group.
  virtual bool primaryOfAnother(gid_t gid, uid_t uid) const = 0;
};

// Replaces the system's database for the checks (tests); nullptr restores the system's.
void setAccounts(std::shared_ptr<const Accounts> accounts);

// Why the file at `path` may not be opened as a module, or nothing when it may: the file,
// every folder on the way to it from the root and every symbolic link followed must belong to
// the user or to root, and nobody else may write them. A folder with the sticky bit (such as
// /tmp) only lets others add entries of their own; the group may write where the group is the
// user's private one (every entry of its number named like the user with no other member, and
// nobody else's primary group). An access list may let only the owner, the user and the user's
// private group write.
QString untrusted(const QString& path);

// The exported function `symbol` of module `name`, opened once per file and never closed.
// The file is opened once, checked as untrusted() says through that one open file and the
// folders it was reached through, and that same file is loaded. nullptr when the module or
// the function is missing or the file is not trusted (with a log line); *error then says which.
void* resolve(const QString& name, const char* symbol, QString* error = nullptr);

// resolve() as a typed function pointer.
template <typename F>
F function(const QString& name, const char* symbol, QString* error = nullptr) {
  return reinterpret_cast<F>(resolve(name, symbol, error));
}

// What a module's function `T* symbol()` gives (its table of entry points or a new object);
// nullptr when the module is missing.
template <typename T>
T* make(const QString& name, const char* symbol, QString* error = nullptr) {
  auto entry = function<T* (*)()>(name, symbol, error);
  return entry ? entry() : nullptr;
}

}  // namespace pelk::modules
