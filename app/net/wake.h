#pragma once
// Kept so code written against this header still builds; new code includes awaitables.h.
#include "awaitables.h"
