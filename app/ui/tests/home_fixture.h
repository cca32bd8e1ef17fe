#pragma once
// Alice's window with the workspace on the test server, Bob's session beside it; both have
// their folders loaded. Tests that need more devices sign them in before the window opens.
#include <QApplication>
#include <QAbstractButton>
#include <QDir>
#include <QTest>

#include "providers/providers.h"
#include "app/root_window.h"
#include "app/workspace.h"
#include "identity.h"
#include "pelk_v2/client_adapters.h"
#include "lock/app_lock.h"
#include "platform/biometrics.h"
#include "notify/notifier.h"
#include "state/chat_folders_model.h"
#include "state/tests/chats_fixture.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/overlays.h"

namespace pelk::test {

// The system's own unlock as a test scripts it: offered under a name or not, and the user's
// answer to each prompt.
struct ScriptedUnlock : Biometrics {
  std::optional<QString> name;
  bool answer = true;
  QStringList reasons;
  QCoro::Task<std::optional<QString>> available() override { co_return std::optional<QString>(name); }
  QCoro::Task<bool> verify(QString reason) override {
    reasons << reason;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> enroll() override { co_return QString(); }
};

class HomeFixture : public ChatsFixture {
 protected:
  // Outlives the sessions and the pane, whose timers may have been armed on it.
  FakeClock clock{QDateTime::currentMSecsSinceEpoch()};

  void SetUp() override {
    ChatsFixture::SetUp();
    if (HasFatalFailure()) return;
    Motion::setReduced(true);
    a = signUp(pa, QStringLiteral("alice"));
    b = signUp(pb, QStringLiteral("bob"));
    moreDevices();
    for (ChatClient* c : devices()) withFolders(*c);
    a->withMedia();
    calls = std::make_unique<CallManager>(quietCallDeps());
    notifier = std::make_unique<Notifier>(a->client.get(), *calls, NotifierDeps::quiet());
    // Whatever the desktop running the tests offers, the lock sees only the scripted unlock.
    lock = std::make_unique<AppLock>([this] { return a ? a->prefs : nullptr; }, systemUnlock);
    updates = std::make_unique<UpdateModel>(UpdateDeps{[this] { return server.baseUrl().toString(); },
                                                       [] { return DevCa(); }, [this] { return a ? a->prefs : nullptr; },
                                                       releaseKey.publicKey(), updatePlace()});
    a->client->setUpdates(std::make_unique<UpdateAnnouncements>(updates.get()));
    session.attach(a->client.get());
    providers.client = &session;
    providers.calls = calls.get();
    providers.notifier = notifier.get();
    providers.lock = lock.get();
    providers.updates = updates.get();
    providers.prefs = [this] { return a ? a->prefs : nullptr; };
    providers.media = [this] { return a && a->media ? a->media.get() : nullptr; };
    window.setProviders(&providers);
    window.resize(1280, 800);
    window.show();
    ws = new PelkWorkspace;
    window.setPage(ws);
    ws->setApplicationState(Qt::ApplicationActive);
  }
  // The update folder in Alice's profile; the installer starts and quits nothing.
  UpdatePlace updatePlace() {
    UpdatePlace place;
    place.dir = pa.dir.filePath(QStringLiteral("update"));
    place.program = QCoreApplication::applicationFilePath();
    place.start = [](const QString&, const QStringList&, const QString&) { return false; };
    place.quit = [] {};
    return place;
  }
  void TearDown() override {
    window.setPage(new QWidget);
    testing::spin(20);
    for (ChatClient* c : devices()) c->close();
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    Motion::setReduced(false);
  }
  // Signs in further devices before the window opens.
  virtual void moreDevices() {}
  // Every signed-in client of the test.
  virtual std::vector<ChatClient*> devices() const {
    std::vector<ChatClient*> out;
    for (ChatClient* c : {a.get(), b.get()})
      if (c) out.push_back(c);
    return out;
  }
  static void withFolders(ChatClient& c) {
    auto folders = std::make_unique<ChatFoldersModel>(*c.client);
    ChatFoldersModel* model = folders.get();
    c.client->setFolders(std::move(folders));
    testing::runTask(model->load());
  }

  ChatFoldersModel& folders(ChatClient& c) const { return *static_cast<ChatFoldersModel*>(c.client->folders()); }
  // Alice's direct chat with Bob, known to both.
  qint64 openChatWithBob() {
    auto bob = testing::runTask(a->client->users().get(b->id()));
    EXPECT_TRUE(bob);
    const qint64 id = testing::runTask(a->chats->openDirect(*bob));
    EXPECT_TRUE(testing::waitUntil([&] { return a->chats->byId(id).has_value() && b->chats->byId(id).has_value(); }));
    return id;
  }
  QStringList bars() const {
    QStringList out;
    for (auto* bar : window.findChildren<TransientBar*>()) out << bar->text();
    return out;
  }
  void clearBars() {
    for (auto* bar : window.findChildren<TransientBar*>()) delete bar;
  }
  template <typename W>
  W* page() {
    W* w = nullptr;
    EXPECT_TRUE(testing::waitUntil([&] { return (w = ws->findChild<W*>()) != nullptr && w->isVisible(); }));
    return w;
  }
  QAbstractButton* button(const QString& name) {
    QAbstractButton* out = nullptr;
    EXPECT_TRUE(testing::waitUntil([&] { return (out = window.findChild<QAbstractButton*>(name)) != nullptr && out->isVisible(); }))
        << name.toStdString();
    return out;
  }
  void click(const QString& name) {
    if (QAbstractButton* b = button(name)) QTest::mouseClick(b, Qt::LeftButton);
  }
  // Before each picture (the owner's refresh); nothing by default.
  virtual void beforeShot() {}
  // Four looks of one state, day and night at 100 % and 150 %, as `prefix`_name_<look>.png.
  void shots(const QString& prefix, const QString& name) {
    QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        window.resize(scale > 1 ? QSize(1600, 1000) : QSize(1280, 800));
        shot(prefix, name + (dark ? QStringLiteral("_night") : QStringLiteral("_day")) +
                         (scale > 1 ? QStringLiteral("_150") : QStringLiteral("_100")));
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    window.resize(1280, 800);
    QApplication::processEvents();
  }
  void shot(const QString& prefix, const QString& name) {
    QDir().mkpath(QStringLiteral(PELK_UI_SHOTS_DIR));
    beforeShot();
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/") + prefix + QStringLiteral("_") + name +
                                   QStringLiteral(".png")));
  }

  ClientAdapter session;
  std::unique_ptr<CallManager> calls;
  std::unique_ptr<Notifier> notifier;
  std::shared_ptr<ScriptedUnlock> systemUnlock = std::make_shared<ScriptedUnlock>();
  std::unique_ptr<AppLock> lock;
  SigningKeyPair releaseKey = SigningKeyPair::generate();
  std::unique_ptr<UpdateModel> updates;
  Providers providers;
  RootWindow window;
  PelkWorkspace* ws = nullptr;
  Profile pa, pb;
  std::unique_ptr<ChatClient> a, b;
};

}  // namespace pelk::test
