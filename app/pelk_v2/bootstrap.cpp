#include "pelk_v2/bootstrap.h"

#include <QApplication>
#include <QLibrary>
#include <QLocale>

#include "app/client_session.h"
#include "app/desktop_shell.h"
#include "app/fmt.h"
#include "app/other_tab.h"
#include "app/pelk_app.h"
#include "app/providers.h"
#include "app/root_window.h"
#include "app/runtime_scope.h"
#include "app/workspace.h"
#include "auth/auth_page.h"
#include "log.h"
#include "pelk_v2/engines.h"
#include "pelk_v2/tab_guard.h"
#include "spawn.h"
#include "theme/theme.h"

#ifndef PELK_DEFAULT_SERVER
#define PELK_DEFAULT_SERVER ""
#endif

namespace pelk {

QString defaultServerAddress() { return QStringLiteral(PELK_DEFAULT_SERVER); }

namespace {

// Stands in for the client session until it exists: nothing is saved to restore, so
// the start ends signed out.
class StartupClient final : public ClientSession {
 public:
  void start() {
    QMetaObject::invokeMethod(this, [this] {
      _status = AuthStatus::loggedOut;
      emit changed();
    }, Qt::QueuedConnection);
  }
  AuthStatus status() const override { return _status; }

 private:
  AuthStatus _status = AuthStatus::starting;
};

// Signing in needs the client session; until it exists every request fails plainly.
class UnavailableGateway final : public ClientAuthGateway {
 public:
  QCoro::Task<void> login(QString, QString, QString) override { throw noServer(); co_return; }
  QCoro::Task<void> registerAccount(QString, QString, QString, QString) override { throw noServer(); co_return; }
  QCoro::Task<void> confirm(QString) override { throw noServer(); co_return; }
  void cancelCode() override {}
  std::optional<QString> lastUsername() const override { return std::nullopt; }
  QString server() const override { return defaultServerAddress(); }
  QString defaultServer() const override { return defaultServerAddress(); }
  std::optional<QString> pendingCodeHint() const override { return std::nullopt; }

 private:
  static StateError noServer() { return StateError(QStringLiteral("Нет соединения с сервером")); }
};

// Everything start-up makes lives until the process ends.
struct Running {
  TabGuard guard{appDataDir()};
  RootWindow window;
  StartupClient client;
  UnavailableGateway gateway;
  std::unique_ptr<CallManager> calls;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<UpdateModel> updates;
  std::unique_ptr<FileTransfers> transfers;
  std::unique_ptr<AppLock> lock;
  std::unique_ptr<RuntimeScope> runtime;
  Providers providers;
  std::unique_ptr<PelkApp> app;
};

void initPlayer() {
  QLibrary mpv(QStringLiteral("mpv"), 2);
  if (!mpv.load()) debugLog(QStringLiteral("проигрыватель недоступен"), mpv.errorString());
}

// Steps 5 to 13: the client, the engines and the interface.
void startApplication(Running& r) {
  r.client.start();
  r.calls = std::make_unique<CallManager>(r.client);
  DesktopShell::init(&r.window);
  r.notifier = std::make_unique<Notifier>(r.client, *r.calls);
  spawn(r.notifier->start(), QStringLiteral("уведомления"));
  r.updates = std::make_unique<UpdateModel>(r.client);
  spawn(r.updates->start(), QStringLiteral("обновление"));
  r.transfers = std::make_unique<FileTransfers>(r.client);
  r.lock = std::make_unique<AppLock>();
  r.runtime = std::make_unique<RuntimeScope>();
  // The round-video focus joins with the voice playback of the media area.
  r.providers = {&r.client, r.calls.get(), r.notifier.get(), r.transfers.get(), r.lock.get(), nullptr,
                 r.runtime.get()};
  r.window.setProviders(&r.providers);
  r.app = std::make_unique<PelkApp>(
      r.window, r.client, [&r] { return new PelkAuthPage(r.gateway); }, [] { return new PelkWorkspace; });
}

QCoro::Task<void> bootstrapPelk(Running& r) {
  initPlayer();
  // Date formats: the Russian patterns are made once, here.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  Fmt::time(0);
  if (!co_await r.guard.acquire()) {
    // Another copy works with this profile: only the other-tab screen runs.
    Theme::current().apply(PelkApp::themeFor(QString(), PelkApp::systemDark(), PelkTheme::light(), PelkTheme::dark()), false);
    auto* page = new OtherTabPage([&r]() -> QCoro::Task<bool> { co_return co_await r.guard.acquire(); });
    QObject::connect(page, &OtherTabPage::granted, &r.window, [&r] { startApplication(r); });
    r.window.setPage(page);
    co_return;
  }
  startApplication(r);
}

}  // namespace

int runPelk(int argc, char** argv) {
  QApplication::setApplicationName(QStringLiteral("Pelk"));
  QApplication::setOrganizationName(QStringLiteral("Pelk"));
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Pelk"));
  auto running = std::make_unique<Running>();
  running->window.resize(1100, 720);
  running->window.show();
  spawn(bootstrapPelk(*running), QStringLiteral("запуск"));
  const int code = app.exec();
  running.reset();
  return code;
}

}  // namespace pelk
