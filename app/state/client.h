#pragma once
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "chain.h"
#include "clock.h"
#include "data/account_book.h"
#include "data/device_cookies.h"
#include "data/picture_busy.h"
#include "data/prefs.h"
#include "data/session_store.h"
#include "net/api.h"
#include "net/peer_signal.h"
#include "net/realtime.h"
#include "vault.h"
#include "state/client_ports.h"
#include "awaitables.h"
#include "state/client_status.h"

namespace pelk {

class UsersModel;
class VaultModel;
class E2eModel;
class RuntimeConfigModel;

// A login waiting for its e-mail code.
struct PendingCode {
  QString server;  // normalized
  QString challengeId;
  QString emailHint;
  LoginKeys keys;
};

enum class ThemeMode { light, dark, system };

// The client session: sign-in, restore, the realtime channel and its dispatch, the full load
// and the HTTP catch-up, account switching and logout. Owns every model of the account.
class PelkClient : public QObject {
  Q_OBJECT

 public:
  // Accepted password-derivation parameters of a sign-in.
  static constexpr const char* kKdfName = "pbkdf2-sha256";
  static constexpr qint64 kRegisterIterations = 600000;
  static constexpr qint64 kMinIterations = 100000;
  static constexpr qint64 kMaxIterations = 10000000;
  static constexpr qsizetype kMinSaltBytes = 16;
  static constexpr qint64 kCatchUpMs = 10000;
  static constexpr qint64 kFlushWaitMs = 8000;
  // How long a switch waits for the server to answer the token try before the account shows.
  static constexpr qint64 kTokenTryMs = 4000;

  PelkClient(std::shared_ptr<Prefs> prefs, DevCa devCa, std::shared_ptr<SecureStorage> secure,
             QObject* parent = nullptr);
  ~PelkClient() override;

  // Opens the preferences and the secure storage, loads the development CA, makes the
  // client and starts restore without awaiting it.
  static QCoro::Task<std::unique_ptr<PelkClient>> start();

  // Session.
  QCoro::Task<void> restore();
  QCoro::Task<std::optional<PendingCode>> login(QString server, QString username, QString password);
  QCoro::Task<void> confirmLoginCode(QString code);
  void cancelPendingCode();
  QCoro::Task<void> registerAccount(QString server, QString username, QString displayName, QString password);
  QCoro::Task<void> rememberServer(QString server);
  void setMe(std::optional<MeDto> me);
  QCoro::Task<void> updateProfile(QString displayName, QString bio);
  QCoro::Task<void> setPictures(Json pictures);
  QCoro::Task<void> setProfileStyle(std::optional<Json> style);

  // Accounts.
  QCoro::Task<void> switchAccount(SavedSession session);
  QCoro::Task<void> addAccount();
  QCoro::Task<void> logout(bool remote = true);

  // Peer signals.
  QCoro::Task<bool> sendSignal(qint64 chatId, qint64 to, Json payload, std::optional<qint64> device = std::nullopt,
                               std::optional<QString> hint = std::nullopt);

  // State.
  AuthStatus status() const { return _status; }
  const QString& server() const { return _server; }
  Api& api() const;
  Api* apiOrNull() const { return _api.get(); }
  Realtime* realtime() const { return _realtime.get(); }
  RealtimeState connection() const { return _realtime ? _realtime->state() : RealtimeState::offline; }
  const std::optional<MeDto>& me() const { return _me; }
  qint64 ownId() const { return _me ? _me->user.id : 0; }
  const std::optional<PendingCode>& pendingCode() const { return _pendingCode; }
  const std::optional<QString>& pendingServer() const { return _pendingServer; }
  const std::optional<QString>& loadError() const { return _loadError; }
  bool httpSynced() const { return _httpSynced; }
  qint64 generation() const { return _generation; }
  int accountBusy() const { return _accountBusy; }
  qint64 clockOffsetMs() const { return _clockOffsetMs; }
  ThemeMode themeMode() const;
  void setThemeMode(ThemeMode mode);

  Prefs& prefs() const { return *_prefs; }
  const std::shared_ptr<Prefs>& prefsPtr() const { return _prefs; }
  const DevCa& devCa() const { return _devCa; }
  SessionStore& sessions() { return _sessions; }
  AccountBook& accounts() { return _accounts; }
  DeviceCookies& deviceCookies() { return _cookies; }
  PictureBusy& pictureBusy() { return _pictureBusy; }
  UsersModel& users() const { return *_users; }
  VaultModel& vault() const { return *_vault; }
  E2eModel& e2e() const { return *_e2e; }
  RuntimeConfigModel& runtime() const { return *_runtime; }

  // Models completed elsewhere; the client owns them once given.
  void setChats(std::unique_ptr<ChatsPort> m) { _chats = std::move(m); }
  void setGroups(std::unique_ptr<GroupsPort> m) { _groups = std::move(m); }
  void setStickers(std::unique_ptr<StickersPort> m) { _stickers = std::move(m); }
  void setFolders(std::unique_ptr<BlobModelPort> m) { _folders = std::move(m); }
  void setMedia(std::unique_ptr<MediaPort> m) { _media = std::move(m); }
  void setUpdates(std::unique_ptr<UpdatePort> m) { _updates = std::move(m); }
  ChatsPort* chats() const { return _chats.get(); }
  GroupsPort* groups() const { return _groups.get(); }
  StickersPort* stickers() const { return _stickers.get(); }
  BlobModelPort* folders() const { return _folders.get(); }

  // Run before an account change; its failure is ignored.
  std::function<QCoro::Task<void>()> onReset;
  // Run before an account change too, while the account's channel still sends (the direct
  // transfers tell their peers); waited for at most kLeaveWaitMs, its failure ignored.
  std::function<QCoro::Task<void>()> onLeave;
  static constexpr qint64 kLeaveWaitMs = 2000;

  // The login device: the running platform.
  static DeviceInfo device();

 signals:
  void changed();
  // Opened peer signals, in arrival order.
  void signalReceived(const pelk::PeerSignal& signal);

 private:
  void notify() { emit changed(); }
  void _useServer(const QString& server, std::optional<QString> token);
  QCoro::Task<void> _finish(QString server, AuthResult result, LoginKeys keys);
  MeDto provisional(const SavedSession& session) const;
  // The load after a restore or a switch; a 401 also removes the account. ownBusy: the
  // account operations the caller itself counts.
  QCoro::Task<void> firstLoad(QString server, qint64 userId, int ownBusy);

  void _startRealtime(const QString& token);
  QCoro::Task<void> _stopRealtime();
  QCoro::Task<void> _onFrame(J frame, bool firstHello, QPointer<Realtime> channel);
  QCoro::Task<void> _openSignal(qint64 chatId, qint64 from, qint64 device, QByteArray payload);

  QCoro::Task<void> _loadAll();
  QCoro::Task<void> _load();
  bool stale(qint64 g, const QPointer<Realtime>& c, bool hadChannel) const;
  bool _needsHttpRefresh(Realtime* channel) const;
  void _scheduleHttpRefresh(QPointer<Realtime> channel);
  QCoro::Task<void> _refreshConnection(QPointer<Realtime> channel);
  QCoro::Task<void> _refresh(QPointer<Realtime> channel);
  bool chatsLoaded() const { return !_chats || _chats->loaded(); }

  QCoro::Task<void> _resetLocal();
  QCoro::Task<void> leaveAccount(bool flush);
  QCoro::Task<void> _logout(bool remote);
  void forcedLogout();

  std::shared_ptr<Prefs> _prefs;
  DevCa _devCa;
  std::shared_ptr<SecureStorage> _secure;
  PictureBusy _pictureBusy;
  SessionStore _sessions;
  AccountBook _accounts;
  DeviceCookies _cookies;
  std::unique_ptr<UsersModel> _users;
  std::unique_ptr<VaultModel> _vault;
  std::unique_ptr<E2eModel> _e2e;
  std::unique_ptr<ChatsPort> _chats;
  std::unique_ptr<GroupsPort> _groups;
  std::unique_ptr<StickersPort> _stickers;
  std::unique_ptr<BlobModelPort> _folders;
  std::unique_ptr<UpdatePort> _updates;
  std::unique_ptr<RuntimeConfigModel> _runtime;
  std::unique_ptr<MediaPort> _media;

  AuthStatus _status = AuthStatus::starting;
  QString _server;
  std::unique_ptr<Api> _api;
  std::unique_ptr<Realtime> _realtime;
  std::optional<MeDto> _me;
  std::optional<PendingCode> _pendingCode;
  QMetaObject::Connection _frameSub;
  QMetaObject::Connection _stateSub;
  QMetaObject::Connection _unauthorizedSub;
  int _accountBusy = 0;
  qint64 _generation = 0;
  std::optional<QString> _pendingServer;
  std::optional<QString> _loadError;
  bool _httpSynced = false;
  ClockTimer _catchUp;
  std::shared_ptr<SharedResult<void>> _refreshTask;
  Chain _signalChain;
  // Message, edit, deletion and reaction frames, in the order they came: a deletion never
  // overtakes the message it deletes while that message is still being opened.
  Chain _messageChain;
  qint64 _clockOffsetMs = 0;
  std::shared_ptr<SharedResult<void>> _loadTask;
  bool _firstHello = true;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
