#pragma once
// The main window's "Receivers" group: the receivers discovery finds, one
// row each with its network paths, and below them the manual endpoint (host
// and port), folded away at first.
//
// Shows: "Searching for receivers..." while discovery has found none, the
// rows once it has, discovery's last error, and the manual host and port.
// Keeps the chosen receiver and the chosen path of each receiver.
// Emits: onTargetChanged whenever the connection target may have changed (a
// row or path chosen, the list changed, the host or port edited).
// Settings: reads lastReceiverHost and lastReceiverPort (the manual fields'
// first texts; the last host also picks the receiver chosen at first).
// Writes none: the window stores the target it connects to.
//
// Discovery may be null: the section then offers the manual endpoint only.
// Browsing starts with startBrowsing(); from then on the section follows
// discovery's onChange until it goes.
//
// Threads: the main queue (the Qt event loop) only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QGroupBox>

#include "app/qt/sender_settings.hpp"
#include "discovery/receiver_discovery_service.hpp"

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace pravex {

class ReceiversSection final : public QGroupBox {
public:
    ReceiversSection(std::shared_ptr<ReceiverDiscoveryService> discovery, SettingsStore& settings,
                     QWidget* parent = nullptr);
    ~ReceiversSection() override;

    // The first call takes discovery's onChange, starts browsing and shows
    // what discovery has; later calls start browsing again.
    void startBrowsing();
    // After startBrowsing(); nothing before.
    void stopBrowsing();

    // Keeps the chosen receiver and paths that are still in the list, and
    // otherwise chooses the stored last receiver, or the first one.
    void reconcileDiscoveredReceivers(const std::vector<DiscoveredReceiver>& receivers);
    std::optional<DiscoveredReceiver> selectedReceiver() const;
    std::string selectedPathID(const DiscoveredReceiver& receiver) const;
    // The chosen receiver's chosen path and port, or else the manual host
    // (trimmed) and port; none when neither names one.
    std::optional<std::pair<std::string, std::uint16_t>> resolvedConnectionTarget() const;
    // The chosen receiver's other addresses than `host`, for the coordinator
    // to try next; none for the manual endpoint.
    std::vector<std::string> alternateHosts(const std::string& host) const;

    // Writes the controls from the section's state and discovery's error.
    void refresh();

    std::function<void()> onTargetChanged;

private:
    void buildList(QVBoxLayout* layout);
    void buildManualEndpoint(QVBoxLayout* layout);
    void discoveryChanged();
    void rebuildRows();
    void selectReceiver(std::optional<std::string> id);
    // The host "Connect & Stream" uses for a receiver: its chosen path's.
    std::string primaryHost(const DiscoveredReceiver& receiver) const;
    void targetChanged();

    std::shared_ptr<ReceiverDiscoveryService> discovery_;
    SettingsStore& settings_;
    bool browsing_ = false; // onChange taken

    std::vector<DiscoveredReceiver> receivers_; // the list last reconciled
    std::optional<std::string> selectedReceiverID_;
    std::map<std::string, std::string> selectedReceiverPathIDs_;
    bool manualEndpointExpanded_ = false;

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
};

} // namespace pravex
