#pragma once
#include <QWidget>

#include "providers/home_controller.h"

namespace pelk {

// What the settings page without a section opens: the hub of the workspace, or the settings
// menu of the older shell.
enum class SettingsFront { hub, menu };

// The screen of a home page, for both homes: each page value gets a fresh screen of its own.
// `wide`: the page stands beside the chat list (a conversation then has no back arrow).
QWidget* makeHomeScreen(const HomePage& page, bool wide, HomeController& home, SettingsFront front);

}  // namespace pelk
