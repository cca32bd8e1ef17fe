#pragma once
#include <QString>
#include <functional>

namespace pelk {

// The one debug log: "prefix: error", no levels. Never pass secrets here.
void debugLog(const QString& prefix, const QString& error);
void debugLog(const QString& line);

// Tests may capture the log; an empty sink restores stderr.
using LogSink = std::function<void(const QString&)>;
void setLogSink(LogSink sink);

}  // namespace pelk
