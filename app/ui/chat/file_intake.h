#pragma once
#include <QString>

#include "chat/file_intake_io.h"

namespace pelk {

struct FileIntake {
  // Whether text beside a picture on the clipboard gives way to it: blank text, or a single
  // address of the schemes http, https, data, blob or file.
  static bool imageOverText(const QString& text);
};

}  // namespace pelk
