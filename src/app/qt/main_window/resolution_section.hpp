#pragma once
// The main window's "Display Resolution" group: how the virtual display
// starts, "Match Receiver" or "Fixed Preset" with its preset, the advanced
// list of every preset, the live modes while a session runs and the
// configured startup mode.
//
// Shows: the preference and preset it was last given (or the user chose),
// whether a session runs (the restart note) and the live modes.
// Emits: onPreferenceChosen when the user picks "Match Receiver" or "Fixed
// Preset", onPresetChosen when the user picks a preset in either list.
// Settings: reads displayResolutionPreference and fixedDisplayPreset when
// made; writes each as the user changes it, before emitting.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>
#include <string>

#include <QGroupBox>
#include <QStringList>

#include "app/qt/sender_settings.hpp"
#include "display/virtual_display_types.hpp"
#include "session/sender_session_coordinator.hpp"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace pravex {

class LiveModesList;

class ResolutionSection final : public QGroupBox {
public:
    using Preference = SenderSessionCoordinator::DisplayResolutionPreference;

    explicit ResolutionSection(SettingsStore& settings, QWidget* parent = nullptr);

    // What the coordinator holds; the controls follow.
    void setChoice(Preference preference, const std::string& fixedPresetID);
    // While a session runs the restart note shows, and the live modes when
    // there are any.
    void setSession(bool active, const QStringList& liveModes);

    Preference preference() const { return preference_; }
    // The preset the fixed preset identifier names, or the 3840 × 2160 default.
    VirtualDisplayPreset selectedPreset() const;
    // "Match Receiver" or "Fixed " and the preset's label.
    std::string summaryText() const;

    std::function<void(Preference)> onPreferenceChosen;
    std::function<void(const VirtualDisplayPreset&)> onPresetChosen;

private:
    void buildFixedPresetPanel();
    void presetChosen(QComboBox* picker);
    // Writes the controls without running their change handlers.
    void updateControls();

    SettingsStore& settings_;
    Preference preference_;
    std::string fixedPresetID_;
    bool advancedExpanded_ = false;
    bool sessionActive_ = false;
    bool updatingControls_ = false;

    QButtonGroup* resolutionGroup_ = nullptr;
    QRadioButton* matchReceiverButton_ = nullptr;
    QRadioButton* fixedPresetButton_ = nullptr;
    QWidget* fixedPresetPanel_ = nullptr;
    QComboBox* presetPicker_ = nullptr;
    QPushButton* advancedButton_ = nullptr;
    QWidget* advancedPanel_ = nullptr;
    QComboBox* allPresetsPicker_ = nullptr;
    QLabel* advancedSelectionLabel_ = nullptr;
    LiveModesList* liveModes_ = nullptr;
    QLabel* startupModeLabel_ = nullptr;
    QLabel* restartNote_ = nullptr;
};

} // namespace pravex
