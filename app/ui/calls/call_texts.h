#pragma once
#include <QColor>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "calls/rtc/stack.h"

namespace pelk {

struct CallSession;

// The amber of hints and device problems.
inline const QColor kCallAmber{0xFF, 0xE0, 0x82};

// The status line of a call: the phase in words, or the running time while active.
QString callStatusText(const CallSession& s);
// The amber hint under the status: sound check, slow devices, then the notices.
std::optional<QString> callHintText(const CallSession& s);
// Running time: "mm:ss" below an hour, else "h:mm:ss".
QString callTimer(qint64 ms);

// Whether the remote video fills (and crops) its box: the user's choice when made, fitted
// inside for a shared screen, else filled when the video and the box share an orientation.
bool callVideoCovers(QSizeF box, QSize frame, int rotation, bool peerScreen, std::optional<bool> chosen);

// The devices of one kind as the devices panel lists them (no empty or system-alias ids).
std::vector<rtc::Device> callDevicesOf(const std::vector<rtc::Device>& all, const QString& kind);
// Each device's label; an unnamed one is the group's title and its number from 1.
QStringList callDeviceLabels(const std::vector<rtc::Device>& devices, const QString& title);

// Tile labels of the screen-source picker: screens first, then windows.
QStringList callSourceLabels(const std::vector<rtc::ScreenSource>& sources);
// The sources in the picker's order (screens, then windows).
std::vector<rtc::ScreenSource> callSourcesOrdered(const std::vector<rtc::ScreenSource>& sources);

}  // namespace pelk
