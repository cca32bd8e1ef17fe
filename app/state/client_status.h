#pragma once

namespace pelk {

// The sign-in status of the client session.
enum class AuthStatus { starting, loggedOut, loggedIn };

}  // namespace pelk
