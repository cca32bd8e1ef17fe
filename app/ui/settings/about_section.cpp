/*
 * Builds the settings page about the program and runs its two actions, checking the server's
 * parameters and signing out. The rows are made empty in the constructor and filled by refresh()
 * once the page is first shown, because the client and the runtime values are found through the
 * window. Later changes of either call refresh() again. The actions are coroutines that may
 * outlast the page, so they hold guarded pointers where they need something after a wait.
 */
#include "settings/about_section.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "providers/runtime_scope.h"
#include "widgets/folder_parts.h"
#include "update/update_model.h"
#include "widgets/settings_rows.h"
#include "settings/update_section.h"
#include "spawn.h"
#include "state/client.h"
#include "state/runtime_config_model.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {
AboutSection::AboutSection(QWidget* header, UpdateModel* updates, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings.about"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) column->addWidget(header);
  _server = new SettingsRow(IconKind::server, QString(), QStringLiteral("Сервер"), this);
  _server->setObjectName(QStringLiteral("about.server"));
  _server->setClickable(false);
  column->addWidget(_server);
  column->addWidget(new UpdateSection(updates, this));
  _parameters = new SettingsRow(IconKind::tune, QStringLiteral("Параметры сервера"), QString(), this);
  _parameters->setObjectName(QStringLiteral("about.parameters"));
  _parameters->setClickable(false);
  auto* refreshButton = new IconButton(IconKind::sync, QStringLiteral("Проверить параметры"), 40, 22, _parameters);
  refreshButton->setObjectName(QStringLiteral("about.refresh"));
  connect(refreshButton, &QPushButton::clicked, this, [this] { spawn(checkParameters(), QStringLiteral("параметры")); });
  _parameters->trailing()->addWidget(refreshButton);
  _parameters->relayout();
  column->addWidget(_parameters);
  column->addWidget(settingsGap(16, this));
  auto* leaveRow = new QHBoxLayout;
  _leave = new FolderDangerButton(QStringLiteral("Выйти"), IconKind::logout, this);
  _leave->setObjectName(QStringLiteral("about.logout"));
  connect(_leave, &QPushButton::clicked, this, [this] { spawn(logout(), QStringLiteral("Выход")); });
  leaveRow->addWidget(_leave);
  leaveRow->addStretch(1);
  column->addLayout(leaveRow);
  QPushButton* leave = _leave;
  onThemeChanged(this, [leaveRow, leave] {
    const Theme& t = Theme::current();
    const int side = t.px(settings_style::kRowSide);
    leaveRow->setContentsMargins(side, 0, side, 0);
    // The width is the label's width in the current font plus 72 scaled pixels, so it has to be
    // worked out again when the theme changes the font or scale.
    leave->setFixedWidth(leave->fontMetrics().horizontalAdvance(leave->text()) + t.px(72));
  });
}

void AboutSection::showEvent(QShowEvent*) {
  // Binding happens on the first show only, so repeated shows add no connections. The client must
  // exist by then, as it is not looked up again later.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (_client) connect(_client, &PelkClient::changed, this, &AboutSection::refresh);
  if (RuntimeScope* scope = RuntimeScope::of(this)) connect(scope, &RuntimeScope::changed, this, &AboutSection::refresh);
  refresh();
}

void AboutSection::refresh() {
  // Without a client the server's name is empty, while the revision below comes from the built-in
  // configuration if the window has no scope.
  _server->setText(_client ? _client->server() : QString());
  _server->updateGeometry();
  _parameters->setSubtitle(QStringLiteral("Настройки №") + QString::number(RuntimeScope::configOf(this).revision()) +
                           QStringLiteral(". Подсказки, объявления и параметры медиа обновляются автоматически."));
}

QCoro::Task<void> AboutSection::checkParameters() {
  // The page or the client can be destroyed during the wait. Both guards are tested afterwards,
  // before the message is shown over this page.
  QPointer<AboutSection> self(this);
  QPointer<PelkClient> client = _client;
  if (!client) co_return;
  auto refreshing = client->runtime().refresh();
  co_await std::move(refreshing);
  if (!self || !client) co_return;
  // The outcome is read from the model's error after the refresh; on an error the text says that
  // the saved parameters stay in use.
  showTransientBar(this, client->runtime().error() ? QStringLiteral("Нет связи. Используются сохранённые параметры.")
                                                   : QStringLiteral("Параметры актуальны"));
}

QCoro::Task<void> AboutSection::logout() {
  // Nothing of this page is touched after the wait, so no guard for it is needed here.
  auto leaving = askAndLogOut(this, _client);
  co_await std::move(leaving);
}

// The widget is used only to open the question, before the first wait, and may be gone later. The
// client is needed after the answer, so it comes as a guarded pointer held in the coroutine's
// frame.
QCoro::Task<void> askAndLogOut(QWidget* from, QPointer<PelkClient> client) {
  auto asked = askConfirmation(from, QStringLiteral("Выйти из Pelk?"),
                               QStringLiteral("Ключи переписок останутся в сейфе на сервере — после входа по паролю всё вернётся."),
                               QStringLiteral("Выйти"), false);
  const bool leave = co_await asked;
  // A refusal and a client that vanished while the question was open both end here with nothing
  // changed.
  if (!leave || !client) co_return;
  auto leaving = client->logout();
  co_await std::move(leaving);
}

}  // namespace pelk
