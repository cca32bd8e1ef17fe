/*
 * Builds call signals and converts them to and from flat JSON. The three reserved keys share one
 * object with the kind's own keys, so writing sets them over data and reading keeps them out of
 * it.
 */
#include "calls/call_signal.h"

#include <cmath>
#include <cstdlib>

#include "clock.h"

namespace pelk {

CallSignal CallSignal::make(QString kind, QString call, Json data) {
  return CallSignal{std::move(kind), std::move(call), std::move(data), Clock::current().nowMs()};
}

Json CallSignal::toJson() const {
  // Data that is not an object is dropped whole instead of failing.
  Json out = data.is_object() ? data : Json::object();
  out["k"] = ss(kind);
  out["call"] = ss(call);
  out["ts"] = ts;
  return out;
}

CallSignal CallSignal::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatError(QStringLiteral("сигнал не объект"));
  auto text = [&](const char* key) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
      throw FormatError(QStringLiteral("нет текста «%1»").arg(QLatin1String(key)));
    }
    return qs(it->get<std::string>());
  };
  CallSignal s;
  s.kind = text("k");
  s.call = text("call");
  auto ts = json.find("ts");
  if (ts == json.end() || !ts->is_number()) throw FormatError(QStringLiteral("нет числа «ts»"));
  if (ts->is_number_float()) {
    const double v = ts->get<double>();
    // The bound lies below the largest qint64, about 9.22e18, so the cast after it is defined;
    // 1500.9 becomes 1500.
    if (!std::isfinite(v) || std::fabs(v) > 9e18) throw FormatError(QStringLiteral("нет числа «ts»"));
    s.ts = qint64(std::trunc(v));
  } else if (ts->is_number_unsigned()) {
    const auto v = ts->get<std::uint64_t>();
    if (v > std::uint64_t(INT64_MAX)) throw FormatError(QStringLiteral("нет числа «ts»"));
    s.ts = qint64(v);
  } else {
    s.ts = ts->get<std::int64_t>();
  }
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() == "k" || it.key() == "call" || it.key() == "ts") continue;
    s.data[it.key()] = it.value();
  }
  return s;
}

bool CallSignal::fresh(qint64 nowMs) const {
  // Negative when the sender's clock runs ahead; 120000 either way still passes, 120001 does not.
  const qint64 d = nowMs - ts;
  return d <= kFreshMs && d >= -kFreshMs;
}

}  // namespace pelk
