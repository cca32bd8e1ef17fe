#pragma once
#include <QString>

namespace pelk {

// The program: makes the application, runs the start-up and the event loop.
int runPelk(int argc, char** argv);

// The server address offered when none is saved (a build setting).
QString defaultServerAddress();

}  // namespace pelk
