/*
 * Builds the settings page for the app's passcode lock and the dialogs behind its rows. AppLock
 * holds the state: rebuild() throws the rows away and makes them again from it, on its changed
 * signal and on a theme change. A click spawns a coroutine that asks through a dialog, waits, and
 * then calls AppLock. Changing the code or turning the lock off first goes through
 * confirmLockCode(), and a new code comes from askNewLockCode(). The page or the lock may vanish
 * while a dialog is open, so the section's coroutines keep QPointers and test what they still need
 * after each answer.
 */
#include "settings/lock_section.h"

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "providers/home_controller.h"
#include "providers/providers.h"
#include "widgets/folder_parts.h"
#include "lock/app_lock.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"

namespace pelk {
namespace {

// In seconds, and each has its own wording in afterText(). A value added here without a case there
// gets the general text in minutes: 600 would read "Через 10 мин вне Pelk".
constexpr qint64 kAutoLockChoices[] = {60, 300, 3600, 18000};

QLineEdit* codeField(const QString& name, const QString& hint, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setPlaceholderText(hint);
  edit->setEchoMode(QLineEdit::Password);
  // The hints ask input methods to treat the text as hidden and sensitive and to offer no
  // predictions from it. The echo mode only covers what is drawn.
  edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  edit->setMinimumHeight(Theme::current().px(44));
  edit->setFont(Theme::current().font(16));
  return edit;
}

QLabel* dialogLabel(const QString& text, const QString& name, QWidget* parent, double size, int weight,
                    const QColor& color) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  // Plain text keeps Qt from reading markup into whatever string is passed, now or through a later
  // setText() on the error labels.
  l->setTextFormat(Qt::PlainText);
  l->setFont(Theme::current().font(size, weight));
  setLabelColor(l, color);
  return l;
}

// The dialog's frame: title, then the caller's body, then the two buttons.
QWidget* dialogBox(const QString& title, QVBoxLayout*& column) {
  const Theme& t = Theme::current();
  // Has no parent here; the builder lambdas return it to the dialog.
  auto* box = new QWidget;
  box->setMinimumWidth(t.px(320));
  // Handed back through the reference with the title already in it, so callers add their body
  // below.
  column = new QVBoxLayout(box);
  column->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
  column->setSpacing(t.px(10));
  column->addWidget(dialogLabel(title, QStringLiteral("dialog.title"), box, 20, QFont::Medium, t.scheme().onSurface));
  return box;
}

}  // namespace

// Words the delay for both the row on the page and the choices in the dialog, so the two read the
// same.
QString LockSection::afterText(qint64 seconds) {
  switch (seconds) {
    case 60: return QStringLiteral("Через 1 минуту вне Pelk");
    case 300: return QStringLiteral("Через 5 минут вне Pelk");
    case 3600: return QStringLiteral("Через 1 час вне Pelk");
    case 18000: return QStringLiteral("Через 5 часов вне Pelk");
    default: break;
  }
  // Other values are rounded to whole minutes, halves upward: 90 seconds is 1.5 and reads as 2,
  // 150 is 2.5 and reads as 3.
  return QStringLiteral("Через ") + QString::number(std::llround(double(seconds) / 60)) + QStringLiteral(" мин вне Pelk");
}

// Asks for the present code and gives true once AppLock accepts it. A wrong code keeps the dialog
// open for another try; cancelling gives false.
QCoro::Task<bool> confirmLockCode(QWidget* from, AppLock& lock) {
  // The dialog can stay open longer than the lock exists, so the lambdas hold this pointer and not
  // the reference.
  QPointer<AppLock> guard(&lock);
  auto dialog = showPelkDialog(from, [guard](PelkDialog& d) {
    const Theme& t = Theme::current();
    QVBoxLayout* col = nullptr;
    QWidget* box = dialogBox(QStringLiteral("Нынешний код-пароль"), col);
    QLineEdit* field = codeField(QStringLiteral("lock.oldCode"), QStringLiteral("Код-пароль"), box);
    QLabel* error = dialogLabel(QString(), QStringLiteral("lock.oldError"), box, 13, QFont::Normal, t.scheme().error);
    error->hide();
    col->addWidget(field);
    col->addWidget(error);
    auto [no, ok] = addDialogButtons(col, box, QStringLiteral("Отмена"), QStringLiteral("Дальше"));
    no->setObjectName(QStringLiteral("dialog.no"));
    ok->setObjectName(QStringLiteral("dialog.yes"));
    QPointer<PelkDialog> dialog(&d);
    QPushButton* next = ok;
    auto check = [dialog, guard, field, error, next]() -> QCoro::Task<void> {
      const QString text = field->text();
      // The button's enabled state doubles as the mark of a check in progress. Enter in the field
      // calls the same function without pressing the button, so the test has to be here too.
      if (!guard || !next->isEnabled()) co_return;
      next->setEnabled(false);
      auto checking = guard->check(text);
      const bool matched = co_await checking;
      if (!dialog) co_return;
      if (matched) {
        dialog->close(true);
        co_return;
      }
      // Reached after a wrong code only: the button comes back before the message, and the field
      // is emptied and focused for the next try.
      next->setEnabled(true);
      error->setText(QStringLiteral("Неверный код-пароль"));
      error->show();
      field->clear();
      field->setFocus();
    };
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(ok, &QPushButton::clicked, box, [check] { spawn(check(), QStringLiteral("код-пароль")); });
    QObject::connect(field, &QLineEdit::returnPressed, box, [check] { spawn(check(), QStringLiteral("код-пароль")); });
    // Queued because the box has no parent yet and is not on screen while this builder runs. The
    // focus is set once control is back in the event loop.
    QMetaObject::invokeMethod(field, [field] { field->setFocus(); }, Qt::QueuedConnection);
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // No answer and an invalid value both count as not confirmed, the same as the cancel button.
  co_return answer && answer->toBool();
}

// Asks for a code twice and returns it, or nothing if the user backs out. It stores nothing
// itself; the change flag only alters the title.
QCoro::Task<std::optional<QString>> askNewLockCode(QWidget* from, bool change) {
  auto dialog = showPelkDialog(from, [change](PelkDialog& d) {
    const Theme& t = Theme::current();
    QVBoxLayout* col = nullptr;
    QWidget* box = dialogBox(change ? QStringLiteral("Новый код-пароль") : QStringLiteral("Код-пароль"), col);
    QLineEdit* first = codeField(QStringLiteral("lock.newCode"), QStringLiteral("Код-пароль"), box);
    QLineEdit* second = codeField(QStringLiteral("lock.repeatCode"), QStringLiteral("Ещё раз"), box);
    QLabel* error = dialogLabel(QString(), QStringLiteral("lock.newError"), box, 13, QFont::Normal, t.scheme().error);
    error->hide();
    col->addWidget(first);
    col->addWidget(second);
    col->addWidget(error);
    auto [no, ok] = addDialogButtons(col, box, QStringLiteral("Отмена"), QStringLiteral("Сохранить"));
    no->setObjectName(QStringLiteral("dialog.no"));
    ok->setObjectName(QStringLiteral("dialog.yes"));
    auto save = [&d, first, second, error] {
      const QString code = first->text();
      // Length is tested before equality, so "123" typed twice gets the message about length. The
      // code is not trimmed, so spaces count as characters and become part of it.
      if (code.size() < 4) {
        error->setText(QStringLiteral("Не короче 4 знаков"));
      } else if (code != second->text()) {
        error->setText(QStringLiteral("Код-пароли не совпадают"));
      } else {
        d.close(code);
        return;
      }
      // Both refusals end here with the dialog open and the two fields kept as typed.
      error->show();
    };
    // Closes without a value, which the type test at the end turns into no code.
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(); });
    QObject::connect(ok, &QPushButton::clicked, box, save);
    // Enter in the first field moves on to the second, and only there does it save, so typing the
    // code and Enter twice is enough.
    QObject::connect(first, &QLineEdit::returnPressed, box, [second] { second->setFocus(); });
    QObject::connect(second, &QLineEdit::returnPressed, box, save);
    QMetaObject::invokeMethod(first, [first] { first->setFocus(); }, Qt::QueuedConnection);
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // Only a string counts as a code. Without the type test, toString() could turn a dismissed
  // dialog into an empty code.
  if (!answer || answer->typeId() != QMetaType::QString) co_return std::nullopt;
  co_return answer->toString();
}

LockSection::LockSection(AppLock& lock, QWidget* header, QWidget* parent)
    : QWidget(parent), _lock(&lock), _rows(new QVBoxLayout) {
  setObjectName(QStringLiteral("settings.lockSection"));
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  if (header) l->addWidget(header);
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(0);
  l->addLayout(_rows);
  // Actions below need not refresh the page when AppLock reports a change, as the signal leads
  // back to rebuild().
  connect(&lock, &AppLock::changed, this, &LockSection::rebuild);
  // The rows are rebuilt on a theme change because rebuild() reads fonts, margins and colours once
  // while it creates them.
  onThemeChanged(this, [this] { rebuild(); });
}

void LockSection::rebuild() {
  // Clearing comes before the test of the lock, so a page whose lock is gone ends up empty and
  // does not keep rows that act on it.
  clearSettingsLayout(_rows);
  if (!_lock) return;
  const Theme& t = Theme::current();
  auto row = [this](const QString& name, IconKind icon, const QString& title, const QString& subtitle) {
    auto* r = new FolderRowButton(icon, title, subtitle, this);
    r->setObjectName(name);
    _rows->addWidget(r);
    return r;
  };
  // Wraps a member coroutine that takes a bool into a click handler. It lets the rows for turning
  // on and for changing share setUp(), with false and true.
  auto run = [this](QCoro::Task<void> (LockSection::*op)(bool), bool arg) {
    return [this, op, arg] { spawn((this->*op)(arg), QStringLiteral("код-пароль")); };
  };
  if (!_lock->enabled()) {
    connect(row(QStringLiteral("lock.on"), IconKind::lock, QStringLiteral("Включить код-пароль"),
                QStringLiteral("Pelk будет спрашивать его при запуске и после перерыва")),
            &QAbstractButton::clicked, this, run(&LockSection::setUp, false));
  } else {
    connect(row(QStringLiteral("lock.change"), IconKind::lockReset, QStringLiteral("Сменить код-пароль"), QString()),
            &QAbstractButton::clicked, this, run(&LockSection::setUp, true));
    connect(row(QStringLiteral("lock.after"), IconKind::clock, QStringLiteral("Автоблокировка"),
                afterText(_lock->autoLockSeconds())),
            &QAbstractButton::clicked, this, [this] { spawn(chooseAutoLock(), QStringLiteral("код-пароль")); });
    // With no name from AppLock there is nothing to offer, and the switch row is left out
    // altogether.
    if (const std::optional<QString>& name = _lock->bioName()) {
      const QString label = AppLock::bioLabel(*name);
      auto* bio = new FolderSwitchRow(AppLock::bioIsFace(*name) ? IconKind::face : IconKind::fingerprint,
                                      QStringLiteral("Открывать по ") + label,
                                      name->startsWith(QStringLiteral("ключу"))
                                          ? QStringLiteral("Windows Hello, отпечаток или Face ID через браузер")
                                          : QString(),
                                      this);
      bio->setObjectName(QStringLiteral("lock.bio"));
      // Setting the state from code does not emit clicked, so filling in the switch here does not
      // start toggleBio().
      bio->setChecked(_lock->bioEnabled());
      connect(bio, &QAbstractButton::clicked, this, [this](bool on) { spawn(toggleBio(on), QStringLiteral("код-пароль")); });
      _rows->addWidget(bio);
    }
    connect(row(QStringLiteral("lock.now"), IconKind::clock, QStringLiteral("Заблокировать сейчас"), QString()),
            &QAbstractButton::clicked, this, [this] {
              if (_lock) _lock->lockNow();
            });
    auto* off = row(QStringLiteral("lock.off"), IconKind::lockOpen, QStringLiteral("Выключить код-пароль"), QString());
    off->setDanger(true);
    connect(off, &QAbstractButton::clicked, this, [this] { spawn(turnOff(), QStringLiteral("код-пароль")); });
  }
  auto* note = new QLabel(QStringLiteral("Код-пароль — только на этом устройстве и только в виде отпечатка: подсмотреть "
                                         "его нельзя. Забыли — придётся выйти из аккаунта здесь и войти снова паролем "
                                         "от аккаунта."),
                          this);
  note->setObjectName(QStringLiteral("lock.note"));
  note->setWordWrap(true);
  note->setTextFormat(Qt::PlainText);
  note->setFont(t.font(13));
  note->setContentsMargins(t.px(16), t.px(10), t.px(16), t.px(10));
  setLabelColor(note, t.colors().muted);
  _rows->addWidget(note);
}

// Serves first use and change alike. With change set, the present code must be confirmed before a
// new one is asked for.
QCoro::Task<void> LockSection::setUp(bool change) {
  QPointer<LockSection> self(this);
  // A guarded pointer of the coroutine's own, since the member goes away with the section.
  QPointer<AppLock> lock = _lock;
  if (!lock) co_return;
  if (change) {
    auto confirming = confirmLockCode(this, *lock);
    const bool ok = co_await confirming;
    // The section is tested as well as the lock because it is the parent for the next dialog.
    if (!ok || !self || !lock) co_return;
  }
  auto asking = askNewLockCode(this, change);
  const std::optional<QString> code = co_await asking;
  // The section no longer matters here: the code has been given, so it is stored even if the page
  // was closed meanwhile.
  if (!code || !lock) co_return;
  auto storing = lock->setCode(*code);
  co_await storing;
}

QCoro::Task<void> LockSection::turnOff() {
  QPointer<AppLock> lock = _lock;
  if (!lock) co_return;
  // The present code is required here too, so an unlocked app alone is not enough to switch the
  // lock off.
  auto confirming = confirmLockCode(this, *lock);
  const bool ok = co_await confirming;
  if (!ok || !lock) co_return;
  auto disabling = lock->disable();
  co_await disabling;
}

QCoro::Task<void> LockSection::chooseAutoLock() {
  QPointer<AppLock> lock = _lock;
  if (!lock) co_return;
  const qint64 current = lock->autoLockSeconds();
  // This dialog has no buttons: a click on a choice closes it with that number of seconds. The
  // click on the choice already marked counts too and sets the same value again.
  auto dialog = showPelkDialog(this, [current](PelkDialog& d) {
    QVBoxLayout* col = nullptr;
    QWidget* box = dialogBox(QStringLiteral("Автоблокировка"), col);
    auto* group = new QButtonGroup(box);
    for (qint64 seconds : kAutoLockChoices) {
      auto* choice = new QRadioButton(afterText(seconds), box);
      choice->setObjectName(QStringLiteral("lock.after:%1").arg(seconds));
      choice->setFont(Theme::current().font(15));
      // Marks the present delay. If it is none of the four choices, no button starts out marked.
      choice->setChecked(seconds == current);
      group->addButton(choice);
      col->addWidget(choice);
      QObject::connect(choice, &QRadioButton::clicked, box, [&d, seconds] { d.close(seconds); });
    }
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // Leaving without a choice must stop here, because toLongLong() on an empty value would give 0
  // and set that as the delay.
  if (!answer || !answer->isValid() || !lock) co_return;
  auto setting = lock->setAutoLock(answer->toLongLong());
  co_await setting;
}

QCoro::Task<void> LockSection::toggleBio(bool on) {
  QPointer<LockSection> self(this);
  QPointer<AppLock> lock = _lock;
  if (!lock) co_return;
  // Turning it off asks for nothing and returns early; the failure message and the rebuild below
  // belong to turning it on.
  if (!on) {
    auto disabling = lock->disableBio();
    co_await disabling;
    co_return;
  }
  auto enabling = lock->enableBio();
  const bool ok = co_await enabling;
  if (!self) co_return;
  if (!ok) {
    // The lock may have gone during the wait even though the page is still here; the message then
    // uses a general word for the method.
    const std::optional<QString> name = lock ? lock->bioName() : std::nullopt;
    showTransientBar(this, QStringLiteral("Не получилось включить вход по ") +
                               (name ? *name : QStringLiteral("биометрии")));
  }
  // The click has already moved the switch, so after a refusal it would still show on. Rebuilding
  // sets it from bioEnabled() again.
  rebuild();
}

}  // namespace pelk
