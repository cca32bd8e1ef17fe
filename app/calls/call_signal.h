#pragma once
#include <QString>

#include "json.h"

namespace pelk {

// One call signal: its kind, the call id, the kind's own keys and the sender's time.
struct CallSignal {
  static constexpr qint64 kFreshMs = 120000;

  QString kind;
  QString call;
  Json data = Json::object();
  qint64 ts = 0;

  // A signal made now on the current clock.
  static CallSignal make(QString kind, QString call, Json data = Json::object());

  // data's keys in their order, then "k", "call" and "ts" over them.
  Json toJson() const;
  // FormatError when "k", "call" or "ts" is missing or of the wrong type.
  static CallSignal fromJson(const Json& json);
  // Within two minutes of nowMs, both ends included.
  bool fresh(qint64 nowMs) const;
};

}  // namespace pelk
