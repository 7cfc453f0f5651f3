#pragma once
// The application's icon, drawn here (two displays side by side) so that it
// looks the same on every desktop, whatever icon theme is installed.

#include <QIcon>

class QPainter;

namespace pravex {

// The reverse-DNS name the desktop knows the application by: its desktop
// entry, its icon in the theme, its AppStream metadata and, on Wayland, its
// app_id.
inline constexpr const char* kApplicationID = "org.pravex.Pravex";

QIcon applicationIcon();
// Paints the icon into a size x size square at the painter's origin; the
// installed PNG and SVG icons are made with it.
void paintApplicationIcon(QPainter& painter, qreal size);

} // namespace pravex
