/*
 * Covers the window with a code prompt while the app lock is locked and the session is logged in.
 * LockGate listens to both, creates a LockScreen when that state begins and deletes it when it
 * ends. The screen never removes itself: it asks AppLock to unlock, and the gate reacts to the
 * lock's change signal. Its coroutines can therefore resume after the screen is gone, which is why
 * they hold QPointers. Everything visible on the screen is derived in render() from the lock,
 * _busy and _errorText.
 */
#include "lock/lock_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/client_session.h"
#include "providers/window_layers.h"
#include "log.h"
#include "lock/app_lock.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/logo.h"
#include "widgets/overlays.h"

namespace pelk {
namespace {

QLabel* centred(const QString& text, const QString& name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

LockScreen::LockScreen(AppLock& lock, ClientSession* session, QWidget* parent)
    : QWidget(parent), _lock(&lock), _session(session) {
  setObjectName(QStringLiteral("lock.screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  auto* holder = new QWidget;
  holder->setAutoFillBackground(false);
  auto* centre = new QHBoxLayout(holder);
  auto* column = new QWidget(holder);
  column->setObjectName(QStringLiteral("lock.column"));
  centre->addStretch(1);
  centre->addWidget(column, 0, Qt::AlignVCenter);
  centre->addStretch(1);
  auto* l = new QVBoxLayout(column);
  l->setSpacing(0);

  auto* logo = new PelkLogo(76, column);
  auto* title = centred(QStringLiteral("Pelk заблокирован"), QStringLiteral("lock.title"), column);
  auto* prompt = centred(QStringLiteral("Введите код-пароль"), QStringLiteral("lock.prompt"), column);
  _field = new TextField(QStringLiteral("lock.code"), QStringLiteral("Код-пароль"), IconKind::lock, column);
  _field->edit()->setEchoMode(QLineEdit::Password);
  _field->edit()->setAlignment(Qt::AlignCenter);
  // Asks the on-screen keyboard not to suggest, show or remember what is typed.
  _field->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  _field->setTextSize(20, 4);
  _error = centred(QString(), QStringLiteral("lock.error"), column);
  _wait = centred(QString(), QStringLiteral("lock.wait"), column);
  _open = new FilledButton(QStringLiteral("Открыть"), column);
  _open->setObjectName(QStringLiteral("lock.open"));
  _bio = new QPushButton(column);
  _bio->setObjectName(QStringLiteral("lock.bio"));
  _bio->setCursor(Qt::PointingHandCursor);
  _forgot = new TextLink(QStringLiteral("Забыли код-пароль?"), column);
  _forgot->setObjectName(QStringLiteral("lock.forgot"));

  l->addWidget(logo, 0, Qt::AlignHCenter);
  l->addSpacing(20);
  l->addWidget(title);
  l->addSpacing(8);
  l->addWidget(prompt);
  l->addSpacing(24);
  l->addWidget(_field);
  l->addSpacing(6);
  l->addWidget(_error);
  l->addWidget(_wait);
  l->addSpacing(16);
  l->addWidget(_open);
  l->addSpacing(10);
  l->addWidget(_bio);
  l->addSpacing(6);
  l->addWidget(_forgot, 0, Qt::AlignHCenter);
  scroll->setWidget(holder);

  // Enter and the button take the same path; a second trigger during a check is dropped by _busy
  // in tryCode().
  connect(_field->edit(), &QLineEdit::returnPressed, this, [this] { spawn(tryCode(), QStringLiteral("блокировка")); });
  connect(_open, &QPushButton::clicked, this, [this] { spawn(tryCode(), QStringLiteral("блокировка")); });
  connect(_bio, &QPushButton::clicked, this, [this] { spawn(tryBio(), QStringLiteral("блокировка")); });
  connect(_forgot, &QPushButton::clicked, this, [this] { spawn(forgot(), QStringLiteral("блокировка")); });
  connect(&lock, &AppLock::changed, this, &LockScreen::render);
  // Once a second while a wait runs, and once more when it has run out.
  _ticker.startRepeating(1000, [this] {
    if (!_lock) return;
    const bool waiting = _lock->waitLeftMs() > 0;
    // _waiting still holds the state of the last render. With 1500 ms left, the next tick sees 500
    // and renders; the one after sees 0 but _waiting is true, so it renders once more and enables
    // the field again. Later ticks do nothing.
    if (waiting || _waiting) render();
  });

  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    l->setContentsMargins(t.px(24), t.px(24), t.px(24), t.px(24));
    column->setFixedWidth(t.px(340));
    title->setFont(t.font(21, QFont::Medium));
    setLabelColor(title, t.scheme().onSurface);
    setLabelColor(prompt, t.colors().muted);
    for (QLabel* line : {_error, _wait}) {
      line->setFont(t.font(13));
      setLabelColor(line, t.scheme().error);
    }
    _bio->setFont(t.font(14, QFont::Medium));
    _bio->setMinimumHeight(t.px(44));
    // Each arg() fills the lowest marker left, so the calls must keep the order of the numbers.
    // The radius of 22 is half the minimum height of 44, which gives fully round ends.
    _bio->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: %2px solid %3; "
                                       "border-radius: %4px; padding: 0 %5px; }")
                            .arg(t.scheme().primary.name())
                            .arg(std::max(1, t.px(1)))
                            .arg(t.colors().divider.name())
                            .arg(t.px(22))
                            .arg(t.px(16)));
    render();  // the button's icon in the new colour and size
    update();
  });
  render();
}

// Can be called at any time and as often as needed, as it recomputes everything. Code that changes
// _busy or _errorText has to call it afterwards for the change to show.
void LockScreen::render() {
  if (!_lock) return;
  const qint64 left = _lock->waitLeftMs();
  _waiting = left > 0;
  _wait->setVisible(_waiting);
  if (_waiting) _wait->setText(QStringLiteral("Слишком много попыток — подождите ") + AppLock::waitText(left));
  _error->setVisible(!_errorText.isEmpty());
  _error->setText(_errorText);
  // Input is closed during a wait and during a running check. The biometric button is not tied to
  // this and stays usable.
  const bool usable = !_waiting && !_busy;
  _field->setEnabled(usable);
  _open->setEnabled(usable);
  _open->setText(_busy ? QStringLiteral("Проверяю…") : QStringLiteral("Открыть"));
  const bool bio = _lock->bioEnabled();
  _bio->setVisible(bio);
  if (bio) {
    // Relies on bioName() holding a value whenever bioEnabled() is true.
    const QString& name = *_lock->bioName();
    const auto& t = Theme::current();
    _bio->setText(QStringLiteral("Открыть по ") + AppLock::bioLabel(name));
    _bio->setIconSize(QSize(t.px(20), t.px(20)));
    _bio->setIcon(drawIcon(AppLock::bioIsFace(name) ? IconKind::face : IconKind::fingerprint, t.scheme().primary,
                           t.px(20), devicePixelRatioF()));
  }
  // Disabling the field took its focus away, so it is given back as soon as typing is possible
  // again. Before the screen is visible, this is left to showEvent().
  if (usable && isVisible() && !_field->edit()->hasFocus()) _field->edit()->setFocus();
}

void LockScreen::showEvent(QShowEvent*) {
  render();
  _field->edit()->setFocus();
  // The system prompt comes up with the screen when it can already be offered.
  if (!_bioAsked && _lock && _lock->bioEnabled()) {
    _bioAsked = true;
    QPointer<LockScreen> self(this);
    // Queued, so the prompt starts from the event loop after the show event has been handled.
    QMetaObject::invokeMethod(this, [self] {
      if (self) spawn(self->tryBio(), QStringLiteral("блокировка"));
    }, Qt::QueuedConnection);
  }
}

// Sends the typed code to the lock. _busy is set before the wait begins, so no second check can
// start until this one returns.
QCoro::Task<void> LockScreen::tryCode() {
  const QString text = _field->text();
  if (text.isEmpty() || _busy || !_lock) co_return;
  _busy = true;
  _errorText.clear();
  render();
  QPointer<LockScreen> self(this);
  QPointer<AppLock> lock = _lock;
  auto unlocking = lock->unlock(text);
  const bool ok = co_await unlocking;
  // A successful unlock can make the gate delete this screen before the coroutine resumes. No
  // member may be touched before this test, not even _busy.
  if (!self) co_return;
  _busy = false;
  if (!ok) {
    _field->edit()->clear();
    // When the failed try has started a wait, the text stays empty, because the wait line already
    // explains the state. With no wait left, the wrong code is named.
    _errorText = _lock && _lock->waitLeftMs() == 0 ? QStringLiteral("Неверный код-пароль") : QString();
  }
  render();
  // Comes after render(), which decides whether the field is enabled; during a wait it is not, and
  // focus would be refused.
  if (!ok && _field->isEnabled()) _field->edit()->setFocus();
}

// Leaves _busy alone, so the code can still be typed while the system prompt is open. A refusal
// shows no error and only returns the focus to the field; success needs no step here, since the
// gate takes the screen away.
QCoro::Task<void> LockScreen::tryBio() {
  if (!_lock) co_return;
  QPointer<LockScreen> self(this);
  auto asking = _lock->unlockWithBio();
  const bool ok = co_await asking;
  if (!ok && self) _field->edit()->setFocus();
}

// Turns the lock off and then logs out, if the user confirms. Disabling can already make the gate
// delete this screen, so what is needed later is copied into locals first and no member is read
// after the first wait.
QCoro::Task<void> LockScreen::forgot() {
  QPointer<LockScreen> self(this);
  QPointer<AppLock> lock = _lock;
  QPointer<ClientSession> session = _session;
  auto asking = askConfirmation(this, QStringLiteral("Забыли код-пароль?"),
                                QStringLiteral("Сбросить его можно только вместе с выходом из аккаунта на этом "
                                               "устройстве. Переписка останется: войдите снова по @имени и паролю "
                                               "от аккаунта."),
                                QStringLiteral("Выйти из аккаунта"), true);
  const bool yes = co_await asking;
  if (!yes || !lock) co_return;
  auto disabling = lock->disable();
  co_await disabling;
  // Fetched only now, because the session or its client may have gone during the waits.
  PelkClient* client = session ? session->client() : nullptr;
  if (!client) co_return;
  auto leaving = client->logout();
  co_await leaving;
}

// Fills the whole area, so nothing of the window below shows through.
void LockScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

// Starts hidden and queues the first sync(), which then runs from the event loop, after the code
// that creates the gate has finished its current work. root is kept as a reference and must
// outlive the gate. Without a session the gate does not show a screen.
LockGate::LockGate(AppLock& lock, ClientSession* session, QWidget& window, WindowLayers& root)
    : QWidget(&window), _lock(&lock), _session(session), _root(root), _overlays(new OverlayHost(this)) {
  setObjectName(QStringLiteral("lockLayer"));
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  connect(&lock, &AppLock::changed, this, &LockGate::sync);
  if (session) connect(session, &ClientSession::changed, this, &LockGate::sync);
  hide();
  QMetaObject::invokeMethod(this, &LockGate::sync, Qt::QueuedConnection);
}

void LockGate::sync() {
  const bool show = _lock && _lock->locked() && _session && _session->status() == AuthStatus::loggedIn;
  // Both signals also fire for changes that do not matter here. Without this return, such a change
  // would build a second screen over the one in use.
  if (show == showing()) return;
  if (show) {
    _screen = new LockScreen(*_lock, _session, this);
    layout()->addWidget(_screen);
    // The new screen would otherwise lie above the overlay host, which is older, and cover its
    // dialogs.
    _overlays->raise();
  } else {
    // Deleted at once, which turns the QPointers in its waiting coroutines null.
    delete _screen;
    _screen = nullptr;
  }
  // Told last, when the screen is already in place or gone. sync() does not show or hide this
  // layer itself.
  _root.setLockShown(show);
}

// The overlay host is not in the layout, so it has to be sized by hand and kept on top.
void LockGate::resizeEvent(QResizeEvent*) {
  _overlays->setGeometry(rect());
  _overlays->raise();
}

}  // namespace pelk
