/*
 * Ties radio buttons and a check box to a stored preference, an adaptation flag and the settings.
 * A user's change goes from the widget's signal into the member, then the settings, then the
 * callback. A change from outside enters through a setter, which updates the member and lets
 * updateControls() redraw everything, without writing settings or calling back.
 */
#include "app/qt/main_window/pipeline_section.hpp"

#include "app/qt/main_window/plain_labels.hpp"

#include <utility>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace pravex {

using main_window::plainLabel;
using main_window::q;
using main_window::wrappedLabel;

// Keeps a reference to `settings`, which must outlive the section because the handlers write to it
// later. Both choices are loaded before any widget exists, so the closing updateControls() can
// show them.
PipelineSection::PipelineSection(SettingsStore& settings, QWidget* pointerSection, QWidget* parent)
    : QGroupBox("Streaming Pipeline", parent), settings_(settings),
      preference_(settings.load().streamingPipelinePreference), adapts_(settings.load().adaptStream) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappedLabel(
        "Automatic uses direct/native capture on stronger hardware. Adaptive Upscale always captures below native "
        "resolution and lets the receiver scale back up for lower latency.",
        this));
    auto* row = new QHBoxLayout();
    row->addWidget(plainLabel("Pipeline", this));
    pipelineGroup_ = new QButtonGroup(this);
    const std::pair<Preference, const char*> pipelines[] = {{Preference::automatic, "Auto"},
                                                            {Preference::nativeDirect, "Direct"},
                                                            {Preference::adaptiveUpscale, "Upscale"}};
    for (const auto& [value, text] : pipelines) {
        auto* button = new QRadioButton(text, this);
        button->setObjectName(q(std::string(NetworkProtocol::toString(value))));
        // The enum value doubles as the button's id: the click handler casts it back, and
        // updateControls() finds the button by it.
        pipelineGroup_->addButton(button, static_cast<int>(value));
        row->addWidget(button);
    }
    row->addStretch();
    layout->addLayout(row);
    resolvedPipelineLabel_ = wrappedLabel({}, this);
    resolvedPipelineLabel_->setObjectName("resolvedPipeline");
    layout->addWidget(resolvedPipelineLabel_);
    adaptToggle_ = new QCheckBox("Adapt to the Link and This Computer", this);
    adaptToggle_->setObjectName("adaptStream");
    adaptToggle_->setToolTip("Lowers the bit rate when the link queues and the capture size when encoding falls "
                             "behind, so that the picture stays current.");
    layout->addWidget(adaptToggle_);
    // The layout places it under this group's widget; null simply leaves the row out.
    if (pointerSection) layout->addWidget(pointerSection);
    restartNote_ = wrappedLabel("Changes restart capture automatically while streaming.", this, true);
    layout->addWidget(restartNote_);

    // idClicked reports clicks, not setChecked(), so updateControls() can select a button without
    // coming back here.
    connect(pipelineGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        const auto preference = static_cast<Preference>(id);
        preference_ = preference;
        settings_.setText(SettingsKey::streamingPipelinePreference, std::string(NetworkProtocol::toString(preference)));
        updateControls();
        if (onPipelineChosen) onPipelineChosen(preference);
    });
    connect(adaptToggle_, &QCheckBox::toggled, this, [this](bool on) {
        // toggled also fires when updateControls() sets the box. The setter has stored the value
        // by then: after setAdaptation(false) the box reports false, adapts_ is already false, and
        // nothing is saved or emitted.
        if (on == adapts_) return;
        adapts_ = on;
        settings_.setBool(SettingsKey::adaptStream, on);
        if (onAdaptationChosen) onAdaptationChosen(on);
    });
    updateControls();
}

void PipelineSection::setAdaptation(bool on) {
    adapts_ = on;
    updateControls();
}

void PipelineSection::setChoice(Preference preference) {
    preference_ = preference;
    updateControls();
}

void PipelineSection::setResolvedPipeline(const std::string& name) {
    resolvedPipeline_ = name;
    updateControls();
}

void PipelineSection::setSessionActive(bool active) {
    sessionActive_ = active;
    updateControls();
}

void PipelineSection::updateControls() {
    // Checking one button unchecks the others in the exclusive group. A preference without a
    // button leaves the selection as it was.
    if (auto* button = pipelineGroup_->button(static_cast<int>(preference_))) button->setChecked(true);
    adaptToggle_->setChecked(adapts_);
    resolvedPipelineLabel_->setText(q("Resolved for this computer: " + resolvedPipeline_));
    restartNote_->setVisible(sessionActive_);
}

} // namespace pravex
