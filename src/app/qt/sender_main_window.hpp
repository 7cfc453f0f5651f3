#pragma once
// The main window: a manual endpoint (host and port), the display-resolution,
// streaming-pipeline and cursor settings, "Connect & Stream" / "Stop" and
// the session's state in words. Every setting is stored as it changes and
// handed to the coordinator; everything shown comes from the coordinator.
//
// Threads: the main queue (the Qt event loop) only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QMainWindow>

#include "app/qt/sender_settings.hpp"
#include "session/sender_session_coordinator.hpp"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QCheckBox;
class QShortcut;

namespace pravex {

// "Connect & Stream" as a button text: a lone "&" would mark a shortcut letter.
inline constexpr const char* kConnectButtonText = "Connect && Stream";
inline constexpr const char* kStopButtonText = "Stop";

class SenderMainWindow final : public QMainWindow {
public:
    SenderMainWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, SettingsStore& settings,
                     QWidget* parent = nullptr);
    ~SenderMainWindow() override;

    // Hands the stored settings to the coordinator, takes its onChange and
    // shows its state. Called when the window is first shown.
    void appear();
    void refreshFromCoordinator();
    std::optional<std::pair<std::string, std::uint16_t>> resolvedConnectionTarget() const;
    // "Connect & Stream".
    void connectToReceiver();
    void stopSession();

    // View > "Stats for Nerds": set by the application, which owns that window.
    std::function<void()> onOpenStatsWindow;

    // The texts the window derives.
    std::string connectionHeadlineText() const;
    std::string connectionDetailText() const;
    std::string displayResolutionSummaryText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void updateVisibility();
    void updateCursorTexts();
    void setFixedPresetID(const std::string& id);
    VirtualDisplayPreset selectedPreset() const;

    std::shared_ptr<SenderSessionCoordinator> coordinator_;
    SettingsStore& settings_;
    bool appeared_ = false;
    bool updatingControls_ = false;

    // View state.
    SenderSessionCoordinator::DisplayResolutionPreference selectedResolution_;
    std::string selectedFixedPresetID_;
    NetworkProtocol::StreamingPipelinePreference selectedPipeline_;
    bool useSideCursorOverlay_ = false;
    bool useDynamicCursorAppearanceMirroring_ = true;
    bool advancedExpanded_ = false;
    bool isSessionActive_ = false;
    std::string lastErrorText_ = "-";
    std::string videoTransportText_ = "TCP";
    std::string resolvedPipelineText_ = "-";
    std::string wiredPathSummary_ = "unknown";

    // Controls (named, for tests and accessibility).
    QLineEdit* hostField_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QButtonGroup* resolutionGroup_ = nullptr;
    QRadioButton* matchReceiverButton_ = nullptr;
    QRadioButton* fixedPresetButton_ = nullptr;
    QWidget* fixedPresetPanel_ = nullptr;
    QComboBox* presetPicker_ = nullptr;
    QPushButton* advancedButton_ = nullptr;
    QWidget* advancedPanel_ = nullptr;
    QComboBox* allPresetsPicker_ = nullptr;
    QLabel* advancedSelectionLabel_ = nullptr;
    QLabel* liveModesLabel_ = nullptr;
    QListWidget* liveModesList_ = nullptr;
    QLabel* startupModeLabel_ = nullptr;
    QLabel* resolutionRestartNote_ = nullptr;
    QButtonGroup* pipelineGroup_ = nullptr;
    QLabel* resolvedPipelineLabel_ = nullptr;
    QCheckBox* overlayToggle_ = nullptr;
    QLabel* overlayNote_ = nullptr;
    QCheckBox* mirrorToggle_ = nullptr;
    QLabel* mirrorNote_ = nullptr;
    QLabel* pipelineRestartNote_ = nullptr;
    QPushButton* actionButton_ = nullptr;
    QShortcut* returnShortcut_ = nullptr;
    QShortcut* enterShortcut_ = nullptr;
    QShortcut* escapeShortcut_ = nullptr;
    QLabel* headlineLabel_ = nullptr;
    QLabel* detailLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

} // namespace pravex
