#pragma once
#include <QObject>
#include <QSet>
#include <functional>

#include "clock.h"

namespace pelk {

// One value moving from one number to another over a time, read by paint code.
// Every running animation is fed by the one driver, which ticks on the program's clock.
class Animation {
 public:
  using Curve = double (*)(double);
  static double linear(double t) { return t; }
  static double easeOutCubic(double t);
  static double easeInCubic(double t);

  Animation() = default;
  ~Animation();
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  // onTick runs after every step (it should only ask for a repaint); ms <= 0 jumps to `to`.
  void start(double from, double to, qint64 ms, std::function<void()> onTick, Curve curve = linear);
  void stop();  // stays at the current value
  double value() const;
  bool running() const { return _running; }

 private:
  friend class AnimationDriver;
  void tick(qint64 now);

  double _from = 0, _to = 0, _value = 0;
  qint64 _start = 0, _ms = 0;
  Curve _curve = linear;
  bool _running = false;
  std::function<void()> _onTick;
};

// Whether the interface should skip motion (set from the appearance's reduce-motion option).
struct Motion {
  static bool reduced();
  static void setReduced(bool on);
};

// Haptic feedback; a desktop without a vibration device has none, so the calls only
// honour the switch.
struct Haptics {
  enum class Kind { selection, light, medium, heavy };
  static bool enabled;
  // Sees every tick the switch lets through (tests record them).
  static std::function<void(Kind)> hook;
  static void selection();
  static void light();
  static void medium();
  static void heavy();
};

class AnimationDriver {
 public:
  static AnimationDriver& instance();
  static constexpr qint64 kFrameMs = 16;

 private:
  friend class Animation;
  void add(Animation* a);
  void remove(Animation* a);
  void tick();

  QSet<Animation*> _running;
  ClockTimer _timer;
};

}  // namespace pelk
