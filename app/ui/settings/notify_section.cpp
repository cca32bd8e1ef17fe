/*
 * Builds the notification settings page over a Notifier, which holds the values the page shows. A
 * click calls a Notifier setter in a spawned task, and the Notifier's changed signal leads to
 * refresh(), which reads permission and switches back from it. The page keeps no copy of the
 * settings. The Notifier may be null: the page is still built, its switches do nothing and the
 * permission row reports notifications as unavailable.
 */
#include "settings/notify_section.h"

#include <QVBoxLayout>

#include "notify/notifier.h"
#include "settings/alarm_section.h"
#include "widgets/settings_rows.h"
#include "settings/sound_tiles.h"
#include "spawn.h"

namespace pelk {

NotifySection::NotifySection(QWidget* header, Notifier* notifier, QWidget* parent)
    : QWidget(parent), _notifier(notifier) {
  setObjectName(QStringLiteral("settings.notify"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) column->addWidget(header);
  _permission = new SettingsRow(IconKind::bell, QString(), QString(), this);
  _permission->setObjectName(QStringLiteral("notify.permission"));
  connect(_permission, &QAbstractButton::clicked, this, [this] {
    // The permission is checked again at the click, so the system is asked only while the question
    // is still open, even if the row has not been redrawn yet.
    if (_notifier && _notifier->permission() == NotifyPermission::notAsked)
      spawn(_notifier->enable(), QStringLiteral("уведомления"));
  });
  column->addWidget(_permission);
  // The setter comes as a pointer to a Notifier member, so one handler serves each switch. Rows
  // are appended in call order, which is why the tray switch is created after the sound and alarm
  // blocks.
  auto toggle = [&](const QString& name, const QString& title, const QString& subtitle,
                    QCoro::Task<void> (Notifier::*set)(bool)) {
    auto* row = new SettingsRow(std::nullopt, title, subtitle, this);
    row->setObjectName(name);
    row->setSwitch(true);
    // Tests the guarded pointer on each click, because the Notifier can be destroyed before the
    // page.
    connect(row, &QAbstractButton::clicked, this, [this, set](bool on) {
      if (_notifier) spawn(((*_notifier).*set)(on), QStringLiteral("уведомления"));
    });
    column->addWidget(row);
    return row;
  };
  _messages = toggle(QStringLiteral("notify.messages"), QStringLiteral("Новые сообщения"),
                     QStringLiteral("Когда Pelk свёрнут или вы в другом окне"), &Notifier::setMessages);
  _preview = toggle(QStringLiteral("notify.preview"), QStringLiteral("Показывать текст"),
                    QStringLiteral("Иначе в уведомлении только «Новое сообщение» — удобно, если экран видят другие"),
                    &Notifier::setPreview);
  _sound = toggle(QStringLiteral("notify.sound"), QStringLiteral("Звук в приложении"),
                  QStringLiteral("Короткий сигнал, когда пишут в другой чат"), &Notifier::setSound);
  column->addWidget(new SettingsSubheading(QStringLiteral("Звуки"), this));
  column->addWidget(new SoundTiles(this));
  column->addWidget(new AlarmSection(new SettingsSubheading(QStringLiteral("Сирена по слову")), this));
  _tray = toggle(QStringLiteral("notify.tray"), QStringLiteral("Сворачивать в трей"),
                 QStringLiteral("Крестик прячет окно, Pelk остаётся на связи. Выйти — через значок в трее"),
                 &Notifier::setCloseToTray);
  // Connected after the last row exists: refresh() dereferences the row pointers, and they have no
  // initial values.
  if (_notifier) connect(_notifier, &Notifier::changed, this, &NotifySection::refresh);
  refresh();
}

void NotifySection::refresh() {
  const NotifyPermission permission = _notifier ? _notifier->permission() : NotifyPermission::unsupported;
  // The row is of use only while something stands in the way, so it disappears once permission is
  // granted. It can be clicked only in the not-asked state; a denial is marked with the error tone
  // and points to the system settings.
  _permission->setVisible(permission != NotifyPermission::granted);
  _permission->setIconTone(permission == NotifyPermission::denied ? SettingsRow::Tone::error : SettingsRow::Tone::normal);
  _permission->setClickable(permission == NotifyPermission::notAsked);
  switch (permission) {
    case NotifyPermission::notAsked:
      _permission->setText(QStringLiteral("Включить уведомления"));
      _permission->setSubtitle(QStringLiteral("Система спросит разрешение"));
      break;
    case NotifyPermission::denied:
      _permission->setText(QStringLiteral("Уведомления запрещены"));
      _permission->setSubtitle(QStringLiteral("Разрешите их для Pelk в настройках системы"));
      break;
    // Covers the unsupported state, which also stands in for a missing Notifier. A granted
    // permission lands here too, but its row is hidden and the text is not seen.
    default:
      _permission->setText(QStringLiteral("Уведомления здесь недоступны"));
      _permission->setSubtitle(QStringLiteral("Служба уведомлений рабочего стола не отвечает"));
      break;
  }
  // Without a Notifier there are no values to read, so the switches keep the state the constructor
  // gave them.
  if (!_notifier) return;
  const bool messages = _notifier->messages();
  _messages->setSwitch(messages);
  _preview->setSwitch(_notifier->preview());
  // Showing the text matters only if message notifications are on. The switch is disabled without
  // them but keeps displaying its stored value.
  _preview->setEnabled(messages);
  _sound->setSwitch(_notifier->sound());
  _tray->setSwitch(_notifier->closeToTray());
}

}  // namespace pelk
