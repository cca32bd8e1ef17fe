#pragma once

namespace pelk {

// The program's own version.
inline constexpr char kAppVersion[] = "2.0.11";

}  // namespace pelk
