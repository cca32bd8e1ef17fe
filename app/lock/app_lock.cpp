/*
 * Decides when the interface is locked and what opens it again. The code's digest, the failure
 * count and the end of a wait live in the preferences and so outlast a restart, while _locked and
 * _awaySince live only in memory. Both ways of opening, by code and by system prompt, end in
 * succeed(), which clears the failures and the lock. Going away sets _awaySince, from which
 * armAway() works out the timer. Methods reach the preferences through prefs(), which also settles
 * _locked the first time they are there.
 */
#include "lock/app_lock.h"

#include <QGuiApplication>
#include <algorithm>
#include <cmath>

#include "bytes.h"
#include "clock.h"
#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "platform/biometrics.h"
#include "prim.h"
#include "spawn.h"

namespace pelk {
namespace {

constexpr int kSaltBytes = 16;

// A failed system prompt is logged and treated as a refusal.
void logBioFailure(const std::exception& e) { debugLog(QStringLiteral("биометрия: ") + errorText(e)); }

}  // namespace

AppLock::AppLock(PrefsSource prefs, std::shared_ptr<Biometrics> bio, QObject* parent)
    : QObject(parent), _prefs(std::move(prefs)), _bio(bio ? std::move(bio) : Biometrics::system()) {
  // Without a GUI application nothing is connected and lifecycleChanged() has to be called
  // directly. Any state other than active counts as away.
  if (qGuiApp) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { lifecycleChanged(state == Qt::ApplicationActive); });
  }
  spawn(probe(), QStringLiteral("биометрия"));
}

AppLock::~AppLock() = default;

void AppLock::attach(PrefsSource prefs) {
  _prefs = std::move(prefs);
  // Forgets the state read from the former preferences, so that the next prefs() call decides it
  // anew.
  _locked.reset();
  emit changed();
}

std::shared_ptr<Prefs> AppLock::prefs() const {
  std::shared_ptr<Prefs> p = _prefs ? _prefs() : nullptr;
  // Happens once per attach: a hash stored later does not change _locked, so the methods that
  // write or remove a code set it themselves.
  if (p && !_locked) _locked = p->lockHash().has_value();
  return p;
}

bool AppLock::enabled() const {
  const std::shared_ptr<Prefs> p = prefs();
  return p && p->lockHash().has_value();
}

bool AppLock::locked() const {
  // Called for its side effect of filling _locked; until there are preferences the answer is
  // false.
  prefs();
  return _locked.value_or(false);
}

QCoro::Task<void> AppLock::probe() {
  std::optional<QString> name;
  try {
    auto asked = _bio->available();
    name = co_await asked;
  } catch (const std::exception& e) {
    logBioFailure(e);
  }
  _bioName = name;
  emit changed();
}

bool AppLock::bioEnabled() const {
  const std::shared_ptr<Prefs> p = prefs();
  // The stored choice is not enough: if the probe found no method on this start, the answer is
  // false although lockBio is still set.
  return p && p->lockHash() && p->lockBio() && _bioName;
}

qint64 AppLock::waitLeftMs() const {
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) return 0;
  // The end of the wait is stored as a point in time, so it goes on running while the application
  // is closed.
  const qint64 left = p->lockUntil() - Clock::current().nowMs();
  return left < 1 ? 0 : left;
}

qint64 AppLock::autoLockSeconds() const {
  const std::shared_ptr<Prefs> p = prefs();
  return p ? p->lockAfter() : 300;
}

QCoro::Task<void> AppLock::setAutoLock(qint64 seconds) {
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) co_return;
  co_await p->setLockAfter(seconds);
  // Runs after the new delay is stored, because armAway() reads it back; a shorter delay may lock
  // right here.
  armAway();
  emit changed();
}

QCoro::Task<void> AppLock::setCode(QString code) {
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) throw std::runtime_error("настройки ещё не загружены");
  const QByteArray salt = randomBytes(kSaltBytes);
  // check() derives with the same stored iteration count; a digest made with another count would
  // not match.
  auto deriving = Prim::pbkdf2(code.toUtf8(), salt, int(p->lockIterations()));
  const QByteArray digest = co_await deriving;
  // The salt goes first: enabled() looks only at the hash, so a first code does not count as set
  // before its salt is there.
  co_await p->setLockSalt(QString::fromLatin1(salt.toBase64()));
  co_await p->setLockHash(QString::fromLatin1(digest.toBase64()));
  co_await p->setLockFails(0);
  co_await p->setLockUntil(0);
  _locked = false;
  emit changed();
}

QCoro::Task<bool> AppLock::check(QString code) {
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) co_return true;
  const std::optional<QString> salt = p->lockSalt(), hash = p->lockHash();
  if (!salt || !hash) co_return true;
  auto deriving = Prim::pbkdf2(code.toUtf8(), QByteArray::fromBase64(salt->toLatin1()), int(p->lockIterations()));
  const QByteArray digest = co_await deriving;
  const QByteArray stored = QByteArray::fromBase64(hash->toLatin1());
  // Also keeps the loop below within both arrays.
  if (stored.size() != digest.size()) co_return false;
  unsigned char diff = 0;
  // Collects the differences without leaving early, so the time taken does not tell where the
  // first wrong byte is.
  for (qsizetype i = 0; i < stored.size(); ++i) diff |= static_cast<unsigned char>(stored[i] ^ digest[i]);
  co_return diff == 0;
}

QCoro::Task<void> AppLock::succeed() {
  const std::shared_ptr<Prefs> p = prefs();
  if (p) {
    co_await p->setLockFails(0);
    co_await p->setLockUntil(0);
  }
  // Cleared before armAway(), which arms nothing while locked.
  _locked = false;
  // Opened while away (the system prompt takes the front): the time away counts from now.
  if (_awaySince) {
    _awaySince = Clock::current().nowMs();
    armAway();
  }
  emit changed();
}

QCoro::Task<bool> AppLock::unlock(QString code) {
  // Refused before the code is looked at, so tries during a wait neither count nor lengthen it.
  if (waitLeftMs() > 0) co_return false;
  auto checking = check(code);
  const bool ok = co_await checking;
  if (ok) {
    auto done = succeed();
    co_await done;
    co_return true;
  }
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) co_return false;
  const qint64 n = p->lockFails() + 1;
  co_await p->setLockFails(n);
  if (n >= 5) {
    // The fifth failure waits 30 s and each further one twice as long: the sixth 60 s, the
    // eleventh 30 << 6 = 1920 s. The twelfth would give 3840 s and is cut to 3600 s. Limiting the
    // shift to 7 keeps it valid however high the count goes.
    const qint64 wait = std::min<qint64>(3600, 30LL << std::min<qint64>(n - 5, 7));
    co_await p->setLockUntil(Clock::current().nowMs() + wait * 1000);
  }
  emit changed();
  co_return false;
}

QCoro::Task<bool> AppLock::unlockWithBio() {
  // A running wait is not checked: the system prompt opens the lock during it, and succeed() then
  // ends the wait.
  if (!bioEnabled()) co_return false;
  bool ok = false;
  try {
    auto asking = _bio->verify(QStringLiteral("Разблокировать Pelk"));
    ok = co_await asking;
  } catch (const std::exception& e) {
    logBioFailure(e);
  }
  if (ok) {
    auto done = succeed();
    co_await done;
  }
  co_return ok;
}

QCoro::Task<bool> AppLock::enableBio() {
  if (!_bioName) co_return false;
  const QString name = *_bioName;
  std::optional<QString> reference;
  try {
    auto enrolling = _bio->enroll();
    reference = co_await enrolling;
  } catch (const std::exception& e) {
    logBioFailure(e);
  }
  if (!reference) co_return false;
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) co_return false;
  // A non-empty reference is stored as the credential. An empty one means that enrolling left
  // nothing to store, so the user has to pass a prompt once before the choice is saved.
  if (!reference->isEmpty()) {
    co_await p->setLockCredential(*reference);
  } else {
    bool ok = false;
    try {
      auto asking = _bio->verify(QStringLiteral("Входить в Pelk по ") + name);
      ok = co_await asking;
    } catch (const std::exception& e) {
      logBioFailure(e);
    }
    if (!ok) co_return false;
  }
  co_await p->setLockBio(true);
  emit changed();
  co_return true;
}

QCoro::Task<void> AppLock::disableBio() {
  const std::shared_ptr<Prefs> p = prefs();
  if (!p) co_return;
  co_await p->setLockBio(false);
  co_await p->setLockCredential(std::nullopt);
  emit changed();
}

void AppLock::lockNow() {
  // Without a code there would be nothing to unlock with.
  if (!enabled() || locked()) return;
  _locked = true;
  emit changed();
}

QCoro::Task<void> AppLock::disable() {
  const std::shared_ptr<Prefs> p = prefs();
  if (p) {
    // Removed first, since from here on enabled() is false and a lock can no longer engage.
    co_await p->setLockHash(std::nullopt);
    co_await p->setLockSalt(std::nullopt);
    co_await p->setLockFails(0);
    co_await p->setLockUntil(0);
    co_await p->setLockBio(false);
    co_await p->setLockCredential(std::nullopt);
  }
  _locked = false;
  // Ends the time away as well, so that a code set later does not inherit an old start.
  _awaySince.reset();
  _awayTimer.stop();
  emit changed();
}

void AppLock::lifecycleChanged(bool active) {
  if (!enabled()) return;
  const qint64 now = Clock::current().nowMs();
  if (!active) {
    // A repeated report keeps the first moment, otherwise the lock would be put off each time.
    if (_awaySince) return;
    _awaySince = now;
    armAway();
    return;
  }
  _awayTimer.stop();
  // A return after the time ran out locks too (a timer held up by a suspended machine).
  const std::optional<qint64> since = std::exchange(_awaySince, std::nullopt);
  // With 60 s chosen, a return after exactly 60 000 ms locks and one after 59 999 ms does not.
  if (since && !locked() && now - *since >= autoLockSeconds() * 1000) {
    _locked = true;
    emit changed();
  }
}

void AppLock::armAway() {
  if (!_awaySince || !enabled() || locked()) {
    _awayTimer.stop();
    return;
  }
  // Counted from the moment of leaving, not from this call: with 300 s chosen and 40 s already
  // away, 260 s are left.
  const qint64 left = *_awaySince + autoLockSeconds() * 1000 - Clock::current().nowMs();
  if (left <= 0) {
    // A shorter delay chosen while away may already have run out.
    _awayTimer.stop();
    _locked = true;
    emit changed();
    return;
  }
  _awayTimer.start(left, [this] {
    // Checked again because the state may have changed since the timer was armed.
    if (!_awaySince || !enabled() || locked()) return;
    _locked = true;
    emit changed();
  });
}

QString AppLock::bioLabel(const QString& name) {
  return name.startsWith(QStringLiteral("ключу")) ? QStringLiteral("ключу доступа") : name;
}

bool AppLock::bioIsFace(const QString& name) {
  return name.contains(QStringLiteral("лиц")) || name == QStringLiteral("Face ID");
}

QString AppLock::waitText(qint64 leftMs) {
  // Adds one to the whole seconds so that 1 ms still reads as 1 s; 29 400 ms gives 30 s. From 60 s
  // on minutes are rounded up: 59 200 ms gives 60 s and so 1 minute, while 61 s would read as 2.
  const qint64 s = leftMs / 1000 + 1;
  if (s < 60) return QString::number(s) + QStringLiteral(" с");
  return QString::number((s + 59) / 60) + QStringLiteral(" мин");
}

}  // namespace pelk
