#pragma once
#include <QStringList>
#include <memory>

#include <qcoro/qcorotask.h>

#include "providers/providers.h"
#include "app/root_window.h"
#include "pelk_v2/client_adapters.h"
#include "pelk_v2/tab_guard.h"

namespace pelk {

namespace rtc {
class Stack;
}

class AppLock;
class CallManager;
class EngineTransfers;
class FileTransfers;
class MediaService;
class Notifier;
class PelkApp;
class PelkClient;
class QuitOnSignals;
class RuntimeScope;
class ShareQueue;
class TonePlayer;
class UpdateModel;

// What a start may put in place of the machine's own: the call engine's media stack and tone
// player (the journeys' test sources) and the key release lists are signed with; none gives
// the system's.
struct Devices {
  std::shared_ptr<rtc::Stack> callStack;
  std::shared_ptr<TonePlayer> tones;
  QByteArray releaseKey;
};

// The program as main() composes it: the window, the client session and every engine.
// Everything start-up makes lives until this object goes.
struct Running {
  Running();
  ~Running();

  TabGuard guard{appDataDir()};
  RootWindow window;
  ClientAdapter client;
  ClientGateway gateway{client};
  std::unique_ptr<PelkClient> session;
  MediaService* media = nullptr;  // the client's own, once the client is made
  std::unique_ptr<CallManager> calls;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<UpdateModel> updates;
  std::unique_ptr<FileTransfers> transfers;
  std::unique_ptr<EngineTransfers> transferView;
  std::unique_ptr<AppLock> lock;
  ClientRuntimeSource runtimeSource{client};
  std::unique_ptr<RuntimeScope> runtime;
  Providers providers;
  std::unique_ptr<PelkApp> app;
  std::unique_ptr<ShareQueue> shares;
  QStringList sharedFiles;  // the files this copy was started with
  Devices devices;
  std::unique_ptr<QuitOnSignals> quitSignals;
};

// The program's names and, with PELK_PROFILE_DIR set, its profile folder for every file it keeps.
void prepareProcess();

// The program in the running application, as main() composes it: the window shows, the
// instance guard is asked, then the engines, the interface and the client session are made
// (every engine is handed the session once it is made). `arguments` are the program's (files
// shared with it).
std::unique_ptr<Running> startPelk(const QStringList& arguments, Devices devices = {});

// What the program does once its event loop has ended, before it goes: a live call ends as a
// hang-up does, with its record, and the peers of running direct transfers hear that this
// device goes away (for at most about 2 s); the server gets the history records of the
// messages this device opened and has not handed over yet (for at most a few seconds), so
// that a later sign-in or another device can still read them.
void finishPelk(Running& running);

}  // namespace pelk
