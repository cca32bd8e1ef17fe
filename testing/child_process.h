#pragma once
// Ends a helper process of a test: asked first, killed when it does not go.
#include <QProcess>

namespace pelk::testing {

inline void endProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace pelk::testing
