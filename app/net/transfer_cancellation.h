#pragma once
// Kept so code written against this header still builds; the token lives in platform/.
#include "platform/transfer_cancellation.h"
