#pragma once
#include <QString>

namespace pelk {

// The MIME type of a file from the suffix of its name; "application/octet-stream" when unknown.
QString mimeForName(const QString& fileName);

}  // namespace pelk
