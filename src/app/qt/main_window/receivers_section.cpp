/*
 * Builds the receiver list and the manual host and port fields, and turns the user's choices into
 * one connection target. A change in discovery runs through discoveryChanged(), which reconciles
 * the selection, stores the new list and rebuilds the rows, in that order. Clicks and edits lead
 * to targetChanged(), which refreshes the controls and then tells the owner.
 * resolvedConnectionTarget() reads the text fields only when no selected receiver is found. The
 * selection is kept as an identifier and looked up in discovery's current list when needed, so a
 * receiver may vanish at any time.
 */
#include "app/qt/main_window/receivers_section.hpp"

#include "app/qt/main_window/plain_labels.hpp"
#include "app/qt/receiver_option_row.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace pravex {

using main_window::plainLabel;
using main_window::q;
using main_window::wrappedLabel;

namespace {

// Trimmed of white space and line breaks at both ends.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    // Text made of white space alone comes back empty, which resolvedConnectionTarget() takes as
    // no host.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// A decimal number from 0 to 65535, with an optional leading "+"; the text is
// not trimmed.
std::optional<std::uint16_t> portFromText(std::string_view text) {
    // from_chars does not accept a plus sign, so one is dropped here. The next check refuses a
    // second sign: "+8080" gives 8080, while "++8080", "+-1" and a lone "+" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "80a" and "80 " fail although from_chars reads 80 from
    // both. The wider unsigned value lets 65536 reach the range check, where the cast alone would
    // turn it into 0.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

ReceiversSection::ReceiversSection(std::shared_ptr<ReceiverDiscoveryService> discovery, SettingsStore& settings,
                                   QWidget* parent)
    : QGroupBox("Receivers", parent), discovery_(std::move(discovery)), settings_(settings) {
    setObjectName("receivers");
    auto* layout = new QVBoxLayout(this);
    buildList(layout);
    buildManualEndpoint(layout);
    const SenderSettings stored = settings_.load();
    // A stored text that is not empty fires textChanged here, so targetChanged() already runs
    // during construction. Both build steps must therefore have made every control that refresh()
    // touches. onTargetChanged is still unset, so nobody is told.
    hostField_->setText(q(stored.lastReceiverHost));
    portField_->setText(q(stored.lastReceiverPort));
    // Still needed after the two setText() calls, because setting an empty text on an empty field
    // emits no signal.
    refresh();
}

ReceiversSection::~ReceiversSection() {
    // The handler captures this, and the shared service may outlive the section, so it is cleared,
    // and before stopBrowsing(), so that a change reported while stopping cannot reach a section
    // being destroyed. browsing_ is set only when discovery_ is not null.
    if (browsing_) {
        discovery_->onChange = nullptr;
        discovery_->stopBrowsing();
    }
}

void ReceiversSection::buildList(QVBoxLayout* layout) {
    searchingPanel_ = new QWidget(this);
    searchingPanel_->setObjectName("searching");
    auto* searching = new QHBoxLayout(searchingPanel_);
    searching->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(searchingPanel_);
    // A range of 0 to 0 makes Qt show a busy indicator instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    searching->addWidget(spinner);
    searching->addWidget(plainLabel("Searching for receivers...", searchingPanel_));
    searching->addStretch();
    layout->addWidget(searchingPanel_);

    receiversHint_ = wrappedLabel("Select the computer you want to stream to.", this, true);
    receiversHint_->setObjectName("receiversHint");
    layout->addWidget(receiversHint_);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("receiverList");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(180);
    auto* rows = new QWidget(scroll);
    receiverRows_ = new QVBoxLayout(rows);
    receiverRows_->setContentsMargins(0, 0, 0, 0);
    receiverRows_->setSpacing(6);
    // This stretch stays the last item: rebuildRows() inserts the rows ahead of it and stops
    // clearing when it alone is left.
    receiverRows_->addStretch();
    scroll->setWidget(rows);
    receiverList_ = scroll;
    layout->addWidget(scroll);

    discoveryErrorLabel_ = wrappedLabel({}, this);
    discoveryErrorLabel_->setObjectName("discoveryError");
    discoveryErrorLabel_->setStyleSheet("color: #d9730d;");
    layout->addWidget(discoveryErrorLabel_);
}

void ReceiversSection::buildManualEndpoint(QVBoxLayout* layout) {
    auto* endpoint = new QWidget(this);
    auto* endpointColumn = new QVBoxLayout(endpoint);
    endpointColumn->setContentsMargins(0, 0, 0, 0);
    manualEndpointToggle_ = new QToolButton(endpoint);
    manualEndpointToggle_->setObjectName("manualEndpoint");
    manualEndpointToggle_->setText("Manual Endpoint (Fallback)");
    manualEndpointToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    manualEndpointToggle_->setAutoRaise(true);
    endpointColumn->addWidget(manualEndpointToggle_, 0, Qt::AlignLeft);
    manualEndpointPanel_ = new QWidget(endpoint);
    endpointColumn->addWidget(manualEndpointPanel_);
    auto* endpointLayout = new QVBoxLayout(manualEndpointPanel_);
    endpointLayout->setContentsMargins(16, 0, 0, 0);
    manualEndpointNote_ = new QWidget(manualEndpointPanel_);
    auto* noteLayout = new QHBoxLayout(manualEndpointNote_);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->addWidget(wrappedLabel("Manual host entry is only used when no discovered receiver is selected.",
                                       manualEndpointNote_, true),
                          1);
    auto* useManual = new QPushButton("Use Manual Endpoint Instead", manualEndpointNote_);
    useManual->setObjectName("useManualEndpoint");
    noteLayout->addWidget(useManual);
    endpointLayout->addWidget(manualEndpointNote_);
    connect(useManual, &QPushButton::clicked, this, [this] { selectReceiver(std::nullopt); });
    // Folding goes through targetChanged() because refresh() sets the arrow and the panel's
    // visibility. The owner is told as well, though the target is the same.
    connect(manualEndpointToggle_, &QToolButton::clicked, this, [this] {
        manualEndpointExpanded_ = !manualEndpointExpanded_;
        targetChanged();
    });
    hostField_ = new QLineEdit(manualEndpointPanel_);
    hostField_->setObjectName("receiverHost");
    hostField_->setPlaceholderText("Receiver host");
    portField_ = new QLineEdit(manualEndpointPanel_);
    portField_->setObjectName("port");
    portField_->setPlaceholderText("Port");
    auto* fields = new QHBoxLayout();
    fields->addWidget(hostField_, 3);
    fields->addWidget(portField_, 1);
    endpointLayout->addLayout(fields);
    endpointLayout->addWidget(
        wrappedLabel("Resolution is configured in Display Resolution.", manualEndpointPanel_, true));
    layout->addWidget(endpoint);
    connect(hostField_, &QLineEdit::textChanged, this, [this] { targetChanged(); });
    connect(portField_, &QLineEdit::textChanged, this, [this] { targetChanged(); });
}

void ReceiversSection::startBrowsing() {
    // Without discovery browsing_ stays false, which lets stopBrowsing() use discovery_ with no
    // null check of its own.
    if (!discovery_) return;
    if (browsing_) {
        discovery_->startBrowsing();
        return;
    }
    // Never reset, not even by stopBrowsing(): a later call then takes the short branch above, and
    // the destructor still knows that it has a handler to clear.
    browsing_ = true;
    // Set before browsing starts, so that a change reported during startBrowsing() is not lost.
    discovery_->onChange = [this] { discoveryChanged(); };
    discovery_->startBrowsing();
    // Takes over the receivers discovery may already hold, for which no further change need be
    // reported.
    discoveryChanged();
}

void ReceiversSection::stopBrowsing() {
    if (browsing_) discovery_->stopBrowsing();
}

void ReceiversSection::targetChanged() {
    // The controls come first, so that the owner's handler finds them in line with the new state.
    refresh();
    if (onTargetChanged) onTargetChanged();
}

void ReceiversSection::discoveryChanged() {
    // A report that leaves the receivers equal, such as one about an error alone, keeps the row
    // widgets and only refreshes.
    if (discovery_->receivers() != receivers_) {
        // Must come before rebuildRows(), which gives each row its selected state and path from
        // the members reconciled here.
        reconcileDiscoveredReceivers(discovery_->receivers());
        receivers_ = discovery_->receivers();
        rebuildRows();
    }
    targetChanged();
}

void ReceiversSection::rebuildRows() {
    // takeAt() hands over the layout item, and deleting that does not delete its widget, so both
    // are deleted. The count stops at 1 to spare the stretch.
    while (receiverRows_->count() > 1) {
        QLayoutItem* item = receiverRows_->takeAt(0);
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const auto& receiver : receivers_) {
        auto* row = new ReceiverOptionRow(receiver, selectedPathID(receiver), receiver.id == selectedReceiverID_,
                                          receiverRows_->parentWidget());
        // A copy for the handlers, since the loop's reference points into receivers_, which the
        // next list change replaces.
        const std::string id = receiver.id;
        row->onSelect = [this, id] { selectReceiver(id); };
        // Choosing a path records it for this receiver but does not select the receiver. Only this
        // row changes, so the list is not rebuilt. The captured row owns the handler and is thus
        // alive when it runs.
        row->onSelectPath = [this, id, row](const std::string& host) {
            selectedReceiverPathIDs_[id] = host;
            row->setSelectedPathID(host);
            targetChanged();
        };
        receiverRows_->insertWidget(index++, row);
        row->show(); // a layout shows a new child only at the next turn of the event loop
    }
    // As tall as the rows, up to 180 pixels; beyond that the list scrolls.
    QWidget* rows = receiverRows_->parentWidget();
    rows->adjustSize();
    // Rows 150 pixels tall in all give a list of 150; rows of 400 give 180 and a scroll bar.
    receiverList_->setFixedHeight(std::min(rows->sizeHint().height(), 180));
}

void ReceiversSection::selectReceiver(std::optional<std::string> id) {
    selectedReceiverID_ = std::move(id);
    for (int i = 0; i < receiverRows_->count(); ++i) {
        // The stretch has no widget, so the cast yields null for it and it is passed over.
        if (auto* row = dynamic_cast<ReceiverOptionRow*>(receiverRows_->itemAt(i)->widget()))
            row->setSelected(row->receiver().id == selectedReceiverID_);
    }
    targetChanged();
}

// Works on the list passed in, because receivers_ still holds the previous one when
// discoveryChanged() calls this.
void ReceiversSection::reconcileDiscoveredReceivers(const std::vector<DiscoveredReceiver>& receivers) {
    // The path choices go too, so a receiver that comes back starts again from its first path.
    if (receivers.empty()) {
        selectedReceiverID_.reset();
        selectedReceiverPathIDs_.clear();
        return;
    }
    auto listed = [&](const std::string& id) {
        return std::any_of(receivers.begin(), receivers.end(), [&](const auto& r) { return r.id == id; });
    };
    std::erase_if(selectedReceiverPathIDs_, [&](const auto& entry) { return !listed(entry.first); });
    for (const auto& r : receivers) {
        // With no options there is nothing to choose from, and an older choice may stay in the
        // map. primaryHost() checks it again before use.
        if (r.pathOptions.empty()) continue;
        auto chosen = selectedReceiverPathIDs_.find(r.id);
        const bool offered = chosen != selectedReceiverPathIDs_.end() &&
                             std::any_of(r.pathOptions.begin(), r.pathOptions.end(),
                                         [&](const auto& o) { return o.host == chosen->second; });
        // With options a and b and b chosen, a list that no longer offers b moves the choice to a.
        if (!offered) selectedReceiverPathIDs_[r.id] = r.pathOptions.front().host;
    }
    // An empty selection, as the manual endpoint button leaves it, goes on to the choice below
    // just like one that is gone.
    if (selectedReceiverID_ && listed(*selectedReceiverID_)) return;

    // The fallback is set before the search, so a stored host that matches nothing leaves the
    // first receiver chosen. With receivers "lab" and "desk" and "desk" stored, the second one is
    // taken, by its host or its display name.
    selectedReceiverID_ = receivers.front().id;
    // A missing last host reads as empty, which names no receiver.
    const std::string lastHost = settings_.load().lastReceiverHost;
    for (const auto& r : receivers) {
        if (r.host == lastHost || r.displayName == lastHost) {
            selectedReceiverID_ = r.id;
            return;
        }
    }
}

std::optional<DiscoveredReceiver> ReceiversSection::selectedReceiver() const {
    // Searches discovery's own list and not receivers_, so a selection whose receiver has just
    // gone gives none even before the rows are rebuilt.
    if (!selectedReceiverID_ || !discovery_) return std::nullopt;
    for (const auto& r : discovery_->receivers())
        if (r.id == *selectedReceiverID_) return r;
    return std::nullopt;
}

std::string ReceiversSection::selectedPathID(const DiscoveredReceiver& receiver) const {
    // The recorded choice is returned without checking that the receiver still offers it;
    // primaryHost() makes that check.
    if (auto chosen = selectedReceiverPathIDs_.find(receiver.id); chosen != selectedReceiverPathIDs_.end())
        return chosen->second;
    if (!receiver.pathOptions.empty()) return receiver.pathOptions.front().host;
    return receiver.host;
}

std::string ReceiversSection::primaryHost(const DiscoveredReceiver& receiver) const {
    const std::string chosen = selectedPathID(receiver);
    // A choice that is not among the options gives way to the first option, or to the receiver's
    // own host when there are none.
    for (const auto& option : receiver.pathOptions)
        if (option.host == chosen) return chosen;
    if (!receiver.pathOptions.empty()) return receiver.pathOptions.front().host;
    return receiver.host;
}

std::optional<std::pair<std::string, std::uint16_t>> ReceiversSection::resolvedConnectionTarget() const {
    if (auto receiver = selectedReceiver()) return std::pair{primaryHost(*receiver), receiver->port};
    const std::string host = trimmed(hostField_->text().toStdString());
    // Only the host is trimmed: " desk " with "5000" gives desk and 5000, while "5000 " gives no
    // target.
    if (host.empty()) return std::nullopt;
    auto port = portFromText(portField_->text().toStdString());
    if (!port) return std::nullopt;
    return std::pair{host, *port};
}

std::vector<std::string> ReceiversSection::alternateHosts(const std::string& host) const {
    std::vector<std::string> alternates;
    if (auto receiver = selectedReceiver()) {
        alternates.push_back(receiver->host);
        for (const auto& option : receiver->pathOptions)
            alternates.push_back(option.host);
        // Removes every copy of the address already in use, which may be both the receiver's own
        // host and a path. With host a, paths b and c, and b in use, a and c remain, in that
        // order.
        std::erase(alternates, host);
    }
    return alternates;
}

void ReceiversSection::refresh() {
    const bool hasReceivers = !receivers_.empty();
    searchingPanel_->setVisible(!hasReceivers);
    receiversHint_->setVisible(hasReceivers);
    receiverList_->setVisible(hasReceivers);
    const std::optional<std::string> discoveryError = discovery_ ? discovery_->lastErrorMessage() : std::nullopt;
    discoveryErrorLabel_->setText(q(discoveryError.value_or("")));
    discoveryErrorLabel_->setVisible(discoveryError.has_value());
    manualEndpointToggle_->setArrowType(manualEndpointExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    manualEndpointPanel_->setVisible(manualEndpointExpanded_);
    // The note matters only while a discovered receiver takes precedence over the fields. Its
    // parent panel hides it when folded.
    manualEndpointNote_->setVisible(selectedReceiver().has_value());
}

} // namespace pravex
