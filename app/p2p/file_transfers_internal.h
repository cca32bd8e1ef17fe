#pragma once
// Pieces shared by the files of the transfer engine.
#include <qcoro/qcorotask.h>

#include "clock.h"
#include "spawn.h"

namespace pelk::file_transfers_detail {

// Runs a task whose failure nobody waits for.
inline Detached quietly(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

inline qint64 now() { return Clock::current().nowMs(); }

}  // namespace pelk::file_transfers_detail
