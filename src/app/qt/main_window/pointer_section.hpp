#pragma once
// The pointer settings, shown inside the "Streaming Pipeline" group: "Use
// Side Cursor Overlay" (marked BETA) and "Mirror Cursor Shapes", each with
// a note that explains what the current choice does. Shape mirroring only
// applies with the side overlay, and is disabled (keeping its value) without.
//
// Shows: the two choices it was last given (or the user made).
// Emits: onSideCursorOverlayChosen and onCursorShapeMirroringChosen when
// the user toggles one.
// Settings: reads useSideCursorOverlay and
// useDynamicCursorAppearanceMirroring when made; writes each as the user
// changes it, before emitting.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>

#include <QWidget>

#include "app/qt/sender_settings.hpp"

class QCheckBox;
class QLabel;

namespace pravex {

class PointerSection final : public QWidget {
public:
    explicit PointerSection(SettingsStore& settings, QWidget* parent = nullptr);

    // What the coordinator holds; the controls follow.
    void setChoice(bool useSideCursorOverlay, bool useDynamicCursorAppearanceMirroring);

    std::function<void(bool)> onSideCursorOverlayChosen;
    std::function<void(bool)> onCursorShapeMirroringChosen;

private:
    // Writes the controls without running their change handlers.
    void updateControls();

    SettingsStore& settings_;
    bool useSideCursorOverlay_ = false;
    bool useDynamicCursorAppearanceMirroring_ = true;
    bool updatingControls_ = false;

    QCheckBox* overlayToggle_ = nullptr;
    QLabel* overlayNote_ = nullptr;
    QCheckBox* mirrorToggle_ = nullptr;
    QLabel* mirrorNote_ = nullptr;
};

} // namespace pravex
