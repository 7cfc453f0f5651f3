#pragma once
// The main window: a frame around its sections, top to bottom the receivers
// (discovered ones and the manual endpoint), the display resolution, the
// streaming pipeline with the pointer settings, and the connection (the
// "Connect & Stream" / "Stop" button and the session's state in words),
// under the application's menus. Each section stores its own settings as the
// user changes them; the frame hands every choice to the coordinator and
// writes everything the coordinator holds back into the sections.
//
// The coordinator changes several times per sent frame; the window follows
// it at most every kRefreshInterval (one refresh after a burst of changes),
// and the sections write their controls in place, so that a list keeps its
// scroll position and selection. The user's own actions refresh at once.
//
// Threads: the main queue (the Qt event loop) only; the coalescing timer runs
// on the main queue it is given (the manual one in tests).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>

#include "app/qt/main_window/connection_section.hpp"
#include "app/qt/sender_settings.hpp"
#include "base/main_queue.hpp"
#include "discovery/receiver_discovery_service.hpp"
#include "session/sender_session_coordinator.hpp"

namespace pravex {

class PipelineSection;
class PointerSection;
class ReceiversSection;
class ResolutionSection;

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

    // Hands the stored settings to the coordinator, takes its onChange,
    // starts browsing for receivers and shows the coordinator's state.
    // Called when the window is first shown.
    void appear();
    void refreshFromCoordinator();
    // How often the window has refreshed from the coordinator.
    std::uint64_t refreshCount() const { return refreshCount_; }
    // Help > "About Pravex": the name and version in a message box.
    void showAbout();
    // The receivers section's choice (see ReceiversSection).
    void reconcileDiscoveredReceivers(const std::vector<DiscoveredReceiver>& receivers);
    std::optional<DiscoveredReceiver> selectedReceiver() const;
    std::string selectedPathID(const DiscoveredReceiver& receiver) const;
    std::optional<std::pair<std::string, std::uint16_t>> resolvedConnectionTarget() const;
    // "Connect & Stream": stores the target as the last receiver and hands
    // it to the coordinator, with the receiver's other addresses.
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
    void buildMenus();
    void buildSections();
    // The coordinator's onChange: one refresh kRefreshInterval after the
    // first change of a burst.
    void scheduleRefresh();
    // Writes the session's state into the sections.
    void updateSections();

    std::shared_ptr<SenderSessionCoordinator> coordinator_;
    MainQueue& mainQueue_;
    SettingsStore& settings_;
    std::shared_ptr<ReceiverDiscoveryService> discovery_;
    bool appeared_ = false;
    bool refreshScheduled_ = false;
    std::uint64_t refreshCount_ = 0;
    // Cleared when the window goes, so that a scheduled refresh that outlives
    // it does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // The coordinator's state at the last refresh.
    bool isSessionActive_ = false;
    std::string lastErrorText_ = "-";
    std::string videoTransportText_ = "TCP";
    std::string wiredPathSummary_ = "unknown";

    ReceiversSection* receivers_ = nullptr;
    ResolutionSection* resolution_ = nullptr;
    PointerSection* pointer_ = nullptr;
    PipelineSection* pipeline_ = nullptr;
    ConnectionSection* connection_ = nullptr;
};

} // namespace pravex
