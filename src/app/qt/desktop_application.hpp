#pragma once
// `pravex` without --headless: the desktop application on the Qt event loop.

namespace pravex {

// Runs the application until the user quits; returns the exit code.
// argc and argv go to QApplication, which takes its own options
// (-platform, -display …); anything left over is refused.
int runDesktopApplication(int argc, char** argv);

} // namespace pravex
