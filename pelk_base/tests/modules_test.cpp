// The module loader opens only files that nobody but the user (or root) could have put or
// changed: the file, every folder on the way to it and every link followed, checked through the
// one open file that is then loaded.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "log.h"
#include "modules.h"

using namespace pelk;

namespace {

constexpr uid_t kNobody = 65534;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// The test module copied to `folder` as lib<name>.so, with the file's mode.
QString placeModule(const QString& folder, const QString& name, mode_t mode = 0644,
                    const char* from = PELK_TEST_MODULE) {
  const QString path = QDir(folder).filePath(QStringLiteral("lib%1.so").arg(name));
  EXPECT_TRUE(QFile::copy(QString::fromUtf8(from), path));
  ::chmod(native(path).constData(), mode);
  return path;
}

void setMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(native(path).constData(), mode), 0); }

// Gives the path to another user; false where the test may not (not run as root).
bool giveAway(const QString& path) { return ::lchown(native(path).constData(), kNobody, kNobody) == 0; }

gid_t groupOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(native(path).constData(), &st), 0);
  return st.st_gid;
}

// Points `link` at `target` in one step, as someone swapping it would.
bool pointAt(const QString& link, const QString& target) {
  const QByteArray spare = native(link + QStringLiteral(".new"));
  ::unlink(spare.constData());
  return ::symlink(native(target).constData(), spare.constData()) == 0 && ::rename(spare.constData(), native(link).constData()) == 0;
}

// The user database as the loader reads it: the user, their primary group (the group the
// test's files get) and whoever else the rows put in it.
struct FakeAccounts : modules::Accounts {
  gid_t gid = 0;
  User me;
  Group primary;
  std::vector<Group> sameNumber;  // further entries given the group's number
  bool anotherPrimary = false;    // another user's primary group too

  std::optional<User> user(uid_t uid) const override {
    if (uid == me.uid) return me;
    return std::nullopt;
  }
  std::vector<Group> groups(gid_t g) const override {
    if (g != gid) return {};
    std::vector<Group> out{primary};
    out.insert(out.end(), sameNumber.begin(), sameNumber.end());
    return out;
  }
  bool primaryOfAnother(gid_t g, uid_t uid) const override { return g == gid && uid == me.uid && anotherPrimary; }
};

class ModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    setMode(root.path(), 0700);
    folder = root.filePath(QStringLiteral("modules"));
    ASSERT_TRUE(QDir().mkpath(folder));
    setMode(folder, 0755);
    qputenv("PELK_MODULE_DIR", native(folder));
    setLogSink([this](const QString& line) { log << line; });
    // By default the files' group has another member, so what the group may write others may.
    accounts->gid = groupOf(folder);
    accounts->me = {"pelk-tester", ::getuid(), accounts->gid};
    accounts->primary = {"pelk-tester", {"ivan"}};
    modules::setAccounts(accounts);
  }
  void TearDown() override {
    modules::setAccounts(nullptr);
    setLogSink({});
    qunsetenv("PELK_MODULE_DIR");
  }
  // The accounts after a row changed them (the loader keeps what it learnt of a group).
  void reshape(const std::function<void(FakeAccounts&)>& shape) {
    auto changed = std::make_shared<FakeAccounts>(*accounts);
    shape(*changed);
    accounts = changed;
    modules::setAccounts(accounts);
  }

  QTemporaryDir root;
  QString folder;
  QStringList log;
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
};

TEST_F(ModuleFolderTest, AModuleOfTheUserOpens) {
  placeModule(folder, QStringLiteral("pelk_test_own"));
  QString error;
  auto answer = modules::function<int (*)()>(QStringLiteral("pelk_test_own"), "pelk_test_answer", &error);
  ASSERT_TRUE(answer) << error.toStdString();
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(log.isEmpty());
  // A name that leads nowhere is a missing module, not a refused one.
  EXPECT_EQ(modules::resolve(QStringLiteral("pelk_test_none"), "pelk_test_answer", &error), nullptr);
  EXPECT_EQ(error, QStringLiteral("нет модуля pelk_test_none"));
  EXPECT_TRUE(log.isEmpty());
}

TEST_F(ModuleFolderTest, AModuleOthersCouldHavePutOrChangedIsRefused) {
  const auto chmodFolder = [&](mode_t mode) { return [&, mode](const QString&) { return ::chmod(native(folder).constData(), mode) == 0; }; };
  const auto chmodFile = [](mode_t mode) { return [mode](const QString& file) { return ::chmod(native(file).constData(), mode) == 0; }; };
  const auto privateGroup = [](FakeAccounts& a) { a.primary.members.clear(); };
  struct Case {
    const char* what;
    std::function<void(FakeAccounts&)> accounts;
    std::function<bool(const QString& file)> spoil;  // false: cannot be arranged here
    QString why;                                      // the end of the log line; empty: it opens
  };
  const QString open = QStringLiteral(": открыт на запись другим");
  const Case cases[] = {
      {"a folder anyone may write", {}, chmodFolder(0777), open},
      {"a folder higher up anyone may write", {},
       [&](const QString&) { return ::chmod(native(root.path()).constData(), 0777) == 0; }, open},
      {"a file anyone may write", {}, chmodFile(0666), open},
      {"a file of another user", {}, giveAway, QStringLiteral(": владелец — другой пользователь")},
      {"a folder of another user", {}, [&](const QString&) { return giveAway(folder); },
       QStringLiteral(": владелец — другой пользователь")},
      // The group: the user's private one may write, a group another user has may not.
      {"a folder its private group may write", privateGroup, chmodFolder(0775), {}},
      {"a file its private group may write", privateGroup, chmodFile(0664), {}},
      {"a folder higher up its private group may write", privateGroup,
       [&](const QString&) { return ::chmod(native(root.path()).constData(), 0770) == 0; }, {}},
      {"a private group's folder anyone may write", privateGroup, chmodFolder(0777), open},
      {"a folder a group with another member may write", {}, chmodFolder(0775), open},
      {"a file a group with another member may write", {}, chmodFile(0664), open},
      {"a group that is also another user's primary group",
       [](FakeAccounts& a) {
         a.primary.members.clear();
         a.anotherPrimary = true;
       },
       chmodFolder(0775), open},
      {"a group named otherwise", [](FakeAccounts& a) { a.primary = {"staff", {}}; }, chmodFolder(0775), open},
      // A number given twice: whoever the other entry lists is in the group as well.
      {"a file of a group whose number another entry with a member has",
       [](FakeAccounts& a) {
         a.primary.members.clear();
         a.sameNumber = {{"shared", {"ivan"}}};
       },
       chmodFile(0775), open},
      {"a group whose number another name has",
       [](FakeAccounts& a) {
         a.primary.members.clear();
         a.sameNumber = {{"shared", {}}};
       },
       chmodFolder(0775), open},
      {"the user's group listed twice, the user its only member",
       [](FakeAccounts& a) {
         a.primary.members = {"pelk-tester"};
         a.sameNumber = {{"pelk-tester", {"pelk-tester"}}};
       },
       chmodFile(0775), {}},
      {"a group that is not the user's primary one",
       [](FakeAccounts& a) {
         a.primary.members.clear();
         a.me.group = a.gid + 1;
       },
       chmodFolder(0775), open},
      {"a group the database does not know", [](FakeAccounts& a) { a.gid += 1; }, chmodFolder(0775), open},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reshape([&](FakeAccounts& a) {
      a.gid = groupOf(folder);
      a.me = {"pelk-tester", ::getuid(), a.gid};
      a.primary = {"pelk-tester", {"ivan"}};
      a.sameNumber.clear();
      a.anotherPrimary = false;
      if (c.accounts) c.accounts(a);
    });
    // A file name of its own each time: nothing is taken from what an earlier case opened.
    const QString name = QStringLiteral("pelk_test_%1").arg(++n);
    const QString file = placeModule(folder, name);
    if (!c.spoil(file)) {
      SUCCEED() << "only root can arrange this: " << c.what;
      continue;
    }
    log.clear();
    QString error;
    void* found = modules::resolve(name, "pelk_test_answer", &error);
    if (c.why.isEmpty()) {
      EXPECT_NE(found, nullptr) << error.toStdString();
      EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
      EXPECT_EQ(modules::untrusted(file), QString());
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(error, QStringLiteral("модуль %1 отклонён").arg(name));
      ASSERT_EQ(log.size(), 1);
      EXPECT_TRUE(log[0].startsWith(QStringLiteral("модуль %1 отклонён: ").arg(name))) << log[0].toStdString();
      EXPECT_TRUE(log[0].endsWith(c.why)) << log[0].toStdString();
    }
    // Put right, the same file opens.
    ::chown(native(folder).constData(), ::getuid(), ::getgid());
    ::chown(native(file).constData(), ::getuid(), ::getgid());
    setMode(root.path(), 0700);
    setMode(folder, 0755);
    setMode(file, 0644);
    EXPECT_NE(modules::resolve(name, "pelk_test_answer", &error), nullptr) << error.toStdString();
  }
}

// An access list in the kernel's binary form, as setfacl writes it: the owner may do anything,
// the file's group and others read and search, and `named` users and groups as given, within
// `mask`.
struct Named {
  bool group;
  quint32 id;
  quint16 perm;  // 4 read, 2 write, 1 execute
};
QByteArray accessList(const std::vector<Named>& named, quint16 mask) {
  QByteArray out;
  const auto put = [&](quint32 v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(char((v >> (8 * i)) & 0xff));
  };
  const auto entry = [&](quint16 tag, quint16 perm, quint32 id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  constexpr quint32 kNoId = 0xffffffff;
  put(2, 4);
  entry(0x01, 7, kNoId);
  for (const Named& n : named) {
    if (!n.group) entry(0x02, n.perm, n.id);
  }
  entry(0x04, 5, kNoId);
  for (const Named& n : named) {
    if (n.group) entry(0x08, n.perm, n.id);
  }
  entry(0x10, mask, kNoId);
  entry(0x20, 5, kNoId);
  return out;
}

// 0, or why the file system took no access list.
int setAccessList(const QString& path, const QByteArray& list) {
  return ::setxattr(native(path).constData(), "system.posix_acl_access", list.constData(), list.size(), 0) == 0 ? 0 : errno;
}

// The mode shows an access list's grant only as the group's write (its mask): where the files'
// group is the user's private one, a list that lets another user or group write is still refused.
TEST_F(ModuleFolderTest, AnAccessListThatLetsAnotherWriteIsRefused) {
  reshape([](FakeAccounts& a) { a.primary.members.clear(); });
  const QString probe = root.filePath(QStringLiteral("probe"));
  ASSERT_TRUE(QFile(probe).open(QIODevice::WriteOnly));
  if (const int e = setAccessList(probe, accessList({{false, kNobody, 6}}, 6)); e == ENOTSUP) {
    GTEST_SKIP() << "the file system of " << root.path().toStdString() << " keeps no access lists";
  } else {
    ASSERT_EQ(e, 0) << std::strerror(e);
  }
  struct Case {
    const char* what;
    bool onFolder;
    std::vector<Named> named;
    quint16 mask;
    bool opens;
  };
  const gid_t own = groupOf(folder);
  const Case cases[] = {
      {"another user may write the file", false, {{false, kNobody, 6}}, 6, false},
      {"another user may write the folder", true, {{false, kNobody, 7}}, 7, false},
      {"another group may write the file", false, {{true, kNobody, 6}}, 6, false},
      {"the user's private group named in the list may write", false, {{true, own, 6}}, 6, true},
      {"the mask takes another user's write away", false, {{false, kNobody, 6}}, 4, true},
      {"another user may only read", true, {{false, kNobody, 5}}, 5, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString name = QStringLiteral("pelk_test_acl_%1").arg(++n);
    const QString file = placeModule(folder, name);
    const QString spoilt = c.onFolder ? folder : file;
    ASSERT_EQ(setAccessList(spoilt, accessList(c.named, c.mask)), 0);
    log.clear();
    QString error;
    void* found = modules::resolve(name, "pelk_test_answer", &error);
    if (c.opens) {
      EXPECT_NE(found, nullptr) << error.toStdString();
      EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(error, QStringLiteral("модуль %1 отклонён").arg(name));
      ASSERT_EQ(log.size(), 1);
      EXPECT_TRUE(log[0].endsWith(QFileInfo(spoilt).fileName() + QStringLiteral(": открыт на запись другим")))
          << log[0].toStdString();
    }
    // Without the list, the same file opens.
    ASSERT_EQ(::removexattr(native(spoilt).constData(), "system.posix_acl_access"), 0);
    setMode(folder, 0755);
    EXPECT_NE(modules::resolve(name, "pelk_test_answer", &error), nullptr) << error.toStdString();
  }
}

// A folder with the sticky bit (as /tmp is) lets others add only entries of their own: a
// folder of the user inside it is still the user's alone.
TEST_F(ModuleFolderTest, AFolderOfTheUserInsideAStickySharedFolderIsTrusted) {
  setMode(root.path(), 01777);
  const QString file = placeModule(folder, QStringLiteral("pelk_test_sticky"));
  EXPECT_EQ(modules::untrusted(file), QString());
  EXPECT_TRUE(modules::resolve(QStringLiteral("pelk_test_sticky"), "pelk_test_answer"));
  // The module's own folder may be such a folder too; the module itself may not be open.
  setMode(folder, 01777);
  EXPECT_EQ(modules::untrusted(file), QString());
  setMode(file, 0666);
  EXPECT_TRUE(modules::untrusted(file).endsWith(QStringLiteral(": открыт на запись другим")));
}

// A link is followed from the folder that holds it, and only where the user alone could have
// made it; what it leads to is checked as any other way.
TEST_F(ModuleFolderTest, ALinkIsFollowedOnlyWhereTheUserAloneCouldHaveMadeIt) {
  const QString mine = root.filePath(QStringLiteral("mine"));
  ASSERT_TRUE(QDir().mkpath(mine));
  setMode(mine, 0755);
  placeModule(mine, QStringLiteral("pelk_test_target"));
  const QString shared = root.filePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkpath(shared));
  setMode(shared, 0777);
  placeModule(shared, QStringLiteral("pelk_test_theirs"));
  struct Case {
    const char* what;
    QString target;                              // what lib<name>.so in the module folder points at
    std::function<bool(const QString&)> spoil;  // false: cannot be arranged here
    QString why;                                 // the end of the log line; empty: it opens
  };
  const auto none = [](const QString&) { return true; };
  const Case cases[] = {
      {"to a file of the user's", mine + QStringLiteral("/libpelk_test_target.so"), none, {}},
      {"relative, through the folder above", QStringLiteral("../mine/./libpelk_test_target.so"), none, {}},
      {"through another link of the user's", root.filePath(QStringLiteral("hop")),
       [&](const QString&) { return pointAt(root.filePath(QStringLiteral("hop")), QStringLiteral("mine/libpelk_test_target.so")); },
       {}},
      {"into a folder others may write", shared + QStringLiteral("/libpelk_test_theirs.so"), none,
       QStringLiteral("/shared: открыт на запись другим")},
      {"to a link that leads back to itself", root.filePath(QStringLiteral("loop")),
       [&](const QString&) { return pointAt(root.filePath(QStringLiteral("loop")), QStringLiteral("loop")); },
       QStringLiteral(": слишком много ссылок")},
      {"a link another user made in a sticky folder", mine + QStringLiteral("/libpelk_test_target.so"),
       [&](const QString& link) { return ::chmod(native(folder).constData(), 01777) == 0 && giveAway(link); },
       QStringLiteral(": владелец — другой пользователь")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString name = QStringLiteral("pelk_test_link_%1").arg(++n);
    const QString link = QDir(folder).filePath(QStringLiteral("lib%1.so").arg(name));
    ASSERT_TRUE(pointAt(link, c.target));
    if (!c.spoil(link)) {
      SUCCEED() << "only root can arrange this: " << c.what;
      continue;
    }
    log.clear();
    QString error;
    auto answer = modules::function<int (*)()>(name, "pelk_test_answer", &error);
    if (c.why.isEmpty()) {
      ASSERT_TRUE(answer) << error.toStdString();
      EXPECT_EQ(answer(), 42);
      EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
    } else {
      EXPECT_FALSE(answer);
      EXPECT_EQ(error, QStringLiteral("модуль %1 отклонён").arg(name));
      ASSERT_EQ(log.size(), 1);
      EXPECT_TRUE(log[0].endsWith(c.why)) << log[0].toStdString();
    }
    setMode(folder, 0755);
  }
}

// Someone who may write a folder on the way swaps a link between the user's module and their
// own while the program resolves it again and again: the program never runs their code.
TEST_F(ModuleFolderTest, ALinkSwappedWhereAnotherUserMayWriteNeverLoadsTheirFile) {
  struct Opening {
    const char* what;
    mode_t mode;
    bool toAnotherUser;
  };
  const Opening openings[] = {
      {"anyone may write it", 0777, false},
      {"a group another user has may write it", 0775, false},  // the fixture's group has "ivan"
      {"it belongs to another user", 0755, true},
  };
  enum class Layout { theName, theFolder, theFile };
  const std::pair<const char*, Layout> layouts[] = {
      {"the module's name is the link", Layout::theName},
      {"the module folder is reached through the link", Layout::theFolder},
      {"the user's name leads to the link", Layout::theFile},
  };
  const QString name = QStringLiteral("pelk_test_swap");
  const QString file = QStringLiteral("lib%1.so").arg(name);
  const QString trusted = placeModule(folder, name);
  int n = 0;
  for (const Opening& opening : openings) {
    for (const auto& [layoutName, layout] : layouts) {
      SCOPED_TRACE(std::string(opening.what) + ", " + layoutName);
      const QString shared = root.filePath(QStringLiteral("shared%1").arg(++n));
      const QString evil = shared + QStringLiteral("/evil");
      ASSERT_TRUE(QDir().mkpath(evil));
      setMode(evil, 0755);
      const QString foreign = placeModule(evil, name, 0755, PELK_TEST_FOREIGN_MODULE);
      // The link someone else may swap, its two targets, and where the program looks.
      QString link, mineTarget, theirTarget, modulesAt = shared;
      switch (layout) {
        case Layout::theName:
          link = shared + u'/' + file, mineTarget = trusted, theirTarget = foreign;
          break;
        case Layout::theFolder:
          link = shared + QStringLiteral("/modules"), mineTarget = folder, theirTarget = evil, modulesAt = link;
          break;
        case Layout::theFile: {
          link = shared + QStringLiteral("/current.so"), mineTarget = trusted, theirTarget = foreign;
          modulesAt = root.filePath(QStringLiteral("mine%1").arg(n));
          ASSERT_TRUE(QDir().mkpath(modulesAt));
          setMode(modulesAt, 0755);
          ASSERT_TRUE(pointAt(modulesAt + u'/' + file, link));
          break;
        }
      }
      ASSERT_TRUE(pointAt(link, mineTarget));
      setMode(shared, opening.mode);
      if (opening.toAnotherUser && !giveAway(shared)) {
        SUCCEED() << "only root can arrange this: " << opening.what;
        continue;
      }
      qputenv("PELK_MODULE_DIR", native(modulesAt));
      log.clear();
      std::atomic<bool> stop = false;
      std::atomic<int> swaps = 0;
      std::thread swapper([&] {
        while (!stop) {
          pointAt(link, theirTarget);
          pointAt(link, mineTarget);
          ++swaps;
        }
      });
      // Both sides many times over, however the machine shares its time between them.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int resolves = 0, found = 0;
      for (; (resolves < 200 || swaps < 200) && std::chrono::steady_clock::now() < deadline; ++resolves) {
        QString error;
        if (modules::resolve(name, "pelk_test_answer", &error)) ++found;
      }
      stop = true;
      swapper.join();
      EXPECT_EQ(found, 0);
      EXPECT_GE(swaps, 200);
      EXPECT_EQ(log.size(), resolves);
      for (const QString& line : log) {
        if (!line.startsWith(QStringLiteral("модуль %1 отклонён: ").arg(name))) {
          ADD_FAILURE() << line.toStdString();
          break;
        }
      }
      EXPECT_EQ(std::getenv("PELK_TEST_FOREIGN_RAN"), nullptr);
      EXPECT_EQ(::dlopen(native(foreign).constData(), RTLD_NOW | RTLD_NOLOAD), nullptr);
      // Once only the user may write it, the same way leads to the user's module.
      ::lchown(native(shared).constData(), ::getuid(), ::getgid());
      setMode(shared, 0755);
      ASSERT_TRUE(pointAt(link, mineTarget));
      log.clear();
      auto answer = modules::function<int (*)()>(name, "pelk_test_answer");
      ASSERT_TRUE(answer) << log.join(u'\n').toStdString();
      EXPECT_EQ(answer(), 42);
    }
  }
}

TEST(ModuleFolders, TheBuildFolderIsSearchedOnlyWhenNamed) {
  qunsetenv("PELK_MODULE_DIR");
  // The suites' main() names the build's module folder; the program's never does.
  const QStringList named = modules::folders();
  ASSERT_EQ(named.size(), 2);
  EXPECT_EQ(named[0], QCoreApplication::applicationDirPath());
  modules::setBuildFolder({});
  EXPECT_EQ(modules::folders(), QStringList{QCoreApplication::applicationDirPath()});
  modules::setBuildFolder(named[1]);
  // A chosen folder is searched alone.
  qputenv("PELK_MODULE_DIR", "/opt/pelk-modules");
  EXPECT_EQ(modules::folders(), QStringList{QStringLiteral("/opt/pelk-modules")});
  qunsetenv("PELK_MODULE_DIR");
}

}  // namespace
