// Personal names and pictures of contacts: stored per server and account, applied to every
// user handed out, pictures read from and deleted in the local picture folder.
#include <QDir>
#include <QFile>
#include <algorithm>
#include <functional>

#include "client_fixture.h"

namespace pelk::testing {
namespace {

// Checks that one account's private names and pictures for other users overlay the public
// profiles, survive only under that account and server, and leave nothing changed when refused.
// The fixture signs olga in and builds a UsersModel whose contacts() does the work; a save goes
// through it into the preferences, and the result is read back through cached() or visible() and
// from the stored document itself. Pictures are files in a temporary folder shared with the
// model's WallpaperStore. Users must be loaded with get() before cached() is dereferenced, and a
// document written past the model needs clearCache() before it shows.
const QString kA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaa.png");
const QString kB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbb.jpg");
const QString kC = QStringLiteral("cccccccccccccccccccccccc.webp");

// Entries store the bare id, while users handed out and bytes() carry it behind kPrefix, so
// expectations on shown pictures go through here.
QString ref(const QString& id) { return QLatin1String(PersonalContacts::kPrefix) + id; }

// With the default empty display name, a name seen after visible() can only have come from an
// entry.
UserPublic user(qint64 id, const QString& displayName = QString()) {
  UserPublic u;
  u.id = id;
  u.displayName = displayName;
  return u;
}

class PersonalContactsTest : public ClientFixture {
 public:
  // Accounts are seeded before olga signs in. The folder is created here because opening a QFile
  // for writing does not create missing directories.
  void SetUp() override {
    ClientFixture::SetUp();
    olga = seedUser(QStringLiteral("olga"), QStringLiteral("pw"));
    petr = seedUser(QStringLiteral("petr"), QStringLiteral("pw"));
    ivan = seedUser(QStringLiteral("ivan"), QStringLiteral("pw"));
    p = &profile();
    signIn(*p, QStringLiteral("olga"), QStringLiteral("pw"));
    pictures = dir.filePath(QStringLiteral("pictures"));
    ASSERT_TRUE(QDir().mkpath(pictures));
    users = std::make_unique<UsersModel>(*p->client, std::make_shared<WallpaperStore>(pictures));
  }
  // The model was built over *p->client, so it is destroyed before the base teardown runs.
  void TearDown() override {
    users.reset();
    ClientFixture::TearDown();
  }

  PersonalContacts& contacts() { return users->contacts(); }
  QString scope() { return contacts().scope(); }
  // Uses the scope of the account signed in at the moment of the call. The arguments replace the
  // whole entry: nullopt means no personal picture, not "keep the old one".
  void save(qint64 id, std::optional<QString> avatar, std::optional<QString> cover, const QString& name) {
    runTask(contacts().save(id, scope(), avatar, cover, name));
  }
  // The refusal text of a save, or the empty text when it went through.
  static QString refusal(PersonalContacts& c, qint64 id, const QString& scope, const QString& name) {
    try {
      // Both pictures are nullopt, so an empty name here asks for the entry to be removed;
      // FailedWriteKeepsEntriesAndPictures relies on that.
      runTask(c.save(id, scope, std::nullopt, std::nullopt, name));
    } catch (const StateError& e) {
      return e.message();
    }
    return {};
  }
  // Reads the preferences directly, past the model, and follows the current account: after a
  // switch it returns the other account's document. Nullopt means none was stored.
  std::optional<QString> stored() { return (*p)->prefs().personalContacts((*p)->server(), (*p)->ownId()); }
  // A missing document reads as {}, so this cannot tell "never stored" from "emptied"; use
  // stored() where that matters.
  Json storedJson() { return Json::parse(stored().value_or(QStringLiteral("{}")).toStdString()); }
  // The QFile destructor closes and flushes, so the bytes are on disk on return. A failed ASSERT
  // leaves only this helper, not the calling test.
  void writePicture(const QString& id, const QByteArray& bytes) {
    QFile f(QDir(pictures).filePath(id));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  bool pictureExists(const QString& id) const { return QFile::exists(QDir(pictures).filePath(id)); }
  QString bytesError(const QString& reference) {
    try {
      runTask(contacts().bytes(reference));
    } catch (const StateError& e) {
      return e.message();
    }
    return {};
  }

  qint64 olga = 0, petr = 0, ivan = 0;
  // Not owned. SaveRefusals calls profile() a second time and keeps using this pointer, so
  // existing profiles must stay where they are.
  Profile* p = nullptr;
  QString pictures;
  std::unique_ptr<UsersModel> users;
};

TEST_F(PersonalContactsTest, SavedEntryIsAppliedAndStoredPerAccount) {
  ASSERT_TRUE(runTask(users->get(petr)).has_value());
  EXPECT_EQ(scope(), (*p)->server() + QStringLiteral("|") + QString::number(olga));
  int notified = 0;
  QObject::connect(users.get(), &UsersModel::changed, [&] { ++notified; });

  // The surrounding spaces are trimmed before storing; both the shown name and the stored JSON
  // below hold the bare four letters.
  save(petr, kA, kC, QStringLiteral("  Петя  "));
  EXPECT_EQ(notified, 1);
  const UserPublic shown = *users->cached(petr);
  EXPECT_EQ(shown.displayName, QStringLiteral("Петя"));
  EXPECT_EQ(shown.avatar, ref(kA));
  EXPECT_EQ(shown.avatarAnim, ref(kA));  // no animated public picture over it
  EXPECT_EQ(shown.cover, ref(kC));
  EXPECT_EQ(shown.username, QStringLiteral("petr"));
  // The overlay does not touch the public copy, which is what lets the public name return once the
  // entry is removed.
  EXPECT_EQ(users->publicCached(petr)->displayName, QStringLiteral("petr"));
  const UserPublic uncached = user(petr);
  EXPECT_EQ(users->visible(uncached).displayName, QStringLiteral("Петя"));

  // Keys are decimal user ids as text, and pictures are stored without the prefix.
  const Json expected = {{std::to_string(petr), {{"name", "Петя"}, {"avatar", ss(kA)}, {"cover", ss(kC)}}}};
  EXPECT_EQ(storedJson(), expected);

  // Another model over the same client reads the stored entry.
  UsersModel again(*p->client, std::make_shared<WallpaperStore>(pictures));
  EXPECT_EQ(again.visible(uncached).displayName, QStringLiteral("Петя"));

  // A name alone leaves the pictures public.
  save(petr, std::nullopt, std::nullopt, QStringLiteral("Пётр"));
  // The earlier kA and kC are gone because the second save replaced the entry instead of merging
  // into it.
  EXPECT_EQ(users->cached(petr)->avatar, std::nullopt);
  EXPECT_EQ(users->cached(petr)->displayName, QStringLiteral("Пётр"));

  // An empty name and no pictures remove the entry entirely.
  save(petr, std::nullopt, std::nullopt, QStringLiteral("   "));
  EXPECT_EQ(storedJson(), Json::object());
  EXPECT_EQ(users->cached(petr)->displayName, QStringLiteral("petr"));
  EXPECT_TRUE(contacts().entry(petr).empty());
}

TEST_F(PersonalContactsTest, SaveRefusals) {
  Profile& signedOut = profile();
  UsersModel outUsers(*signedOut.client, std::make_shared<WallpaperStore>(pictures));
  struct Case {
    const char* name;
    qint64 user;
    QString scope;  // empty: the current one
    QString text;
    QString error;  // empty: saved
  };
  // Same user id on another server, so only the server half of the scope differs from the current
  // one.
  const QString other = QStringLiteral("https://elsewhere.example|") + QString::number(olga);
  // Length is counted after trimming and in characters: the second case is 2 + 80 + 1 = 83
  // characters raw but 80 trimmed, and 80 of these letters take 160 bytes in UTF-8. The accepted
  // cases come first, so the refusals run against an existing entry that they must leave alone.
  const std::vector<Case> cases = {
      {"80 characters", petr, {}, QString(80, QChar(u'я')), {}},
      {"80 characters in spaces", petr, {}, QStringLiteral("  ") + QString(80, QChar(u'я')) + QStringLiteral(" "), {}},
      {"81 characters", petr, {}, QString(81, QChar(u'я')), QStringLiteral("Имя — не больше 80 символов")},
      {"own id", olga, {}, QStringLiteral("Я"), QStringLiteral("Аккаунт изменился")},
      {"other scope", petr, other, QStringLiteral("Петя"), QStringLiteral("Аккаунт изменился")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the accepted ones change the document.
    const auto before = stored();
    const QString error = refusal(contacts(), c.user, c.scope.isEmpty() ? scope() : c.scope, c.text);
    EXPECT_EQ(error, c.error);
    if (!c.error.isEmpty()) {
      EXPECT_EQ(stored(), before);
    }
  }
  EXPECT_EQ(users->visible(user(petr)).displayName, QString(80, QChar(u'я')));

  // Nobody signed in on that installation.
  EXPECT_EQ(refusal(outUsers.contacts(), petr, outUsers.contacts().scope(), QStringLiteral("x")),
            QStringLiteral("Аккаунт изменился"));
}

TEST_F(PersonalContactsTest, EditorLeftOpenOverAnAccountSwitchWritesNothing) {
  save(petr, std::nullopt, std::nullopt, QStringLiteral("Петя"));
  // Captured before the switch, as an editor still open would hold it.
  const QString olgaScope = scope();
  const auto olgaStored = stored();
  runTask((*p)->addAccount());
  signIn(*p, QStringLiteral("ivan"), QStringLiteral("pw"));
  // Were the scopes equal, the refusal below would prove nothing. The server is the same, so the
  // user id makes the difference.
  ASSERT_NE(scope(), olgaScope);

  EXPECT_EQ(refusal(contacts(), petr, olgaScope, QStringLiteral("Другое")), QStringLiteral("Аккаунт изменился"));
  // stored() now looks under ivan, so this shows the text did not land in the new account; olga's
  // document has to be read by her id.
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ((*p)->prefs().personalContacts((*p)->server(), olga), olgaStored);
  // The other account sees none of olga's names.
  EXPECT_EQ(users->visible(user(petr, QStringLiteral("petr"))).displayName,
            QStringLiteral("petr"));
}

// Every change to the entries shows at once in the users handed out, over several users and
// both accounts of the installation.
TEST_F(PersonalContactsTest, ShownUsersFollowEveryChange) {
  ASSERT_TRUE(runTask(users->get(petr)).has_value());
  ASSERT_TRUE(runTask(users->get(ivan)).has_value());
  // Waits for both the new id and e2e().ready(), so later steps do not run on a half-finished
  // switch. A failed ASSERT returns from the lambda only.
  const auto switchTo = [&](qint64 id) {
    const auto saved = runTask((*p)->accounts().list());
    const auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedSession& s) { return s.userId == id; });
    ASSERT_NE(it, saved.end());
    runTask((*p)->switchAccount(*it));
    ASSERT_TRUE(waitUntil([&] { return (*p)->ownId() == id && (*p)->e2e().ready(); }));
  };
  // Puts the four overlaid fields in one line, "-" standing for no picture: ivan with kA as avatar
  // and kB as cover gives his name, ref(kA) twice, then ref(kB). The user must already be cached.
  const auto shown = [&](qint64 id) {
    const UserPublic u = *users->cached(id);
    return u.displayName + QLatin1Char(' ') + u.avatar.value_or(QStringLiteral("-")) + QLatin1Char(' ') +
           u.avatarAnim.value_or(QStringLiteral("-")) + QLatin1Char(' ') + u.cover.value_or(QStringLiteral("-"));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    QString petr, ivan, olga;  // each as shown(): name, avatar, animated avatar, cover
  };
  const QString a = ref(kA), b = ref(kB);
  // The steps build on one another, so moving or removing one changes what the later ones should
  // expect.
  const std::vector<Step> steps = {
      {"nothing stored", [] {}, "petr - - -", "ivan - - -", "olga - - -"},
      {"a name", [&] { save(petr, std::nullopt, std::nullopt, QStringLiteral("Петя")); }, "Петя - - -",
       "ivan - - -", "olga - - -"},
      {"pictures for another", [&] { save(ivan, kA, kB, {}); }, "Петя - - -",
       "ivan " + a + ' ' + a + ' ' + b, "olga - - -"},
      {"the name changed", [&] { save(petr, std::nullopt, kB, QStringLiteral("Пётр")); },
       "Пётр - - " + b, "ivan " + a + ' ' + a + ' ' + b, "olga - - -"},
      {"written by another copy",
       [&] {
         // Replaces the whole document, so ivan's pictures vanish too. If petr's id were 2, his
         // key would read "02"; that is not accepted as his id, and his public name returns.
         const QString doc = QStringLiteral(R"({"%1":{"name":"Ваня"},"0%2":{"name":"Петя"}})").arg(ivan).arg(petr);
         runTask((*p)->prefs().setPersonalContacts((*p)->server(), olga, doc));
         // The write went past the model, so its remembered entries are dropped to have the
         // document read again.
         contacts().clearCache();
       },
       "petr - - -", "Ваня - - -", "olga - - -"},
      {"another account",
       [&] {
         runTask((*p)->addAccount());
         signIn(*p, QStringLiteral("ivan"), QStringLiteral("pw"));
       },
       "petr - - -", "ivan - - -", "olga - - -"},
      {"a name in the other account", [&] { save(olga, std::nullopt, std::nullopt, QStringLiteral("Оля")); },
       "petr - - -", "ivan - - -", "Оля - - -"},
      {"back to the first", [&] { switchTo(olga); }, "petr - - -", "Ваня - - -", "olga - - -"},
      {"the entry removed", [&] { save(ivan, std::nullopt, std::nullopt, {}); }, "petr - - -", "ivan - - -",
       "olga - - -"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Runs after the change because shown() dereferences the cached user; olga, unlike petr and
    // ivan, was not loaded at the top.
    ASSERT_TRUE(users->cached(olga) || runTask(users->get(olga)).has_value());
    EXPECT_EQ(shown(petr), step.petr);
    EXPECT_EQ(shown(ivan), step.ivan);
    EXPECT_EQ(shown(olga), step.olga);
  }
}

TEST_F(PersonalContactsTest, OwnProfileAndDamagedDocuments) {
  struct Case {
    const char* name;
    QString document;
    bool applied;  // the entry for petr shows
  };
  const QString petrKey = QString::number(petr);
  // Only the first document is usable, and it also names olga herself, which makes the own-profile
  // checks below meaningful. In the others petr must fall back to the public name passed in,
  // without an exception.
  const std::vector<Case> cases = {
      {"well formed", QStringLiteral(R"({"%1":{"name":"Петя"},"%2":{"name":"Я сам"}})").arg(petrKey).arg(olga), true},
      {"not JSON", QStringLiteral("{\"%1\":").arg(petrKey), false},
      {"an array", QStringLiteral(R"([{"name":"Петя"}])"), false},
      {"entry not an object", QStringLiteral(R"({"%1":"Петя"})").arg(petrKey), false},
      {"name not a text", QStringLiteral(R"({"%1":{"name":5}})").arg(petrKey), false},
      {"id with a leading zero", QStringLiteral(R"({"0%1":{"name":"Петя"}})").arg(petrKey), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runTask((*p)->prefs().setPersonalContacts((*p)->server(), olga, c.document));
    // Otherwise the entries remembered from the previous case could answer for this one.
    contacts().clearCache();
    const UserPublic shown = users->visible(user(petr, QStringLiteral("petr")));
    EXPECT_EQ(shown.displayName, c.applied ? QStringLiteral("Петя") : QStringLiteral("petr"));
    // The own profile never takes an override, even one stored for it.
    EXPECT_EQ(users->visible((*p)->me()->user).displayName, (*p)->me()->user.displayName);
    EXPECT_TRUE(contacts().entry(olga).empty());
  }
}

TEST_F(PersonalContactsTest, PicturesAreServedOnlyWhenNamedAndDeletedWhenUnused) {
  writePicture(kA, "picture A");
  writePicture(kB, "picture B");
  save(petr, kA, std::nullopt, {});
  // Two entries now name A, so its file may go only after both have let go of it.
  save(ivan, kA, kB, {});  // A is shared

  EXPECT_EQ(runTask(contacts().bytes(ref(kA))), QByteArray("picture A"));
  EXPECT_EQ(runTask(contacts().bytes(ref(kB))), QByteArray("picture B"));

  // Petr gets another picture: A stays for ivan.
  writePicture(kC, "picture C");
  save(petr, kC, std::nullopt, {});
  EXPECT_TRUE(pictureExists(kA));
  // Ivan drops his avatar: A is used by nobody and goes; B stays as his cover.
  save(ivan, std::nullopt, kB, {});
  EXPECT_FALSE(pictureExists(kA));
  EXPECT_TRUE(pictureExists(kB));

  // A file on the device that no entry names is not handed out.
  writePicture(kA, "picture A again");
  EXPECT_EQ(bytesError(ref(kA)), QStringLiteral("Личное изображение недоступно"));
  // From the picture folder this path leads to a preferences file one level up; no entry names it,
  // so it gets the same refusal as an unnamed picture.
  EXPECT_EQ(bytesError(ref(QStringLiteral("../prefs0.json"))), QStringLiteral("Личное изображение недоступно"));

  // Removing the whole entry deletes both of its pictures; the memory copy goes too.
  save(ivan, kB, kB, QStringLiteral("Ваня"));
  save(ivan, std::nullopt, std::nullopt, {});
  EXPECT_FALSE(pictureExists(kB));
  // The save succeeds although the file is gone. The entry now names B, hence a different text
  // from the unnamed case, and the bytes read earlier must not be served from memory.
  save(ivan, kB, std::nullopt, {});
  EXPECT_EQ(bytesError(ref(kB)), QStringLiteral("Изображение удалено с устройства"));
}

TEST_F(PersonalContactsTest, FailedWriteKeepsEntriesAndPictures) {
  writePicture(kA, "picture A");
  save(petr, kA, std::nullopt, QStringLiteral("Петя"));
  // A folder where the store writes its temporary file makes the write fail.
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("prefs0.json.saving"))));
  // This would remove the entry and so free picture A. The picture may be deleted only after the
  // write has succeeded, or a failed write would leave an entry naming a missing file.
  EXPECT_EQ(refusal(contacts(), petr, scope(), QString()),
            QStringLiteral("Не удалось сохранить личный профиль"));
  EXPECT_EQ(users->visible(user(petr)).displayName, QStringLiteral("Петя"));
  EXPECT_TRUE(pictureExists(kA));
}

TEST(WallpaperStoreTest, OnlyWellFormedIdsAreReadOrDeleted) {
  QTemporaryDir dir;
  WallpaperStore store(dir.path());
  struct Case {
    QString id;
    bool valid;
  };
  // A valid id is 24 lowercase hex digits, a dot and a short extension. The final newline has its
  // own case because a regular expression ending in $ also matches just before one.
  const std::vector<Case> cases = {
      {kA, true},
      {QStringLiteral("0123456789abcdef01234567.jpeg"), true},
      {QStringLiteral("0123456789abcdef01234567.j"), false},        // extension too short
      {QStringLiteral("0123456789abcdef01234567.jpegxl"), false},   // too long
      {QStringLiteral("0123456789ABCDEF01234567.png"), false},      // upper case
      {QStringLiteral("0123456789abcdef0123456.png"), false},       // 23 digits
      {QStringLiteral("0123456789abcdef01234567png"), false},       // no dot
      {QStringLiteral("0123456789abcdef01234567.png\n"), false},   // a final newline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.toStdString());
    EXPECT_EQ(WallpaperStore::validId(c.id), c.valid);
    // The file is created for malformed ids too, so an empty load is due to the id and not to a
    // missing file, and a file left after remove() shows that the id was refused.
    QFile f(QDir(dir.path()).filePath(c.id));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    const auto bytes = runTask(store.load(c.id));
    EXPECT_EQ(bytes.has_value(), c.valid);
    runTask(store.remove(c.id));
    EXPECT_EQ(f.exists(), !c.valid);
  }
  EXPECT_FALSE(runTask(store.load(kB)).has_value());  // no such file
}

}  // namespace
}  // namespace pelk::testing
