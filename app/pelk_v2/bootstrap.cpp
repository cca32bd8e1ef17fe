#include "pelk_v2/bootstrap.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "config/config.h"
#include "pelk_v2/client_media.h"
#include "state/chat_folders_model.h"
#include "state/chats_model.h"
#include "awaitables.h"
#include "errors.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/groups_model.h"
#include "state/runtime_config_model.h"
#include "state/stickers_model.h"
#include "app/desktop_shell.h"
#include "providers/fmt.h"
#include "app/other_tab.h"
#include "app/pelk_app.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "providers/runtime_scope.h"
#include "app/workspace.h"
#include "auth/auth_page.h"
#include "calls/calls_view.h"
#include "chat/incoming_share.h"
#include "log.h"
#include "media/media_service.h"
#include "media/voice_playback.h"
#include "notify/sounds.h"
#include "pelk_v2/client_adapters.h"
#include "platform/screen_saver_wake_lock.h"
#include "platform/share_queue.h"
#include "lock/app_lock.h"
#include "notify/notifier.h"
#include "pelk_v2/program.h"
#include "pelk_v2/quit_signals.h"
#include "pelk_v2/tab_guard.h"
#include "engine_transfers.h"
#include "p2p/file_transfers.h"
#include "p2p/gst_data_channel.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/confirm_open.h"
#include "widgets/file_picker.h"

#ifndef PELK_DEFAULT_SERVER
#define PELK_DEFAULT_SERVER ""
#endif

namespace pelk {

QString defaultServerAddress() { return AppConfig::defaultServer(); }

Running::Running() = default;
Running::~Running() {
  // The screens go first, while everything they show is whole: the engines and the client
  // announce changes on their way out, and no screen may hear them.
  app.reset();
  window.closeScreens();
  FilePicker::usePrefs(nullptr);
}

namespace {

constexpr qint64 kQuitFlushMs = 4000;
// How long the program's end waits for the call's end and the transfers' peers.
constexpr qint64 kQuitTellMs = 2000;

// The one file a user shares directly.
QCoro::Task<QString> chooseShareFile(QString title) {
  co_return FilePicker::openFile(nullptr, title, QString(), PickFrom::home);
}

// Qt's own texts (the file dialog, a text field's menu) in Russian.
void installQtTranslations() {
  auto* qt = new QTranslator(qApp);
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (qt->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
    QCoreApplication::installTranslator(qt);
  } else {
    debugLog(QStringLiteral("переводы Qt не найдены"), dir);
    delete qt;
  }
}

// The ring the settings chose: a built-in sound, the siren or the user's own file.
QCoro::Task<QByteArray> ringSound(std::shared_ptr<WallpaperStore> store, std::optional<QString> choice) {
  auto resolving = Sounds::resolve(std::move(store), std::move(choice), true);
  const Sounds::Sound sound = co_await resolving;
  co_return QByteArray(sound.bytes);
}

// Hands the client session to every engine. It stays one object across logouts and account
// switches, so the engines keep it; the call engine's reset hook ends a live call at a logout.
void attachSession(Running& r, PelkClient& client, ChatsModel* chats, MediaService& media) {
  r.media = &media;
  r.transfers->attach(&client, chats, &media);
  r.calls->attach(&client);
  r.notifier->attachClient(&client);
  client.setUpdates(std::make_unique<UpdateAnnouncements>(r.updates.get()));
  r.lock->attach([prefs = client.prefsPtr()] { return prefs; });
  r.client.attach(&client);
}

// The client session and the models it owns; every engine exists before it is made.
QCoro::Task<void> startClient(Running& r) {
  auto started = PelkClient::start();
  r.session = co_await std::move(started);
  PelkClient& client = *r.session;
  MediaService& media = installMedia(client);
  auto chats = std::make_unique<ChatsModel>(client, &media);
  ChatsModel* chatsModel = chats.get();
  client.setChats(std::move(chats));
  client.setGroups(std::make_unique<GroupsModel>(client, chatsModel));
  client.setStickers(std::make_unique<StickersModel>(client, &media));
  client.setFolders(std::make_unique<ChatFoldersModel>(client));
  // Polls the server the client holds now; a restored session moves it to its own.
  client.runtime().start(client.server());
  attachSession(r, client, chatsModel, media);
}

// Shows the window in front. A Wayland desktop lets a program take the front only with an
// activation token: the one the later start was given, which its platform layer reads.
void bringForward(QWidget& window, const QString& activationToken) {
  const bool token = !activationToken.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland");
  if (token) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
  window.showNormal();
  window.raise();
  window.activateWindow();
  // A token is good for one activation.
  if (token) qunsetenv("XDG_ACTIVATION_TOKEN");
}

// The system share queue of this profile, served on the session bus for later copies.
void startShareIntake(Running& r) {
  const QString profile = appDataDir();
  r.shares = std::make_unique<ShareQueue>(ShareQueue::folderIn(profile));
  if (!r.sharedFiles.isEmpty()) r.shares->enqueue(r.sharedFiles);
  if (!serveShareHandover(*r.shares, shareBusName(profile))) {
    debugLog(QStringLiteral("Отправка из системы"), QStringLiteral("шина сеанса недоступна"));
  }
  // A hand-over, and a later start on this profile, bring the window forward.
  QObject::connect(r.shares.get(), &ShareChannel::handedOver, &r.window, [&r] { bringForward(r.window, QString()); });
  QObject::connect(r.shares.get(), &ShareChannel::raiseAsked, &r.window,
                   [&r](const QString& token) { bringForward(r.window, token); });
  IncomingShareGate::useChannel(r.shares.get());
}

void startApplication(Running& r) {
  startShareIntake(r);
  auto ring = [&r](std::optional<QString> choice) { return ringSound(r.providers.wallpapers(), std::move(choice)); };
  std::shared_ptr<rtc::Stack> stack = r.devices.callStack ? r.devices.callStack : rtc::createStack();
  std::shared_ptr<TonePlayer> tones = r.devices.tones ? r.devices.tones : createTonePlayer();
  r.calls = std::make_unique<CallManager>(CallDeps{stack, tones, AudioGuard(),
                                                   std::make_shared<ScreenSaverWakeLock>(QStringLiteral("Звонок")),
                                                   ring});
  DesktopShell::init(&r.window, [&r] { return r.session ? r.session->prefsPtr() : nullptr; });
  FilePicker::usePrefs([&r] { return r.session ? r.session->prefsPtr() : nullptr; });
  NotifierDeps notify;
  notify.platform = createNotifyPlatform([&r](const QString& title) { r.window.setWindowTitle(title); });
  notify.messageTones = createTonePlayer();
  notify.sirenTones = createTonePlayer();
  notify.showWindow = &DesktopShell::show;
  notify.trayUnread = &DesktopShell::setUnread;
  r.notifier = std::make_unique<Notifier>(nullptr, *r.calls, std::move(notify));
  spawn(r.notifier->start(), QStringLiteral("уведомления"));
  UpdateDeps updateDeps = UpdateDeps::system([&r] { return r.session ? r.session->server() : defaultServerAddress(); },
                                              [&r] { return r.session ? r.session->devCa() : DevCa(); },
                                              [&r] { return r.session ? r.session->prefsPtr() : nullptr; });
  if (!r.devices.releaseKey.isEmpty()) updateDeps.publicKey = r.devices.releaseKey;
  r.updates = std::make_unique<UpdateModel>(std::move(updateDeps));
  spawn(r.updates->start(), QStringLiteral("обновление"));
  r.notifier->setUpdates(r.updates.get());
  r.transfers = std::make_unique<FileTransfers>();
  r.transfers->setWakeLock(std::make_unique<ScreenSaverWakeLock>(QStringLiteral("Передача файла")));
  r.transfers->dataChannels = openGstDcStack();
  r.transfers->chooseFile = chooseShareFile;
  r.transfers->confirmOpen = confirmOpenIn(&r.window);
  r.lock = std::make_unique<AppLock>();
  r.runtime = std::make_unique<RuntimeScope>(&r.runtimeSource);
  r.providers.client = &r.client;
  r.providers.calls = r.calls.get();
  r.providers.notifier = r.notifier.get();
  r.transferView = std::make_unique<EngineTransfers>(*r.transfers);
  r.providers.transfers = r.transferView.get();
  r.providers.lock = r.lock.get();
  r.providers.runtime = r.runtime.get();
  r.providers.desktopIcon = &DesktopShell::icon();
  r.providers.updates = r.updates.get();
  r.providers.prefs = [&r] { return r.session ? r.session->prefsPtr() : nullptr; };
  r.providers.media = [&r] { return r.media; };
  r.window.setProviders(&r.providers);
  r.app = std::make_unique<PelkApp>(
      r.window, r.client, [&r] { return new PelkAuthPage(r.gateway); }, [] { return new PelkWorkspace; });
  // Last: the session may be made before this returns, and every engine must be there for it.
  spawn(startClient(r), QStringLiteral("запуск клиента"));
}

// Another copy holds the profile: it is asked to come forward, and this one ends.
QCoro::Task<bool> handOverToRunningCopy() {
  auto raising = raiseRunningCopy(shareBusName(appDataDir()));
  const bool answered = co_await std::move(raising);
  if (answered) QCoreApplication::quit();
  co_return answered;
}

// The screen's button: the profile may have been freed meanwhile (true: the program starts
// here); else the running copy may answer now.
QCoro::Task<bool> tryAgain(Running& r) {
  auto asked = r.guard.acquire();
  if (co_await std::move(asked)) co_return true;
  auto handing = handOverToRunningCopy();
  co_await std::move(handing);
  co_return false;
}

QCoro::Task<void> bootstrapPelk(Running& r) {
  // Date formats: the Russian patterns are made once, here.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  Fmt::time(0);
  installQtTranslations();
  auto asked = r.guard.acquire();
  const bool granted = co_await std::move(asked);
  if (!granted && !r.sharedFiles.isEmpty()) {
    // Started with files while another copy holds the profile: they go to that copy.
    auto handing = handOverShare(shareBusName(appDataDir()), r.sharedFiles);
    const bool handed = co_await handing;
    if (handed) {
      QCoreApplication::quit();
      co_return;
    }
    // Nobody answers: queued here, taken in when that copy next comes forward.
    ShareQueue(ShareQueue::folderIn(appDataDir())).enqueue(r.sharedFiles);
    r.sharedFiles.clear();
  } else if (!granted) {
    // Started again on this profile: the running copy comes forward instead.
    auto handing = handOverToRunningCopy();
    if (co_await std::move(handing)) co_return;
  }
  r.window.show();
  if (!granted) {
    // Another copy holds this profile and does not answer: only this screen runs.
    Theme::current().apply(PelkApp::themeFor(QString(), PelkApp::systemDark(), PelkTheme::light(), PelkTheme::dark()), false);
    auto* page = new OtherTabPage([&r] { return tryAgain(r); });
    QObject::connect(page, &OtherTabPage::granted, &r.window, [&r] { startApplication(r); });
    r.window.setPage(page);
    co_return;
  }
  startApplication(r);
}

}  // namespace

void prepareProcess() {
  // A chosen profile folder holds every file of the program, not only the instance lock.
  const QByteArray profile = qgetenv("PELK_PROFILE_DIR");
  if (!profile.isEmpty()) qputenv("XDG_DATA_HOME", profile);
  QCoreApplication::setApplicationName(QStringLiteral("Pelk"));
  QCoreApplication::setOrganizationName(QStringLiteral("Pelk"));
}

std::unique_ptr<Running> startPelk(const QStringList& arguments, Devices devices) {
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Pelk"));
  auto running = std::make_unique<Running>();
  running->devices = std::move(devices);
  running->sharedFiles = shareArguments(arguments, QDir::currentPath());
  running->window.resize(1100, 720);
  // SIGTERM and SIGINT quit as the tray's "Выйти из Pelk" does.
  running->quitSignals = std::make_unique<QuitOnSignals>([] {
    if (DesktopShell::instance()) {
      DesktopShell::quit();
    } else {
      QCoreApplication::quit();
    }
  });
  // A second copy on the profile may only hand over to the first: the window shows once the
  // start knows that this copy runs.
  spawn(bootstrapPelk(*running), QStringLiteral("запуск"));
  return running;
}

namespace {

// The peers hear that this device goes away: a live call ends as a hang-up does and its record
// leaves, and the peers of running direct transfers are told; both at once.
QCoro::Task<void> tellPeers(Running& r) {
  auto call = startShared(r.calls->reset());
  auto transfers = startShared(r.transfers->leave());
  for (const auto& part : {call, transfers}) {
    try {
      auto done = part->wait();
      co_await done;
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("выход"), errorText(e));
    }
  }
}

}  // namespace

void finishPelk(Running& r) {
  PelkClient* client = r.session.get();
  if (!client || client->status() != AuthStatus::loggedIn) return;
  int running = 2;
  auto flushing = [](PelkClient* c, int* left) -> QCoro::Task<void> {
    try {
      co_await withTimeout(c->e2e().flushHistory(), kQuitFlushMs);
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("история при выходе"), errorText(e));
    }
    --*left;
  };
  auto telling = [](Running* r, int* left) -> QCoro::Task<void> {
    try {
      auto bounded = withTimeout(tellPeers(*r), kQuitTellMs);
      const auto told = co_await std::move(bounded);
      if (!told) debugLog(QStringLiteral("выход"), QStringLiteral("собеседники не ответили вовремя"));
    } catch (...) {
      debugLog(QStringLiteral("выход"), QStringLiteral("неизвестная ошибка"));
    }
    --*left;
  };
  spawn(telling(&r, &running), QStringLiteral("выход"));
  spawn(flushing(client, &running), QStringLiteral("история при выходе"));
  QEventLoop loop;
  while (running > 0) loop.processEvents(QEventLoop::WaitForMoreEvents);
  // The last signals leave before the channel goes with the process.
  if (Realtime* channel = client->realtime()) channel->flush();
}

int runPelk(int argc, char** argv) {
  // A new version started by the self-update puts itself in place of the old one.
  if (argc == 4 && QByteArray(argv[1]) == "--finish-update") {
    QCoreApplication app(argc, argv);
    return finishUpdate(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong());
  }
  prepareProcess();
  QApplication app(argc, argv);
  auto running = startPelk(QCoreApplication::arguments().mid(1));
  const int code = app.exec();
  finishPelk(*running);
  running.reset();
  return code;
}

}  // namespace pelk
