#pragma once
// The main window: the receivers discovery finds (each with its network
// paths), a manual endpoint (host and port), the display-resolution,
// streaming-pipeline and cursor settings, "Connect & Stream" / "Stop" and
// the session's state in words. Every setting is stored as it changes and
// handed to the coordinator; everything shown comes from the coordinator.
//
// The coordinator changes several times per sent frame; the window follows
// it at most every kRefreshInterval (one refresh after a burst of changes),
// and writes its controls in place, so that a list keeps its scroll position
// and selection. The user's own actions refresh at once.
//
// Threads: the main queue (the Qt event loop) only; the coalescing timer runs
// on the main queue it is given (the manual one in tests).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>

#include "app/qt/sender_settings.hpp"
#include "base/main_queue.hpp"
#include "discovery/receiver_discovery_service.hpp"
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
class QToolButton;
class QVBoxLayout;

namespace pravex {

// "Connect & Stream" as a button text: a lone "&" would mark a shortcut letter.
inline constexpr const char* kConnectButtonText = "Connect && Stream";
inline constexpr const char* kStopButtonText = "Stop";

// "Pravex 0.1.0": the name and the version this program was built as.
std::string aboutTitleText();

class SenderMainWindow final : public QMainWindow {
public:
    static constexpr std::chrono::milliseconds kRefreshInterval{250};

    // discovery may be null: the window then offers the manual endpoint only.
    SenderMainWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, MainQueue& mainQueue,
                     SettingsStore& settings, std::shared_ptr<ReceiverDiscoveryService> discovery = nullptr,
                     QWidget* parent = nullptr);
    ~SenderMainWindow() override;

    // Hands the stored settings to the coordinator, takes its onChange and
    // shows its state. Called when the window is first shown.
    void appear();
    void refreshFromCoordinator();
    // How often the window has refreshed from the coordinator.
    std::uint64_t refreshCount() const { return refreshCount_; }
    // Help > "About Pravex": the name and version in a message box.
    void showAbout();
    // Keeps the chosen receiver and paths that are still in the list, and
    // otherwise chooses the stored last receiver, or the first one.
    void reconcileDiscoveredReceivers(const std::vector<DiscoveredReceiver>& receivers);
    std::optional<DiscoveredReceiver> selectedReceiver() const;
    std::string selectedPathID(const DiscoveredReceiver& receiver) const;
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
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    // The coordinator's onChange: one refresh kRefreshInterval after the
    // first change of a burst.
    void scheduleRefresh();
    void updateLiveModes(bool show);
    // Returns the group's layout, where the manual endpoint goes.
    QVBoxLayout* buildReceivers(QWidget* content, QVBoxLayout* column);
    void discoveryChanged();
    void rebuildReceiverRows();
    void selectReceiver(std::optional<std::string> id);
    // The host "Connect & Stream" uses for a receiver: its chosen path's.
    std::string primaryHost(const DiscoveredReceiver& receiver) const;
    void updateVisibility();
    void updateCursorTexts();
    void setFixedPresetID(const std::string& id);
    VirtualDisplayPreset selectedPreset() const;

    std::shared_ptr<SenderSessionCoordinator> coordinator_;
    MainQueue& mainQueue_;
    SettingsStore& settings_;
    std::shared_ptr<ReceiverDiscoveryService> discovery_;
    bool appeared_ = false;
    bool updatingControls_ = false;
    bool refreshScheduled_ = false;
    std::uint64_t refreshCount_ = 0;
    // Cleared when the window goes, so that a scheduled refresh that outlives
    // it does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // View state.
    std::vector<DiscoveredReceiver> receivers_; // the list last reconciled
    std::optional<std::string> selectedReceiverID_;
    std::map<std::string, std::string> selectedReceiverPathIDs_;
    bool manualEndpointExpanded_ = false;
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
    QWidget* searchingPanel_ = nullptr;
    QLabel* receiversHint_ = nullptr;
    QWidget* receiverList_ = nullptr;
    QVBoxLayout* receiverRows_ = nullptr;
    QLabel* discoveryErrorLabel_ = nullptr;
    QToolButton* manualEndpointToggle_ = nullptr;
    QWidget* manualEndpointPanel_ = nullptr;
    QWidget* manualEndpointNote_ = nullptr;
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
