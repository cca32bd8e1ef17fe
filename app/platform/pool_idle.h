#pragma once

namespace pelk {

// How long a pooled HTTP connection may stay unused before it is closed: 30 s unless a test
// shortens it. Real seconds (the connection cache keeps the time on its own thread); a
// connection takes the limit in force when it is made.
void setPoolIdleSeconds(int seconds);

}  // namespace pelk
