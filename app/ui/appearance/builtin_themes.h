#pragma once
#include <QList>

#include "appearance/theme_spec.h"

namespace pelk {

// The twenty themes that come with the program, in chooser order within each kind.
const QList<ThemeSpec>& builtinThemes();

}  // namespace pelk
