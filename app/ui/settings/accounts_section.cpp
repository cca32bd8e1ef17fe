/*
 * Lists the accounts saved on this device and the known servers, and lets the user switch, add,
 * remove and sign out. Each change of the client starts reload(), which reads both lists and then
 * has rebuild() make all rows anew. The actions are coroutines that share one busy flag: it shows
 * the progress bar, disables the rows and turns away a second action. After each wait they check
 * that the section still exists before touching it.
 */
#include "settings/accounts_section.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>

#include "providers/providers.h"
#include "config/config.h"
#include "json.h"
#include "net/api.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

AccountsSection::AccountsSection(QWidget* header, QWidget* parent)
    : QWidget(parent), _progress(new SettingsProgressBar(this)), _rows(new QVBoxLayout) {
  setObjectName(QStringLiteral("settings.accountsSection"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) column->addWidget(header);
  column->addWidget(_progress);
  _progress->hide();
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(0);
  column->addLayout(_rows);
}

void AccountsSection::showEvent(QShowEvent*) { bind(); }

void AccountsSection::bind() {
  // The show event comes every time the page appears; the flag keeps the connection to the client
  // single.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (!_client) return;
  connect(_client, &PelkClient::changed, this, [this] { spawn(reload(), QStringLiteral("Аккаунты")); });
  spawn(reload(), QStringLiteral("Аккаунты"));
}

bool AccountsSection::isCurrent(const SavedSession& account) const {
  // The test of me() matters to name() too, which reads the profile without a check once an
  // account counts as current.
  if (!_client || _client->status() != AuthStatus::loggedIn || !_client->me()) return false;
  // Both parts are needed, since user 7 on one server is not user 7 on another. Normalizing both
  // addresses lets different spellings of one server match.
  return _client->ownId() == account.userId &&
         AppConfig::normalizeServer(_client->server()) == AppConfig::normalizeServer(account.server);
}

QString AccountsSection::name(const SavedSession& account) const {
  // Only the signed-in account has a loaded profile with a display name; the others, and one whose
  // display name is blank, go by their username.
  if (isCurrent(account)) {
    const QString display = _client->me()->user.displayName.trimmed();
    return display.isEmpty() ? account.username : display;
  }
  return account.username;
}

QCoro::Task<void> AccountsSection::reload() {
  QPointer<AccountsSection> self(this);
  QPointer<PelkClient> client = _client;
  if (!client) co_return;
  // Reloads can overlap when the client changes several times in a row. Each takes a number: if
  // the second starts while the first waits, the counter is 2, the first still holds 1 and gives
  // up, so an older answer can't replace a newer one.
  const int mine = ++_reloads;
  auto listing = client->accounts().list();
  QList<SavedSession> accounts = co_await listing;
  if (!self || !client || mine != _reloads) co_return;
  auto reading = client->accounts().servers();
  QStringList servers = co_await reading;
  if (!self || mine != _reloads) co_return;
  // Both lists are stored together after the last wait, so rebuild() never pairs new accounts with
  // old servers.
  _accounts = std::move(accounts);
  _servers = std::move(servers);
  rebuild();
}

void AccountsSection::setBusy(bool on) {
  _busy = on;
  _progress->setVisible(on);
  // Rows take their enabled state when they are made, so a change of the flag needs the list built
  // again.
  rebuild();
}

void AccountsSection::rebuild() {
  clearSettingsLayout(_rows);
  if (!_client) return;
  const bool signedIn = _client->status() == AuthStatus::loggedIn;
  // Names, enables and places a row. Inside this method it hides the member add(), which is why
  // the click handler below writes this->add().
  auto add = [this](SettingsRow* row, const QString& name) {
    row->setObjectName(name);
    row->setEnabled(!_busy);
    _rows->addWidget(row);
    return row;
  };
  for (const SavedSession& account : _accounts) {
    const bool current = isCurrent(account);
    const QString title = name(account);
    // A title that differs from the username gets both in the subtitle: "Anna" with the username
    // anna gives "@anna · " and the server. Otherwise the server alone is enough.
    const QString subtitle = title != account.username
                                 ? QStringLiteral("@") + account.username + QStringLiteral(" · ") + account.server
                                 : account.server;
    auto* row = add(new SettingsRow(current ? IconKind::checkCircle : IconKind::person, title, subtitle, this),
                    QStringLiteral("accounts.account:") + account.username + QLatin1Char('@') + account.server);
    if (current) {
      row->setIconTone(SettingsRow::Tone::primary);
      row->setClickable(false);
      // The current account gets neither a remove button nor a click; it leaves through the
      // sign-out row below.
      continue;
    }
    auto* remove = new IconButton(IconKind::close, QStringLiteral("Убрать аккаунт"), 40, 20, row);
    remove->setObjectName(QStringLiteral("accounts.remove"));
    row->trailing()->addWidget(remove);
    row->relayout();
    // The account is captured by value, because a reload replaces the list that the loop's
    // reference points into.
    connect(remove, &QPushButton::clicked, this, [this, account] { spawn(forget(account), QStringLiteral("Аккаунты")); });
    connect(row, &QAbstractButton::clicked, this, [this, account] { spawn(switchTo(account), QStringLiteral("Аккаунты")); });
  }
  connect(add(new SettingsRow(IconKind::personAdd, QStringLiteral("Добавить аккаунт"),
                              QStringLiteral("Войти в другой, не выходя из этого на сервере"), this),
              QStringLiteral("accounts.add")),
          &QAbstractButton::clicked, this, [this] { spawn(this->add(), QStringLiteral("Аккаунты")); });
  if (signedIn) {
    auto* out = add(new SettingsRow(IconKind::logout, QStringLiteral("Выйти"),
                                    QStringLiteral("Закрыть сессию этого аккаунта на сервере"), this),
                    QStringLiteral("accounts.logout"));
    out->setTone(SettingsRow::Tone::error);
    connect(out, &QAbstractButton::clicked, this, [this] { spawn(logout(), QStringLiteral("Аккаунты")); });
  }
  _rows->addWidget(new SettingsSubheading(QStringLiteral("Серверы"), this));
  if (_servers.isEmpty()) {
    auto* none = add(new SettingsRow(IconKind::server, QStringLiteral("Пока нет"),
                                     QStringLiteral("Появятся после входа или выбора сервера"), this),
                     QStringLiteral("accounts.noServers"));
    none->setClickable(false);
    return;
  }
  const QString current = AppConfig::normalizeServer(_client->server());
  for (const QString& address : _servers) {
    const bool here = address == current;
    auto* row = add(new SettingsRow(here ? IconKind::checkCircle : IconKind::server, address, QString(), this),
                    QStringLiteral("accounts.server:") + address);
    if (here) row->setIconTone(SettingsRow::Tone::primary);
    connect(row, &QAbstractButton::clicked, this, [this, address] { spawn(openServer(address), QStringLiteral("Аккаунты")); });
  }
}

// The account is passed by value on purpose: setBusy() rebuilds the rows, and a reference into the
// clicked row's handler might not outlive that. The copy lives in the coroutine's frame.
QCoro::Task<void> AccountsSection::switchTo(SavedSession account) {
  QPointer<AccountsSection> self(this);
  QPointer<PelkClient> client = _client;
  if (_busy || !client || isCurrent(account)) co_return;
  setBusy(true);
  std::optional<QString> failure;
  try {
    auto switching = client->switchAccount(account);
    co_await switching;
    // A switch can end without an exception and still leave a load error in the client, so that is
    // reported as a failure too.
    if (client && client->loadError()) failure = *client->loadError();
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception&) {
    failure = QStringLiteral("Не удалось переключить аккаунт");
  }
  // The failure waits in a local until this check, since the section may have been closed during
  // the switch.
  if (!self) co_return;
  if (failure) showTransientBar(this, *failure);
  setBusy(false);
}

QCoro::Task<void> AccountsSection::add() {
  QPointer<AccountsSection> self(this);
  QPointer<PelkClient> client = _client;
  if (_busy || !client) co_return;
  setBusy(true);
  bool failed = false;
  try {
    auto adding = client->addAccount();
    co_await adding;
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) showTransientBar(this, QStringLiteral("Не удалось добавить аккаунт"));
  setBusy(false);
}

QCoro::Task<void> AccountsSection::logout() {
  QPointer<AccountsSection> self(this);
  if (_busy) co_return;
  auto asking = askConfirmation(this, QStringLiteral("Выйти из аккаунта?"),
                                QStringLiteral("Сессия на сервере закроется. Если на устройстве есть другой аккаунт, "
                                               "откроется он."),
                                QStringLiteral("Выйти"), true);
  const bool yes = co_await asking;
  // The section is not busy while the question is open, so another action may have started or the
  // client may have gone. Everything is tested again before the flag is set.
  if (!yes || !self || _busy || !_client) co_return;
  QPointer<PelkClient> client = _client;
  setBusy(true);
  bool failed = false;
  try {
    auto leaving = client->logout();
    co_await leaving;
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) showTransientBar(this, QStringLiteral("Не удалось выйти"));
  setBusy(false);
}

QCoro::Task<void> AccountsSection::forget(SavedSession account) {
  QPointer<AccountsSection> self(this);
  // The current account is refused here, as removing it means signing out through logout().
  if (_busy || !_client || isCurrent(account)) co_return;
  auto asking = askConfirmation(this, QStringLiteral("Убрать аккаунт?"),
                                account.username + QStringLiteral(" выйдет на своём сервере и пропадёт из списка на этом "
                                                                  "устройстве."),
                                QStringLiteral("Убрать"), true);
  const bool yes = co_await asking;
  if (!yes || !self || _busy || !_client) co_return;
  QPointer<PelkClient> client = _client;
  setBusy(true);
  // Records whether the server confirmed the end of the session. Removal from the device is tried
  // either way: with the server offline this stays false, and the message says that the session
  // may live on until it expires.
  bool closed = false;
  {
    // The account's own server closes its session with its token.
    auto api = std::make_unique<Api>(QUrl(AppConfig::normalizeServer(account.server)), client->devCa());
    api->setToken(account.token);
    try {
      auto leaving = api->post(QStringLiteral("/api/auth/logout"));
      co_await leaving;
      closed = true;
    } catch (const std::exception&) {
    }
    // Reached after success and after a caught failure alike, so the temporary connection is
    // closed in both cases.
    api->close();
  }
  if (client) {
    try {
      auto removing = client->accounts().remove(account.server, account.userId);
      co_await removing;
    } catch (const std::exception&) {
    }
  }
  if (!self) co_return;
  if (!closed) showTransientBar(this, QStringLiteral("Аккаунт убран с устройства. Сессия на сервере может дожить до срока."));
  setBusy(false);
  // setBusy() has redrawn the list still held in memory; only this new reading of the saved
  // accounts lets the removed one drop out.
  spawn(reload(), QStringLiteral("Аккаунты"));
}

QCoro::Task<void> AccountsSection::openServer(QString address) {
  QPointer<AccountsSection> self(this);
  QPointer<PelkClient> client = _client;
  if (_busy || !client) co_return;
  const QString server = AppConfig::normalizeServer(address);
  // The saved accounts are read afresh, so the choice doesn't depend on the list last drawn.
  auto listing = client->accounts().list();
  const QList<SavedSession> all = co_await listing;
  if (!self || !client) co_return;
  QList<SavedSession> here;
  for (const SavedSession& a : all)
    if (AppConfig::normalizeServer(a.server) == server) here << a;
  if (!here.isEmpty()) {
    const QString me = client->me() ? client->me()->user.username : QString();
    // The first account on the server is the default, but one with the current username is
    // preferred: signed in as boris, a server with anna and boris opens boris. On the current
    // server this picks the current account, and switchTo() then does nothing.
    SavedSession pick = here.first();
    for (const SavedSession& a : here)
      if (a.username == me) {
        pick = a;
        break;
      }
    // The busy flag must still be off here, because switchTo() sets it itself and returns at once
    // if it finds it on.
    auto switching = switchTo(pick);
    co_await switching;
    co_return;
  }
  setBusy(true);
  bool failed = false;
  try {
    // With no saved account there, the server is remembered first and the adding of an account
    // follows.
    auto remembering = client->rememberServer(server);
    co_await remembering;
    // The client may vanish between the two steps. Throwing leads into the same handler as any
    // other failure, so the clean-up below is shared.
    if (!client) throw std::runtime_error("client gone");
    auto adding = client->addAccount();
    co_await adding;
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) showTransientBar(this, QStringLiteral("Не удалось открыть сервер"));
  setBusy(false);
}

}  // namespace pelk
