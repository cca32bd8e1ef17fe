#pragma once
// Tests on a virtual clock with real clients. Realtime pings run on that clock too: a step of
// virtual time is over once every ping it made has its pong (or the channel is down).
#include <QObject>
#include <algorithm>
#include <functional>

#include "chats_fixture.h"
#include "clock.h"
#include "net/realtime.h"

namespace pelk::test {

struct VirtualClock {
  FakeClock clock;
  ScopedClock scoped{clock};
};

struct PongCount {
  // The channel said hello at this virtual time (the clock stands still while signing in).
  qint64 helloAt = Clock::current().nowMs();
  qint64 pongs = 0;

  // Counts c's pongs while owner lives.
  void watch(ChatClient& c, QObject* owner) {
    if (auto* rt = c.client->realtime()) {
      QObject::connect(rt, &Realtime::frame, owner, [this](const J& f) {
        const auto t = f.raw("t");
        if (!t || !t->is_string()) return;
        if (t->get<std::string>() == "hello") {
          helloAt = Clock::current().nowMs();
          pongs = 0;
        } else if (t->get<std::string>() == "pong") {
          ++pongs;
        }
      });
    }
  }
  // Every ping the virtual time has sent so far has its pong (or the channel is down).
  bool answered(ChatClient& c) const {
    auto* rt = c.client->realtime();
    return !rt || rt->state() != RealtimeState::online || pongs >= (Clock::current().nowMs() - helloAt) / Realtime::pingMs;
  }
};

// Moves the clock ms forward a second at a time, letting the network answer in between: after
// each step it waits until answered() holds, however slow the machine is.
inline void advanceAnswered(FakeClock& clock, qint64 ms, const std::function<bool()>& answered, int spinMs = 10) {
  while (ms > 0) {
    const qint64 step = std::min<qint64>(ms, 1000);
    clock.advance(step);
    ms -= step;
    testing::spin(spinMs);
    testing::waitUntil(answered, 60000);
  }
}

}  // namespace pelk::test
