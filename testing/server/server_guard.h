#pragma once
// What the server tells about input it cannot take, and the one log line it writes for it.
#include <QByteArray>
#include <QString>
#include <exception>

#include "json.h"

namespace pelk::testserver {

// Free-form values the server keeps and hands to others (a profile's style, a group's face
// and policy, keys) stay this shallow and small: lists of them nest deeper still, and a
// client reads nothing deeper than 64 levels.
constexpr int kStoredDepth = 32;
constexpr size_t kStoredBytes = 256 * 1024;
bool fitsStored(const Json& value);

// An id written as a JSON object's key ("12": ...); FormatError for anything else.
qint64 idKey(const std::string& key);

// A short Russian reason for a failure that a request or frame caused.
QString refusal(const std::exception& e);
// One line on standard error: what was refused (method and path, or the frame) and why.
void logRefusal(const QByteArray& what, const QString& why, const std::exception& e);

}  // namespace pelk::testserver
