#pragma once
// Kept so code written against this header still builds; new code includes awaitables.h.
#include "awaitables.h"

namespace pelk {
template <typename T>
using SharedOp = SharedResult<T>;
}  // namespace pelk
