#pragma once
#include <QString>

namespace pelk {

// The system's answer on access to camera and microphone: the desktop grants it to
// every program here.
inline QString mediaPermission() { return QStringLiteral("granted"); }

}  // namespace pelk
