#pragma once
// One row of the main window's receiver list: a drawn picture of the
// receiver's device, its names and address, the network paths it offers
// (with a menu to choose one when there are several) and whether it is the
// chosen receiver. Clicking anywhere on the row selects it.
//
// The device pictures are simple drawings made here, so that they look the
// same wherever the program runs; no icon theme or system artwork is used.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>
#include <string>

#include <QFrame>

#include "discovery/discovered_receiver.hpp"

class QLabel;
class QPainter;
class QRectF;
class QToolButton;
class QActionGroup;

namespace pravex {

// "Thunderbolt", "Ethernet", "Wi-Fi", "Bridge" or "Other".
std::string pathKindLabel(LocalInterfaceKind kind);
// "Default: Thunderbolt  Also available: Ethernet, Wi-Fi"; "Default: Unknown"
// without path options.
std::string pathSummaryText(const DiscoveredReceiver& receiver);
// The label of the chosen path's kind (the first path's when none is
// chosen); "Path" without path options.
std::string selectedPathLabel(const DiscoveredReceiver& receiver, const std::string& selectedPathID);

// Draws the device inside `area` (keeping its proportions, centred): an
// all-in-one for imac, a laptop for the two notebooks, a studio display,
// and a desktop display for the rest.
void paintDeviceArtwork(QPainter& painter, const QRectF& area, DiscoveredReceiverVisualKind kind);

class ReceiverThumbnailView final : public QWidget {
    Q_OBJECT

public:
    explicit ReceiverThumbnailView(DiscoveredReceiverVisualKind kind, QWidget* parent = nullptr);
    DiscoveredReceiverVisualKind kind() const { return kind_; }
    QSize sizeHint() const override { return {72, 54}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DiscoveredReceiverVisualKind kind_;
};

class ReceiverOptionRow final : public QFrame {
    Q_OBJECT

public:
    ReceiverOptionRow(DiscoveredReceiver receiver, std::string selectedPathID, bool isSelected,
                      QWidget* parent = nullptr);

    const DiscoveredReceiver& receiver() const { return receiver_; }
    bool isSelected() const { return isSelected_; }
    void setSelected(bool selected);
    void setSelectedPathID(const std::string& host);

    std::string pathSummaryText() const { return pravex::pathSummaryText(receiver_); }
    std::string selectedPathLabel() const { return pravex::selectedPathLabel(receiver_, selectedPathID_); }

    // Given a path option's host.
    std::function<void(const std::string&)> onSelectPath;
    std::function<void()> onSelect;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateSelection();
    void updatePathMenu();

    DiscoveredReceiver receiver_;
    std::string selectedPathID_;
    bool isSelected_ = false;
    QToolButton* pathMenu_ = nullptr;
    QActionGroup* pathActions_ = nullptr;
    QWidget* selectionMark_ = nullptr;
};

} // namespace pravex
