#pragma once
#include <QPalette>

namespace pelk {

// The palette the platform gave the application, taken before the look replaced it (at the
// first call): what "as in the system" reads.
const QPalette& systemPalette();

// The whole application wears the look, now and on every theme change before any screen
// restyles itself: the application palette, which every window starts from (open drop-down
// lists, context menus, the file dialogs), the menus' font, and the tooltips' palette (dark
// with white text in every theme) and font.
void wearLookEverywhere();

}  // namespace pelk
