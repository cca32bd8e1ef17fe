/*
 * Turns changes of chats, calls, updates and sign-in into notices, unread counts and sounds. After
 * start(), model signals reach private handlers, which decide from shared state (the foreground
 * flag, the chats with a notice, the last account key) what the platform, tray or tone players do.
 * Taps come back through the platform into _tapped. Work that waits runs as spawned coroutines,
 * and anything they use after a wait has to be checked again, since this object or its client may
 * be gone. Call notices share one chain.
 */
#include "notify/notifier.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <limits>

#include "clock.h"
#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "notify/alarm_rules.h"
#include "notify/sounds.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/mentions.h"
#include "state/users_model.h"

namespace pelk {

namespace {

// Only an active application counts as resumed, and so as foreground. Suspended and hidden both
// fall under the default.
Notifier::Lifecycle lifecycleOf(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return Notifier::Lifecycle::resumed;
    case Qt::ApplicationInactive: return Notifier::Lifecycle::inactive;
    default: return Notifier::Lifecycle::hidden;
  }
}

}  // namespace

NotifierDeps NotifierDeps::quiet() {
  NotifierDeps deps;
  deps.platform = std::make_shared<FakeNotifyPlatform>();
  return deps;
}

Notifier::Notifier(PelkClient* client, CallManager& calls, NotifierDeps deps, QObject* parent)
    : QObject(parent), _client(client), _calls(calls), _platform(deps.platform), _deps(std::move(deps)) {
  // From here on _platform is not null, so the handlers call it without a check.
  if (!_platform) _platform = std::make_shared<FakeNotifyPlatform>();
}

Notifier::~Notifier() { dispose(); }

PelkClient* Notifier::client() const { return _client; }

void Notifier::attachClient(PelkClient* client) {
  if (_client == client) return;
  _client = client;
  // Forgets what the previous client reported. Otherwise _onClient would take a new client with
  // the same status and key for an unchanged one and skip its work.
  _lastStatus.reset();
  _lastKey.reset();
  if (!_started || !_alive) return;
  _wire();
  _onClient();
  _onChats();
}

void Notifier::setUpdates(UpdateModel* updates) {
  _updates = updates;
  if (_started && _alive) _wire();
}

void Notifier::_wire() {
  // Old links go first, since connecting again on top of them would run each handler twice. Links
  // to the application and to calls are kept in _appLinks and survive a change of client.
  for (const auto& link : _links) disconnect(link);
  _links.clear();
  if (_client) {
    _links.push_back(connect(_client, &PelkClient::changed, this, &Notifier::_onClient));
    if (ChatsModel* chats = _chats()) {
      _links.push_back(connect(chats, &ChatsModel::incoming, this, [this](const ChatMessagePtr& message) {
        spawn(_onIncoming(message), QStringLiteral("уведомление"));
      }));
      _links.push_back(connect(chats, &ChatsModel::changed, this, &Notifier::_onChats));
    }
  }
  if (_updates) _links.push_back(connect(_updates, &UpdateModel::changed, this, &Notifier::_onUpdates));
}

QCoro::Task<void> Notifier::start() {
  if (std::exchange(_started, true)) co_return;
  QPointer<Notifier> self(this);
  // The platform may keep this callback longer than the notifier lives, so it holds a guarded
  // pointer and not a bare this.
  auto initing = _platform->init([self](qint64 chatId) {
    if (self) self->_tapped(chatId);
  });
  co_await initing;
  // The notifier may have been destroyed or disposed of during the wait. The self test comes first
  // because _alive cannot be read on a destroyed object.
  if (!self || !_alive) co_return;
  if (qGuiApp) {
    _foreground = qGuiApp->applicationState() == Qt::ApplicationActive;
    _appLinks.push_back(connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                [this](Qt::ApplicationState state) { lifecycleChanged(lifecycleOf(state)); }));
    _appLinks.push_back(
        connect(qGuiApp, &QCoreApplication::aboutToQuit, this, [this] { lifecycleChanged(Lifecycle::detached); }));
  }
  _appLinks.push_back(connect(&_calls, &CallManager::changed, this, &Notifier::_onCalls));
  _wire();
  // Signals tell only of later changes, so the present state is applied once by hand.
  _onClient();
  _onChats();
  auto launching = _platform->launchChat();
  const std::optional<qint64> launched = co_await launching;
  if (!self || !_alive) co_return;
  // A chat whose notice launched the application takes the same path as a tap, so it is held if no
  // view is attached yet.
  if (launched) _tapped(*launched);
  emit changed();
}

// Also run by the destructor, and harmless when repeated. No code here sets _alive back to true,
// so the notifier stays stopped, and coroutines that test it end after their current wait.
void Notifier::dispose() {
  _alive = false;
  for (const auto& link : _links) disconnect(link);
  for (const auto& link : _appLinks) disconnect(link);
  _links.clear();
  _appLinks.clear();
}

void Notifier::lifecycleChanged(Lifecycle state) {
  if (!_alive) return;
  _foreground = state == Lifecycle::resumed;
  _alive = state != Lifecycle::detached;
  if (_foreground) {
    QPointer<Notifier> self(this);
    // The lambda captures nothing and takes its data as parameters: a coroutine keeps copies of
    // its parameters, but its closure is gone once this block ends.
    auto refresh = [](QPointer<Notifier> self, std::shared_ptr<NotifyPlatform> platform) -> QCoro::Task<void> {
      try {
        co_await platform->refreshPermission();
      } catch (...) {
        co_return;  // the permission stays as it was
      }
      if (self && self->_alive) emit self->changed();
    };
    spawn(refresh(self, _platform), QStringLiteral("уведомления"));
    _clearVisible();
    const CallSessionPtr& current = _calls.current();
    // A call that is still ringing is brought back to full view when the user returns.
    if (current && current->phase == CallPhase::incoming) _calls.setMinimized(false);
  }
  // Run after the foreground flag has changed, so going to the background during a ringing call
  // posts its notice, which was held back while the application was in front.
  _onCalls();
}

void Notifier::attach(OpenChat open) {
  _open = std::move(open);
  if (_open && _pendingTap) {
    // The held tap is cleared before the view is called, so it is delivered once.
    const qint64 chat = *std::exchange(_pendingTap, std::nullopt);
    _open(chat);
  }
}

void Notifier::detach() { _open = nullptr; }

void Notifier::chatOpened(qint64 chatId) { _forget(chatId); }

// Gives the user's answer to the permission request. A refusal skips push but still emits
// changed(); a grant without a client ends in a StateError.
QCoro::Task<bool> Notifier::enable() {
  QPointer<Notifier> self(this);
  auto asking = _platform->requestPermission();
  const bool granted = co_await asking;
  if (!self) co_return granted;
  if (granted) {
    if (!_client) throw StateError(QStringLiteral("Нет соединения с сервером"));
    _client->api();  // a state error without a connection
    auto pushing = _platform->enablePush();
    co_await pushing;
    if (!self) co_return granted;
  }
  emit changed();
  co_return granted;
}

Prefs* Notifier::_prefs() const { return _client ? &_client->prefs() : nullptr; }

ChatsModel* Notifier::_chats() const { return _client ? dynamic_cast<ChatsModel*>(_client->chats()) : nullptr; }

// Without a client there are no preferences to read, and each of these settings counts as on.
bool Notifier::messages() const { return _prefs() ? _prefs()->notifyMessages() : true; }
bool Notifier::preview() const { return _prefs() ? _prefs()->notifyPreview() : true; }
bool Notifier::sound() const { return _prefs() ? _prefs()->notifySound() : true; }
bool Notifier::closeToTray() const { return _prefs() ? _prefs()->closeToTray() : true; }
bool Notifier::keepAlive() const { return _prefs() ? _prefs()->keepAlive() : true; }

// Waits for the preference to be written before emitting changed(), so listeners that read it back
// see the new value.
QCoro::Task<void> Notifier::_write(QCoro::Task<void> (Prefs::*setter)(bool), bool on) {
  QPointer<Notifier> self(this);
  if (Prefs* prefs = _prefs()) {
    auto writing = (prefs->*setter)(on);
    co_await writing;
  }
  if (self) emit changed();
}

QCoro::Task<void> Notifier::setMessages(bool on) { return _write(&Prefs::setNotifyMessages, on); }
QCoro::Task<void> Notifier::setPreview(bool on) { return _write(&Prefs::setNotifyPreview, on); }
QCoro::Task<void> Notifier::setSound(bool on) { return _write(&Prefs::setNotifySound, on); }
QCoro::Task<void> Notifier::setCloseToTray(bool on) { return _write(&Prefs::setCloseToTray, on); }

bool Notifier::_muted(const ChatDto& chat) const { return isMuted(chat, Clock::current().nowMs()); }

bool Notifier::_callLive() const {
  const CallSessionPtr& current = _calls.current();
  // A session may stay current after it has ended, so its presence alone does not mean a live
  // call.
  return current && current->phase != CallPhase::ended;
}

void Notifier::_showWindow() {
  if (_deps.showWindow) _deps.showWindow();
}

QCoro::Task<void> Notifier::_onIncoming(ChatMessagePtr message) {
  QPointer<Notifier> self(this);
  // The alarm comes before the checks of the message setting and of muting, so neither of them
  // silences it.
  auto alarm = _keywordAlarm(message);
  co_await alarm;
  if (!self || !_alive) co_return;
  QPointer<PelkClient> client = _client;
  ChatsModel* chats = _chats();
  if (!client || !chats) co_return;
  const std::optional<ChatDto> chat = chats->byId(message->chatId);
  if (!chat || !messages()) co_return;
  const QString text = message->content ? message->content->text() : QString();
  const auto& me = client->me();
  // A mention overrides muting. The user's own messages do not count as mentions, even when they
  // contain the user's name.
  const bool mentioned = me && message->senderId != me->user.id && textMentionsUser(text, me->user.username);
  if (_muted(*chat) && !mentioned) co_return;
  if (_foreground) {
    // In the foreground there is no notice, only a short sound, and that only for a chat that is
    // not in view.
    if (chats->visibleChatId() != message->chatId && sound()) {
      auto ding = _ding();
      co_await ding;
    }
    co_return;
  }
  // Taken before the wait for the sender, so that a change of account within the same client shows
  // as a different key afterwards.
  const std::optional<QString> key = _lastKey;
  std::optional<UserPublic> sender;
  try {
    auto fetching = client->users().get(message->senderId);
    sender = co_await fetching;
  } catch (const std::exception& e) {
    // A failed lookup does not lose the notice; it goes out under the application's name.
    debugLog(QStringLiteral("уведомление"), errorText(e));
  }
  // Signed out or switched meanwhile: this message is no longer ours to show.
  if (!self || !_alive || !client || client != _client || key != _lastKey) co_return;
  const QString name = sender && !sender->displayName.isEmpty() ? sender->displayName : QStringLiteral("Pelk");
  QString body;
  if (preview()) {
    const QString line = message->content ? message->content->previewFor(false) : QString();
    body = line.isEmpty() ? QStringLiteral("🔒 Сообщение") : line;
  } else {
    body = QStringLiteral("Новое сообщение");
  }
  // The mention goes in before the group branch adds the sender, so a group notice reads sender,
  // mention, text, under the group's title.
  if (mentioned) body = preview() ? QStringLiteral("Вас упомянули: ") + body : QStringLiteral("Вас упомянули");
  QString title = name;
  if (chat->isGroup()) {
    body = name + QStringLiteral(": ") + body;
    title = chat->title && !chat->title->isEmpty() ? *chat->title : QStringLiteral("Группа");
  }
  // Recorded before the notice is shown, so that a chat read in the meantime can still be
  // withdrawn by _forget. The chat id serves as the notice id too, which is what cancel() is given
  // later.
  if (std::find(_shown.begin(), _shown.end(), chat->id) == _shown.end()) _shown.push_back(chat->id);
  auto showing = _platform->show(title, body, chat->id, chat->id);
  co_await showing;
}

QCoro::Task<void> Notifier::_keywordAlarm(ChatMessagePtr message) {
  PelkClient* client = _client;
  const qint64 own = client ? client->ownId() : 0;
  const QString text = message->content ? message->content->text() : QString();
  if (!client || message->senderId == own || text.isEmpty()) co_return;
  // An alarm that cannot be checked or played stays silent.
  try {
    QPointer<Notifier> self(this);
    const auto hit = alarmHit(decodeAlarmRules(client->prefs().alarmRules()), client->server(), message->senderId, text);
    if (!hit || _callLive()) co_return;
    auto resolving = Sounds::resolve(client->users().contacts().sharedPictures(), hit->sound.value_or(Sounds::kSiren),
                                     false);
    const Sounds::Sound sound = co_await resolving;
    // Finding the sound takes time, and a call may have begun since the first check, so it is
    // checked again before the siren sounds.
    if (!self || _callLive() || !_deps.sirenTones) co_return;
    auto stopping = _deps.sirenTones->stop();
    co_await stopping;
    if (!self) co_return;
    _deps.sirenTones->play(sound.bytes, 1.0, false);
  } catch (...) {
  }
}

QCoro::Task<void> Notifier::_ding() {
  if (!_deps.messageTones || !_client) co_return;
  QPointer<Notifier> self(this);
  // A copy of the shared pointer keeps the player alive through the waits below.
  std::shared_ptr<TonePlayer> player = _deps.messageTones;
  auto stopping = player->stop();
  co_await stopping;
  if (!self || !_client) co_return;
  auto resolving = Sounds::resolve(_client->users().contacts().sharedPictures(), _client->prefs().messageSound(), false);
  const Sounds::Sound sound = co_await resolving;
  if (!self) co_return;
  player->play(sound.bytes, kMessageVolume, false);
}

void Notifier::_forget(qint64 chatId) {
  const auto it = std::find(_shown.begin(), _shown.end(), chatId);
  if (it == _shown.end()) return;
  // Removed before the cancel, so a repeated call does nothing. _onChats calls this for every chat
  // without unread messages on each change, and those with no recorded notice stop at the search.
  _shown.erase(it);
  spawn(_platform->cancel(chatId), QStringLiteral("уведомление"));
}

void Notifier::_onChats() {
  ChatsModel* chats = _chats();
  if (!chats) return;
  qint64 total = 0;
  const qint64 now = Clock::current().nowMs();
  for (const ChatDto& chat : chats->chats()) {
    // Muted chats stay out of the total but still lose their notice once read. Unread counts of 3,
    // 2 in a muted chat and 0 give 3.
    if (!isMuted(chat, now)) total += chat.unread;
    if (chat.unread == 0) _forget(chat.id);
  }
  // The sum is kept in 64 bits and capped, so it cannot wrap when narrowed to int.
  setUnread(int(std::min<qint64>(total, std::numeric_limits<int>::max())));
}

void Notifier::setUnread(int n) {
  if (n == _unread) return;
  _unread = n;
  _platform->setUnread(n);
  if (_deps.trayUnread) _deps.trayUnread(n);
  emit changed();
}

void Notifier::_clearVisible() {
  ChatsModel* chats = _chats();
  if (chats && chats->visibleChatId()) _forget(*chats->visibleChatId());
}

void Notifier::_onClient() {
  PelkClient* client = _client;
  const AuthStatus status = client ? client->status() : AuthStatus::starting;
  std::optional<QString> key;
  // The key joins server and user id, so moving to another account is noticed even if the status
  // is loggedIn both times.
  if (status == AuthStatus::loggedIn) key = client->server() + u'\n' + QString::number(client->ownId());
  // The client's signal can come without a change of sign-in, and this lets the work below run
  // only on a real one.
  if (_lastStatus == status && _lastKey == key) return;
  _lastStatus = status;
  _lastKey = key;
  if (status == AuthStatus::loggedIn) {
    if (permission() == NotifyPermission::granted) {
      auto push = [](QPointer<PelkClient> client, std::shared_ptr<NotifyPlatform> platform) -> QCoro::Task<void> {
        if (!client) throw StateError(QStringLiteral("Нет соединения с сервером"));
        client->api();  // a state error without a connection
        co_await platform->enablePush();
      };
      spawn(push(client, _platform), QStringLiteral("уведомления"));
    }
  } else if (status == AuthStatus::loggedOut) {
    // The list is emptied before the cancels start, so a later _forget finds nothing left to
    // withdraw.
    for (const qint64 chat : std::exchange(_shown, {})) spawn(_platform->cancel(chat), QStringLiteral("уведомление"));
    setUnread(0);
  }
}

// Puts a task on the chain shared by call notices. Errors are caught and logged here, so a failed
// notice does not go further.
void Notifier::_callNotice(std::function<QCoro::Task<void>()> task) {
  auto run = [](Chain& chain, std::function<QCoro::Task<void>()> task) -> QCoro::Task<void> {
    try {
      co_await chain.run(std::move(task));
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("уведомление звонка"), errorText(e));
    } catch (...) {
      debugLog(QStringLiteral("уведомление звонка"), QStringLiteral("неизвестная ошибка"));
    }
  };
  spawn(run(_callChain, std::move(task)), QStringLiteral("уведомление звонка"));
}

void Notifier::_onCalls() {
  const CallSessionPtr current = _calls.current();
  // The last ringing call is remembered so that, once it stops ringing, its notice can be
  // withdrawn and a missed call recognised.
  const CallSessionPtr previous = _lastIncoming;
  std::shared_ptr<NotifyPlatform> platform = _platform;
  if (current && current->phase == CallPhase::incoming) {
    _lastIncoming = current;
    // The signal may come many times for one call, and comparing ids raises the window only for a
    // new one.
    if (!previous || previous->callId != current->callId) _showWindow();
    if (!_foreground && _queuedCall != current->callId) {
      _queuedCall = current->callId;
      CallManager* calls = &_calls;
      QPointer<CallManager> alive(calls);
      _callNotice([alive, current, platform]() -> QCoro::Task<void> {
        // The call may have been answered or ended before this task gets its turn, and then no
        // notice is shown.
        if (!alive || alive->current() != current || current->phase != CallPhase::incoming) co_return;
        const QString body = current->video ? QStringLiteral("Входящий видеозвонок") : QStringLiteral("Входящий звонок");
        // The offset keeps the call's notice apart from the message notice of the same chat, while
        // a tap still carries the plain chat id.
        co_await platform->show(current->peer.displayName, body, current->chatId + kCallToast, current->chatId, true);
      });
    }
    return;
  }
  if (!previous) return;
  _lastIncoming.reset();
  _queuedCall.reset();
  const qint64 id = previous->chatId + kCallToast;
  _callNotice([platform, id]() -> QCoro::Task<void> { co_await platform->cancel(id); });
  // Only a session that is still current and ended as missed gets this notice. It is queued after
  // the cancel because both use the same id.
  if (current == previous && current->endMessage == QStringLiteral("Пропущенный звонок") && !_foreground) {
    _callNotice([platform, previous, id]() -> QCoro::Task<void> {
      co_await platform->show(previous->peer.displayName, QStringLiteral("Пропущенный звонок"), id, previous->chatId);
    });
  }
}

void Notifier::_onUpdates() {
  if (!_updates || !_updates->hasUpdate() || !_updates->manifest()) return;
  const std::optional<ReleaseFile> file = _updates->manifest()->forPlatform();
  Prefs* prefs = _prefs();
  if (!file || !prefs) return;
  const QString version = file->version.isEmpty() ? _updates->manifest()->version : file->version;
  // Each version is announced once. It is recorded before the notice goes out, so further signals
  // stop here.
  if (prefs->updateNotified() == version) return;
  spawn(prefs->setUpdateNotified(version), QStringLiteral("уведомление"));
  if (_foreground) return;  // announced all the same
  const QString title = _updates->manifest()->title;
  // The chat given is 0, so a tap only raises the window: _tapped opens no chat for ids that are
  // not positive.
  spawn(_platform->show(QStringLiteral("Вышла версия Pelk ") + version,
                        title.isEmpty() ? QStringLiteral("Нажмите, чтобы обновиться") : title, kUpdateToast, 0),
        QStringLiteral("уведомление"));
}

void Notifier::_tapped(qint64 chatId) {
  _showWindow();
  if (chatId <= 0) return;
  if (_open) {
    _open(chatId);
  } else {
    // With no view attached the chat waits for attach(); a later tap replaces an earlier one.
    _pendingTap = chatId;
  }
}

}  // namespace pelk
