#pragma once
// The application's icon, drawn here (two displays side by side) so that it
// looks the same on every desktop, whatever icon theme is installed.

#include <QIcon>

namespace pravex {

QIcon applicationIcon();

} // namespace pravex
