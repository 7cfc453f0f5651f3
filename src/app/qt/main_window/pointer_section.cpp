/*
 * Shows two linked cursor choices, where mirroring can be changed only while the overlay is on,
 * and explains the current combination in notes. The two member flags hold the truth and
 * updateControls() copies them to the widgets. A user's toggle updates its flag, the settings and
 * the notes, and then calls back; setChoice() takes both flags from outside and only redraws.
 */
#include "app/qt/main_window/pointer_section.hpp"

#include "app/qt/main_window/plain_labels.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pravex {

using main_window::plainLabel;
using main_window::wrappedLabel;

PointerSection::PointerSection(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    // Loaded once into the flags, before the widgets are made, so that the final updateControls()
    // shows the stored choices.
    const SenderSettings stored = settings_.load();
    useSideCursorOverlay_ = stored.useSideCursorOverlay;
    useDynamicCursorAppearanceMirroring_ = stored.useDynamicCursorAppearanceMirroring;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* overlayRow = new QHBoxLayout();
    overlayToggle_ = new QCheckBox("Use Side Cursor Overlay", this);
    overlayToggle_->setObjectName("sideCursorOverlay");
    auto* beta = plainLabel("BETA", this);
    beta->setStyleSheet("background: #f29a1f; color: white; font-weight: bold; border-radius: 7px; padding: 1px 6px;");
    overlayRow->addWidget(overlayToggle_);
    overlayRow->addWidget(beta);
    overlayRow->addStretch();
    layout->addLayout(overlayRow);
    overlayNote_ = wrappedLabel({}, this, true);
    overlayNote_->setObjectName("overlayNote");
    layout->addWidget(overlayNote_);
    mirrorToggle_ = new QCheckBox("Mirror Cursor Shapes", this);
    mirrorToggle_->setObjectName("mirrorCursorShapes");
    layout->addWidget(mirrorToggle_);
    mirrorNote_ = wrappedLabel({}, this, true);
    mirrorNote_->setObjectName("mirrorNote");
    layout->addWidget(mirrorNote_);

    connect(overlayToggle_, &QCheckBox::toggled, this, [this](bool on) {
        // toggled fires for setChecked() too. Without this check, redrawing a choice given from
        // outside would save it and report it as the user's.
        if (updatingControls_) return;
        useSideCursorOverlay_ = on;
        settings_.setBool(SettingsKey::useSideCursorOverlay, on);
        // Redraws before the callback, so the notes and the mirroring box already match when the
        // owner hears of the change.
        updateControls();
        if (onSideCursorOverlayChosen) onSideCursorOverlayChosen(on);
    });
    connect(mirrorToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (updatingControls_) return;
        useDynamicCursorAppearanceMirroring_ = on;
        settings_.setBool(SettingsKey::useDynamicCursorAppearanceMirroring, on);
        updateControls();
        if (onCursorShapeMirroringChosen) onCursorShapeMirroringChosen(on);
    });
    updateControls();
}

void PointerSection::setChoice(bool useSideCursorOverlay, bool useDynamicCursorAppearanceMirroring) {
    useSideCursorOverlay_ = useSideCursorOverlay;
    useDynamicCursorAppearanceMirroring_ = useDynamicCursorAppearanceMirroring;
    updateControls();
}

void PointerSection::updateControls() {
    // Stays set until every widget is updated. With the overlay box checked, setChoice(false,
    // true) makes setChecked(false) emit toggled(false), and the handler returns at once.
    updatingControls_ = true;
    overlayToggle_->setChecked(useSideCursorOverlay_);
    mirrorToggle_->setChecked(useDynamicCursorAppearanceMirroring_);
    overlayNote_->setText(useSideCursorOverlay_
                              ? "Uses the receiver-side cursor overlay path. Native cursor capture is disabled in "
                                "the video stream."
                              : "Captures the desktop cursor directly inside the video stream and skips the side "
                                "cursor path.");
    // Only the box is disabled: the mirroring flag and its check mark stay, so turning the overlay
    // back on restores the earlier choice.
    mirrorToggle_->setEnabled(useSideCursorOverlay_);
    // The overlay is tested first because with it off the mirroring flag may still be true, yet
    // has no effect to describe.
    if (!useSideCursorOverlay_) {
        mirrorNote_->setText("Cursor shape mirroring only applies when Side Cursor Overlay is enabled.");
    } else if (useDynamicCursorAppearanceMirroring_) {
        mirrorNote_->setText("Also mirrors cursor shapes like I-beam, resize arrows, and pointing hands.");
    } else {
        mirrorNote_->setText("Cursor shape mirroring is off, so the receiver stays on the default arrow cursor.");
    }
    updatingControls_ = false;
}

} // namespace pravex
