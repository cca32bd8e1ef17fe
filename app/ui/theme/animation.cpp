/*
 * Runs values from one number to another over time. start() stores the range, length and start
 * moment and registers the object with the single driver, whose timer repeats only while its set
 * is not empty. On a timer step the driver reads the clock once, and the animations in the set
 * compute their value from that moment and call their callback. Stopping, finishing or being
 * destroyed takes an animation out of the set.
 */
#include "theme/animation.h"

#include <algorithm>

namespace pelk {

namespace {
bool gReduced = false;
}

bool Motion::reduced() { return gReduced; }
void Motion::setReduced(bool on) { gReduced = on; }

bool Haptics::enabled = true;
std::function<void(Haptics::Kind)> Haptics::hook;
namespace {
void hapticTick(Haptics::Kind kind) {
  if (Haptics::enabled && Haptics::hook) Haptics::hook(kind);
}
}  // namespace
void Haptics::selection() { hapticTick(Kind::selection); }
void Haptics::light() { hapticTick(Kind::light); }
void Haptics::medium() { hapticTick(Kind::medium); }
void Haptics::heavy() { hapticTick(Kind::heavy); }

double Animation::easeOutCubic(double t) {
  const double u = 1 - t;
  return 1 - u * u * u;
}

double Animation::easeInCubic(double t) { return t * t * t; }

Animation::~Animation() { AnimationDriver::instance().remove(this); }

void Animation::start(double from, double to, qint64 ms, std::function<void()> onTick, Curve curve) {
  _from = from;
  _to = to;
  _ms = ms;
  // A null curve becomes linear, so tick() can call _curve without a check.
  _curve = curve ? curve : linear;
  _onTick = std::move(onTick);
  _start = Clock::current().nowMs();
  // A length of zero or less ends here, because tick() divides by _ms.
  if (ms <= 0) {
    _value = to;
    _running = false;
    AnimationDriver::instance().remove(this);
    if (_onTick) _onTick();
    return;
  }
  _value = from;
  _running = true;
  AnimationDriver::instance().add(this);
}

void Animation::stop() {
  _running = false;
  AnimationDriver::instance().remove(this);
}

double Animation::value() const { return _value; }

void Animation::tick(qint64 now) {
  // From 0 to 1 over 200 ms, 50 ms in: t is 0.25, which easeOutCubic turns into 1 - 0.75³, about
  // 0.58.
  const double t = std::clamp(double(now - _start) / double(_ms), 0.0, 1.0);
  _value = _from + (_to - _from) * _curve(t);
  if (t >= 1) {
    // The end state is in place before the callback, which may ask running() to recognise the last
    // step.
    _value = _to;
    _running = false;
  }
  if (_onTick) _onTick();
}

AnimationDriver& AnimationDriver::instance() {
  // Never destroyed: animations of widgets torn down at exit still unregister safely.
  static auto* driver = new AnimationDriver;
  return *driver;
}

void AnimationDriver::add(Animation* a) {
  _running.insert(a);
  if (!_timer.active()) _timer.startRepeating(kFrameMs, [this] { tick(); });
}

void AnimationDriver::remove(Animation* a) {
  _running.remove(a);
  if (_running.isEmpty()) _timer.stop();
}

void AnimationDriver::tick() {
  const qint64 now = Clock::current().nowMs();
  // A callback may start or stop other animations: walk a copy.
  const auto running = _running;
  for (Animation* a : running) {
    // An earlier callback in this pass may have removed or destroyed this one; the pointer is only
    // compared here.
    if (!_running.contains(a)) continue;
    a->tick(now);
    if (!a->running()) _running.remove(a);
  }
  if (_running.isEmpty()) _timer.stop();
}

}  // namespace pelk
