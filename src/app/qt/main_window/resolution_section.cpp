/*
 * Lets the user choose between the receiver's own display size and a fixed preset, and keeps the
 * widgets in line with the members that hold that choice. A choice by the user sets the member,
 * stores the setting, has updateControls() rewrite the widgets and then calls the owner. A choice
 * from outside comes in through setChoice() and is neither stored nor announced. Two pickers show
 * the same preset, so updateControls() raises updatingControls_ to keep its own writes from
 * passing as the user's.
 */
#include "app/qt/main_window/resolution_section.hpp"

#include "app/qt/main_window/live_modes_list.hpp"
#include "app/qt/main_window/plain_labels.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace pravex {

using main_window::plainLabel;
using main_window::q;
using main_window::wrappedLabel;

ResolutionSection::ResolutionSection(SettingsStore& settings, QWidget* parent)
    : QGroupBox("Display Resolution", parent), settings_(settings) {
    const SenderSettings stored = settings_.load();
    preference_ = stored.displayResolutionPreference;
    fixedPresetID_ = stored.fixedDisplayPreset;

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappedLabel(
        QString::fromUtf8("Choose how the virtual display starts. Match Receiver follows the receiver's display "
                          "metrics. Fixed Preset lets you force pixel sizes like 3008\u00d71692."),
        this));
    auto* row = new QHBoxLayout();
    row->addWidget(plainLabel("Resolution", this));
    matchReceiverButton_ = new QRadioButton("Match Receiver", this);
    matchReceiverButton_->setObjectName("matchReceiver");
    fixedPresetButton_ = new QRadioButton("Fixed Preset", this);
    fixedPresetButton_->setObjectName("fixedPreset");
    resolutionGroup_ = new QButtonGroup(this);
    // The button identifiers are the enum's values, which the click handler below casts back to a
    // Preference.
    resolutionGroup_->addButton(matchReceiverButton_, static_cast<int>(Preference::matchReceiver));
    resolutionGroup_->addButton(fixedPresetButton_, static_cast<int>(Preference::fixedPreset));
    row->addWidget(matchReceiverButton_);
    row->addWidget(fixedPresetButton_);
    row->addStretch();
    layout->addLayout(row);

    buildFixedPresetPanel();
    layout->addWidget(fixedPresetPanel_);
    startupModeLabel_ = wrappedLabel({}, this);
    startupModeLabel_->setObjectName("startupMode");
    layout->addWidget(startupModeLabel_);
    restartNote_ =
        wrappedLabel("Resolution changes restart capture automatically when the requested mode changes.", this, true);
    layout->addWidget(restartNote_);

    // idClicked comes from clicks and not from setChecked(), so updateControls() can check a
    // button without running this handler.
    connect(resolutionGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        const auto preference = static_cast<Preference>(id);
        preference_ = preference;
        settings_.setText(SettingsKey::displayResolutionPreference,
                          preference == Preference::fixedPreset ? "fixedPreset" : "matchReceiver");
        updateControls();
        if (onPreferenceChosen) onPreferenceChosen(preference);
    });
    // Connected after the pickers are filled: adding the first item to an empty combo box moves
    // its index from -1 to 0, which presetChosen() would store as the user's choice.
    connect(presetPicker_, &QComboBox::currentIndexChanged, this, [this] { presetChosen(presetPicker_); });
    connect(allPresetsPicker_, &QComboBox::currentIndexChanged, this, [this] { presetChosen(allPresetsPicker_); });
    // The fold state is not stored, so the advanced list starts folded even when the stored preset
    // comes from it.
    connect(advancedButton_, &QPushButton::clicked, this, [this] {
        advancedExpanded_ = !advancedExpanded_;
        updateControls();
    });
    updateControls();
}

void ResolutionSection::buildFixedPresetPanel() {
    fixedPresetPanel_ = new QWidget(this);
    auto* fixedLayout = new QVBoxLayout(fixedPresetPanel_);
    fixedLayout->setContentsMargins(0, 0, 0, 0);
    auto* presetRow = new QHBoxLayout();
    presetRow->addWidget(plainLabel("Preset", fixedPresetPanel_));
    presetPicker_ = new QComboBox(fixedPresetPanel_);
    presetPicker_->setObjectName("preset");
    // Each item shows the label and carries the identifier as its data. Lookups and settings use
    // the identifier alone, so labels and order can change without touching stored choices.
    for (const auto& preset : VirtualDisplayPreset::standardPresets())
        presetPicker_->addItem(q(preset.label()), q(preset.id()));
    presetRow->addWidget(presetPicker_, 1);
    fixedLayout->addLayout(presetRow);
    advancedButton_ = new QPushButton("Advanced Resolutions", fixedPresetPanel_);
    advancedButton_->setObjectName("advancedResolutions");
    advancedButton_->setFlat(true);
    fixedLayout->addWidget(advancedButton_, 0, Qt::AlignLeft);

    advancedPanel_ = new QWidget(fixedPresetPanel_);
    auto* advancedLayout = new QVBoxLayout(advancedPanel_);
    advancedLayout->setContentsMargins(16, 0, 0, 0);
    advancedLayout->addWidget(wrappedLabel(
        "This exposes a much larger set of display modes, including non-HiDPI 4K, Retina variants, MacBook panel "
        "sizes, ultrawides, and higher-end panels like 6K and 8K-class experiments.",
        advancedPanel_, true));
    allPresetsPicker_ = new QComboBox(advancedPanel_);
    allPresetsPicker_->setObjectName("allPresets");
    allPresetsPicker_->setAccessibleName("All Presets");
    for (const auto& preset : VirtualDisplayPreset::allPresets())
        allPresetsPicker_->addItem(q(preset.label()), q(preset.id()));
    advancedLayout->addWidget(allPresetsPicker_);
    advancedSelectionLabel_ = wrappedLabel({}, advancedPanel_);
    advancedSelectionLabel_->setObjectName("advancedSelection");
    advancedLayout->addWidget(advancedSelectionLabel_);
    liveModes_ = new LiveModesList(advancedPanel_);
    advancedLayout->addWidget(liveModes_);
    fixedLayout->addWidget(advancedPanel_);
}

void ResolutionSection::presetChosen(QComboBox* picker) {
    // Neither case is a choice by the user: updateControls() is writing, or the index is -1
    // because nothing is selected.
    if (updatingControls_ || picker->currentIndex() < 0) return;
    const std::string id = picker->currentData().toString().toStdString();
    auto preset = VirtualDisplayPreset::preset(id);
    // An identifier that names no preset is dropped here, before anything is stored or announced.
    if (!preset) return;
    fixedPresetID_ = id;
    settings_.setText(SettingsKey::fixedDisplayPreset, id);
    // Brings the other picker to the same preset; the flag keeps that write from coming back here.
    updateControls();
    if (onPresetChosen) onPresetChosen(*preset);
}

void ResolutionSection::setChoice(Preference preference, const std::string& fixedPresetID) {
    preference_ = preference;
    // Taken unchecked, since selectedPreset() handles an identifier that names no preset.
    fixedPresetID_ = fixedPresetID;
    updateControls();
}

void ResolutionSection::setSession(bool active, const QStringList& liveModes) {
    sessionActive_ = active;
    // Without an active session the list is emptied, whatever modes the caller passed.
    liveModes_->setModes(active ? liveModes : QStringList());
    updateControls();
}

VirtualDisplayPreset ResolutionSection::selectedPreset() const {
    if (auto preset = VirtualDisplayPreset::preset(fixedPresetID_)) return *preset;
    // The lookup is dereferenced without a check, so the default identifier must always name a
    // preset. fixedPresetID_ itself keeps the unknown identifier.
    return *VirtualDisplayPreset::preset(kDefaultFixedDisplayPresetID);
}

std::string ResolutionSection::summaryText() const {
    if (preference_ == Preference::matchReceiver) return "Match Receiver";
    // Names the preset in effect, so an unknown identifier reads as the default preset's label.
    return "Fixed " + selectedPreset().label();
}

void ResolutionSection::updateControls() {
    // A plain flag, cleared on the last line. An early return in between would leave it set, and
    // presetChosen() would then ignore the user.
    updatingControls_ = true;
    // Checking one button is enough, because a button group is exclusive by default and unchecks
    // the other.
    const bool fixed = preference_ == Preference::fixedPreset;
    (fixed ? fixedPresetButton_ : matchReceiverButton_)->setChecked(true);
    fixedPresetPanel_->setVisible(fixed);
    const VirtualDisplayPreset preset = selectedPreset();
    // findData() gives -1 for a preset the standard list lacks, and the picker then shows no
    // selection. Picking any standard preset, even the first, is thus a change of index and
    // reaches presetChosen().
    presetPicker_->setCurrentIndex(presetPicker_->findData(q(fixedPresetID_)));
    // Goes by the resolved preset, so the default shows here when the identifier names none.
    allPresetsPicker_->setCurrentIndex(allPresetsPicker_->findData(q(preset.id())));
    advancedButton_->setText(
        QString::fromUtf8(advancedExpanded_ ? "\u25be  Advanced Resolutions" : "\u25b8  Advanced Resolutions"));
    advancedPanel_->setVisible(advancedExpanded_);
    // The label is for presets found only in the advanced list. It sits in the advanced panel, so
    // it also needs that to be unfolded.
    const bool isStandard = presetPicker_->findData(q(preset.id())) >= 0;
    advancedSelectionLabel_->setText(q("Selected advanced preset: " + preset.label()));
    advancedSelectionLabel_->setVisible(!isStandard);
    startupModeLabel_->setText(q("Configured startup mode: " + summaryText()));
    restartNote_->setVisible(sessionActive_);
    updatingControls_ = false;
}

} // namespace pravex
