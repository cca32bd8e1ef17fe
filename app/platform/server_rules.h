#pragma once
#include <QString>
#include <QUrl>
#include <optional>

namespace pelk {

// Whether a host names this computer: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const QString& host);

// Plain http and ws reach only this computer, so the token and the password's key never
// cross a network in clear: the error text for any other host, nothing otherwise.
std::optional<QString> plainTextRefusal(const QUrl& url);

// Whether the development CA may vouch for the host of url: loopback or the host of the
// default server the build was configured with. (Only a development build loads the CA.)
bool devCaAllowedFor(const QUrl& url);

}  // namespace pelk
