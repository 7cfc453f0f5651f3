#include "app/qt/sender_main_window.hpp"

#include "app/qt/receiver_option_row.hpp"
#include "update/configuration.hpp"

#include <algorithm>
#include <charconv>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace pravex {

namespace {

using Resolution = SenderSessionCoordinator::DisplayResolutionPreference;
using Pipeline = NetworkProtocol::StreamingPipelinePreference;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Every label of the window shows plain text: some carry text from the
// network (a receiver's rejection reason, a discovery error naming a peer),
// which must never be read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent, bool secondary = false) {
    auto* label = plainLabel(text, parent);
    label->setWordWrap(true);
    if (secondary) label->setStyleSheet("color: #666666;");
    return label;
}

// Trimmed of white space and line breaks at both ends.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// A decimal number from 0 to 65535, with an optional leading "+"; the text is
// not trimmed.
std::optional<std::uint16_t> portFromText(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::string aboutTitleText() { return "Pravex " + update::currentVersionText(); }

SenderMainWindow::SenderMainWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, MainQueue& mainQueue,
                                   SettingsStore& settings, std::shared_ptr<ReceiverDiscoveryService> discovery,
                                   QWidget* parent)
    : QMainWindow(parent), coordinator_(std::move(coordinator)), mainQueue_(mainQueue), settings_(settings),
      discovery_(std::move(discovery)) {
    const SenderSettings stored = settings_.load();
    selectedResolution_ = stored.displayResolutionPreference;
    selectedFixedPresetID_ = stored.fixedDisplayPreset;
    selectedPipeline_ = stored.streamingPipelinePreference;
    useSideCursorOverlay_ = stored.useSideCursorOverlay;
    useDynamicCursorAppearanceMirroring_ = stored.useDynamicCursorAppearanceMirroring;
    build();
    hostField_->setText(q(stored.lastReceiverHost));
    portField_->setText(q(stored.lastReceiverPort));
    updateVisibility();
}

SenderMainWindow::~SenderMainWindow() {
    *alive_ = false;
    if (appeared_) coordinator_->onChange = nullptr;
    if (appeared_ && discovery_) {
        discovery_->onChange = nullptr;
        discovery_->stopBrowsing();
    }
}

void SenderMainWindow::build() {
    setWindowTitle("Pravex");
    setMinimumSize(800, 540);
    resize(900, 720);

    // The application's own items live in the window's menu bar. "Check for
    // Updates…" stays disabled until the update controller takes it over.
    auto* appMenu = menuBar()->addMenu("&Pravex");
    auto* checkForUpdates = appMenu->addAction(QString::fromUtf8("Check for Updates\u2026"));
    checkForUpdates->setObjectName("checkForUpdates");
    checkForUpdates->setEnabled(false);
    appMenu->addSeparator();
    auto* quit = appMenu->addAction("Quit Pravex");
    quit->setObjectName("quit");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
    auto* viewMenu = menuBar()->addMenu("&View");
    viewMenu->addSeparator();
    auto* stats = viewMenu->addAction("Stats for Nerds");
    stats->setObjectName("statsForNerds");
    connect(stats, &QAction::triggered, this, [this] {
        if (onOpenStatsWindow) onOpenStatsWindow();
    });
    auto* helpMenu = menuBar()->addMenu("&Help");
    auto* about = helpMenu->addAction("About Pravex");
    about->setObjectName("about");
    connect(about, &QAction::triggered, this, [this] { showAbout(); });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);
    setCentralWidget(scroll);

    // Header.
    auto* title = plainLabel("Pravex", content);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addWidget(
        wrappedLabel("Pick a discoverable receiver on the wired network and start streaming.", content, true));

    // Receivers, then the manual endpoint, folded away at first.
    QVBoxLayout* receiversLayout = buildReceivers(content, column);
    auto* endpoint = new QWidget(content);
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
    connect(manualEndpointToggle_, &QToolButton::clicked, this, [this] {
        manualEndpointExpanded_ = !manualEndpointExpanded_;
        updateVisibility();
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
    receiversLayout->addWidget(endpoint);
    connect(hostField_, &QLineEdit::textChanged, this, [this] { updateVisibility(); });
    connect(portField_, &QLineEdit::textChanged, this, [this] { updateVisibility(); });

    // Display resolution.
    auto* resolution = new QGroupBox("Display Resolution", content);
    auto* resolutionLayout = new QVBoxLayout(resolution);
    resolutionLayout->addWidget(wrappedLabel(
        QString::fromUtf8("Choose how the virtual display starts. Match Receiver follows the receiver's display "
                          "metrics. Fixed Preset lets you force pixel sizes like 3008\u00d71692."),
        resolution));
    auto* resolutionRow = new QHBoxLayout();
    resolutionRow->addWidget(plainLabel("Resolution", resolution));
    matchReceiverButton_ = new QRadioButton("Match Receiver", resolution);
    matchReceiverButton_->setObjectName("matchReceiver");
    fixedPresetButton_ = new QRadioButton("Fixed Preset", resolution);
    fixedPresetButton_->setObjectName("fixedPreset");
    resolutionGroup_ = new QButtonGroup(resolution);
    resolutionGroup_->addButton(matchReceiverButton_, static_cast<int>(Resolution::matchReceiver));
    resolutionGroup_->addButton(fixedPresetButton_, static_cast<int>(Resolution::fixedPreset));
    resolutionRow->addWidget(matchReceiverButton_);
    resolutionRow->addWidget(fixedPresetButton_);
    resolutionRow->addStretch();
    resolutionLayout->addLayout(resolutionRow);

    fixedPresetPanel_ = new QWidget(resolution);
    auto* fixedLayout = new QVBoxLayout(fixedPresetPanel_);
    fixedLayout->setContentsMargins(0, 0, 0, 0);
    auto* presetRow = new QHBoxLayout();
    presetRow->addWidget(plainLabel("Preset", fixedPresetPanel_));
    presetPicker_ = new QComboBox(fixedPresetPanel_);
    presetPicker_->setObjectName("preset");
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
    liveModesLabel_ = plainLabel("Live modes X11 is currently advertising:", advancedPanel_);
    liveModesList_ = new QListWidget(advancedPanel_);
    liveModesList_->setObjectName("liveModes");
    liveModesList_->setMaximumHeight(120);
    advancedLayout->addWidget(liveModesLabel_);
    advancedLayout->addWidget(liveModesList_);
    fixedLayout->addWidget(advancedPanel_);
    resolutionLayout->addWidget(fixedPresetPanel_);
    startupModeLabel_ = wrappedLabel({}, resolution);
    startupModeLabel_->setObjectName("startupMode");
    resolutionLayout->addWidget(startupModeLabel_);
    resolutionRestartNote_ = wrappedLabel(
        "Resolution changes restart capture automatically when the requested mode changes.", resolution, true);
    resolutionLayout->addWidget(resolutionRestartNote_);
    column->addWidget(resolution);

    connect(resolutionGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        const auto preference = static_cast<Resolution>(id);
        selectedResolution_ = preference;
        settings_.setText(SettingsKey::displayResolutionPreference,
                          preference == Resolution::fixedPreset ? "fixedPreset" : "matchReceiver");
        coordinator_->setDisplayResolutionPreference(preference);
        refreshFromCoordinator();
    });
    auto presetChosen = [this](QComboBox* picker) {
        if (updatingControls_ || picker->currentIndex() < 0) return;
        setFixedPresetID(picker->currentData().toString().toStdString());
    };
    connect(presetPicker_, &QComboBox::currentIndexChanged, this,
            [this, presetChosen] { presetChosen(presetPicker_); });
    connect(allPresetsPicker_, &QComboBox::currentIndexChanged, this,
            [this, presetChosen] { presetChosen(allPresetsPicker_); });
    connect(advancedButton_, &QPushButton::clicked, this, [this] {
        advancedExpanded_ = !advancedExpanded_;
        updateVisibility();
    });

    // Streaming pipeline.
    auto* pipeline = new QGroupBox("Streaming Pipeline", content);
    auto* pipelineLayout = new QVBoxLayout(pipeline);
    pipelineLayout->addWidget(wrappedLabel(
        "Automatic uses direct/native capture on stronger hardware. Adaptive Upscale always captures below native "
        "resolution and lets the receiver scale back up for lower latency.",
        pipeline));
    auto* pipelineRow = new QHBoxLayout();
    pipelineRow->addWidget(plainLabel("Pipeline", pipeline));
    pipelineGroup_ = new QButtonGroup(pipeline);
    const std::pair<Pipeline, const char*> pipelines[] = {
        {Pipeline::automatic, "Auto"}, {Pipeline::nativeDirect, "Direct"}, {Pipeline::adaptiveUpscale, "Upscale"}};
    for (const auto& [value, text] : pipelines) {
        auto* button = new QRadioButton(text, pipeline);
        button->setObjectName(q(std::string(NetworkProtocol::toString(value))));
        pipelineGroup_->addButton(button, static_cast<int>(value));
        pipelineRow->addWidget(button);
    }
    pipelineRow->addStretch();
    pipelineLayout->addLayout(pipelineRow);
    resolvedPipelineLabel_ = wrappedLabel({}, pipeline);
    resolvedPipelineLabel_->setObjectName("resolvedPipeline");
    pipelineLayout->addWidget(resolvedPipelineLabel_);

    auto* overlayRow = new QHBoxLayout();
    overlayToggle_ = new QCheckBox("Use Side Cursor Overlay", pipeline);
    overlayToggle_->setObjectName("sideCursorOverlay");
    auto* beta = plainLabel("BETA", pipeline);
    beta->setStyleSheet("background: #f29a1f; color: white; font-weight: bold; border-radius: 7px; padding: 1px 6px;");
    overlayRow->addWidget(overlayToggle_);
    overlayRow->addWidget(beta);
    overlayRow->addStretch();
    pipelineLayout->addLayout(overlayRow);
    overlayNote_ = wrappedLabel({}, pipeline, true);
    overlayNote_->setObjectName("overlayNote");
    pipelineLayout->addWidget(overlayNote_);
    mirrorToggle_ = new QCheckBox("Mirror Cursor Shapes", pipeline);
    mirrorToggle_->setObjectName("mirrorCursorShapes");
    pipelineLayout->addWidget(mirrorToggle_);
    mirrorNote_ = wrappedLabel({}, pipeline, true);
    mirrorNote_->setObjectName("mirrorNote");
    pipelineLayout->addWidget(mirrorNote_);
    pipelineRestartNote_ = wrappedLabel("Changes restart capture automatically while streaming.", pipeline, true);
    pipelineLayout->addWidget(pipelineRestartNote_);
    column->addWidget(pipeline);

    connect(pipelineGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        const auto preference = static_cast<Pipeline>(id);
        selectedPipeline_ = preference;
        settings_.setText(SettingsKey::streamingPipelinePreference, std::string(NetworkProtocol::toString(preference)));
        coordinator_->setStreamingPipelinePreference(preference);
        refreshFromCoordinator();
    });
    connect(overlayToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (updatingControls_) return;
        useSideCursorOverlay_ = on;
        settings_.setBool(SettingsKey::useSideCursorOverlay, on);
        if (on != coordinator_->useReceiverSideCursorOverlay()) coordinator_->setUseReceiverSideCursorOverlay(on);
        refreshFromCoordinator();
    });
    connect(mirrorToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (updatingControls_) return;
        useDynamicCursorAppearanceMirroring_ = on;
        settings_.setBool(SettingsKey::useDynamicCursorAppearanceMirroring, on);
        coordinator_->setUseDynamicCursorAppearanceMirroring(on);
        refreshFromCoordinator();
    });

    // Action.
    actionButton_ = new QPushButton(kConnectButtonText, content);
    actionButton_->setObjectName("action");
    actionButton_->setMinimumWidth(actionButton_->fontMetrics().horizontalAdvance("Connect & Stream") + 48);
    column->addWidget(actionButton_, 0, Qt::AlignLeft);
    connect(actionButton_, &QPushButton::clicked, this, [this] {
        if (isSessionActive_) {
            stopSession();
        } else {
            connectToReceiver();
        }
    });
    // Outside a dialog there is no default button: Return (and the keypad's
    // Enter) connect, Escape stops.
    auto connectKey = [this] {
        if (!isSessionActive_ && actionButton_->isEnabled()) connectToReceiver();
    };
    returnShortcut_ = new QShortcut(QKeySequence(Qt::Key_Return), this, connectKey);
    enterShortcut_ = new QShortcut(QKeySequence(Qt::Key_Enter), this, connectKey);
    escapeShortcut_ = new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] {
        if (isSessionActive_) stopSession();
    });

    // Connection.
    auto* connection = new QGroupBox("Connection", content);
    auto* connectionLayout = new QVBoxLayout(connection);
    headlineLabel_ = plainLabel({}, connection);
    headlineLabel_->setObjectName("headline");
    QFont headlineFont = headlineLabel_->font();
    headlineFont.setBold(true);
    headlineLabel_->setFont(headlineFont);
    detailLabel_ = wrappedLabel({}, connection, true);
    detailLabel_->setObjectName("detail");
    errorLabel_ = wrappedLabel({}, connection);
    errorLabel_->setObjectName("lastError");
    errorLabel_->setStyleSheet("color: #d0302f;");
    connectionLayout->addWidget(headlineLabel_);
    connectionLayout->addWidget(detailLabel_);
    connectionLayout->addWidget(errorLabel_);
    column->addWidget(connection);
    column->addStretch();
}

QVBoxLayout* SenderMainWindow::buildReceivers(QWidget* content, QVBoxLayout* column) {
    auto* group = new QGroupBox("Receivers", content);
    group->setObjectName("receivers");
    auto* layout = new QVBoxLayout(group);

    searchingPanel_ = new QWidget(group);
    searchingPanel_->setObjectName("searching");
    auto* searching = new QHBoxLayout(searchingPanel_);
    searching->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(searchingPanel_);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    searching->addWidget(spinner);
    searching->addWidget(plainLabel("Searching for receivers...", searchingPanel_));
    searching->addStretch();
    layout->addWidget(searchingPanel_);

    receiversHint_ = wrappedLabel("Select the computer you want to stream to.", group, true);
    receiversHint_->setObjectName("receiversHint");
    layout->addWidget(receiversHint_);
    auto* scroll = new QScrollArea(group);
    scroll->setObjectName("receiverList");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(180);
    auto* rows = new QWidget(scroll);
    receiverRows_ = new QVBoxLayout(rows);
    receiverRows_->setContentsMargins(0, 0, 0, 0);
    receiverRows_->setSpacing(6);
    receiverRows_->addStretch();
    scroll->setWidget(rows);
    receiverList_ = scroll;
    layout->addWidget(scroll);

    discoveryErrorLabel_ = wrappedLabel({}, group);
    discoveryErrorLabel_->setObjectName("discoveryError");
    discoveryErrorLabel_->setStyleSheet("color: #d9730d;");
    layout->addWidget(discoveryErrorLabel_);
    column->addWidget(group);
    return layout;
}

void SenderMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!appeared_) {
        appear();
    } else if (discovery_) {
        discovery_->startBrowsing();
    }
}

void SenderMainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    if (appeared_ && discovery_ && !event->spontaneous()) discovery_->stopBrowsing();
}

void SenderMainWindow::discoveryChanged() {
    if (discovery_->receivers() != receivers_) {
        reconcileDiscoveredReceivers(discovery_->receivers());
        receivers_ = discovery_->receivers();
        rebuildReceiverRows();
    }
    updateVisibility();
}

void SenderMainWindow::rebuildReceiverRows() {
    while (receiverRows_->count() > 1) {
        QLayoutItem* item = receiverRows_->takeAt(0);
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const auto& receiver : receivers_) {
        auto* row = new ReceiverOptionRow(receiver, selectedPathID(receiver), receiver.id == selectedReceiverID_,
                                          receiverRows_->parentWidget());
        const std::string id = receiver.id;
        row->onSelect = [this, id] { selectReceiver(id); };
        row->onSelectPath = [this, id, row](const std::string& host) {
            selectedReceiverPathIDs_[id] = host;
            row->setSelectedPathID(host);
            updateVisibility();
        };
        receiverRows_->insertWidget(index++, row);
        row->show(); // a layout shows a new child only at the next turn of the event loop
    }
    // As tall as the rows, up to 180 pixels; beyond that the list scrolls.
    QWidget* rows = receiverRows_->parentWidget();
    rows->adjustSize();
    receiverList_->setFixedHeight(std::min(rows->sizeHint().height(), 180));
}

void SenderMainWindow::selectReceiver(std::optional<std::string> id) {
    selectedReceiverID_ = std::move(id);
    for (int i = 0; i < receiverRows_->count(); ++i) {
        if (auto* row = dynamic_cast<ReceiverOptionRow*>(receiverRows_->itemAt(i)->widget()))
            row->setSelected(row->receiver().id == selectedReceiverID_);
    }
    updateVisibility();
}

void SenderMainWindow::reconcileDiscoveredReceivers(const std::vector<DiscoveredReceiver>& receivers) {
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
        if (r.pathOptions.empty()) continue;
        auto chosen = selectedReceiverPathIDs_.find(r.id);
        const bool offered = chosen != selectedReceiverPathIDs_.end() &&
                             std::any_of(r.pathOptions.begin(), r.pathOptions.end(),
                                         [&](const auto& o) { return o.host == chosen->second; });
        if (!offered) selectedReceiverPathIDs_[r.id] = r.pathOptions.front().host;
    }
    if (selectedReceiverID_ && listed(*selectedReceiverID_)) return;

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

std::optional<DiscoveredReceiver> SenderMainWindow::selectedReceiver() const {
    if (!selectedReceiverID_ || !discovery_) return std::nullopt;
    for (const auto& r : discovery_->receivers())
        if (r.id == *selectedReceiverID_) return r;
    return std::nullopt;
}

std::string SenderMainWindow::selectedPathID(const DiscoveredReceiver& receiver) const {
    if (auto chosen = selectedReceiverPathIDs_.find(receiver.id); chosen != selectedReceiverPathIDs_.end())
        return chosen->second;
    if (!receiver.pathOptions.empty()) return receiver.pathOptions.front().host;
    return receiver.host;
}

std::string SenderMainWindow::primaryHost(const DiscoveredReceiver& receiver) const {
    const std::string chosen = selectedPathID(receiver);
    for (const auto& option : receiver.pathOptions)
        if (option.host == chosen) return chosen;
    if (!receiver.pathOptions.empty()) return receiver.pathOptions.front().host;
    return receiver.host;
}

void SenderMainWindow::appear() {
    appeared_ = true;
    applyStoredSettings(settings_, *coordinator_);
    selectedFixedPresetID_ = settings_.load().fixedDisplayPreset;
    std::weak_ptr<SenderSessionCoordinator> weak = coordinator_;
    coordinator_->onChange = [this] { scheduleRefresh(); };
    if (discovery_) {
        discovery_->onChange = [this] { discoveryChanged(); };
        discovery_->startBrowsing();
        discoveryChanged();
    }
    refreshFromCoordinator();
}

void SenderMainWindow::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    mainQueue_.asyncAfter(kRefreshInterval, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a || !refreshScheduled_) return;
        refreshFromCoordinator();
    });
}

void SenderMainWindow::showAbout() {
    QMessageBox::about(this, "About Pravex",
                       QString::fromStdString(aboutTitleText()) +
                           "\n\nStreams a virtual display of this computer to a receiver on the wired network.");
}

void SenderMainWindow::refreshFromCoordinator() {
    // Whatever was scheduled is covered by this refresh.
    refreshScheduled_ = false;
    ++refreshCount_;
    const auto& c = *coordinator_;
    const auto kind = c.state().kind;
    using Kind = SessionState::Kind;
    isSessionActive_ =
        kind == Kind::connecting || kind == Kind::waitingForAck || kind == Kind::connected || kind == Kind::running;
    lastErrorText_ = c.lastErrorMessage().value_or("-");
    videoTransportText_ = std::string(NetworkProtocol::toString(c.negotiatedVideoTransportMode()));
    for (auto& ch : videoTransportText_)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    resolvedPipelineText_ = c.resolvedStreamingPipelineMode() == NetworkProtocol::StreamingPipelineMode::nativeDirect
                                ? "Native Direct"
                                : "Adaptive Upscale";
    selectedResolution_ = c.displayResolutionPreference();
    selectedFixedPresetID_ = c.preferredDisplayPreset().id();
    selectedPipeline_ = c.streamingPipelinePreference();
    useSideCursorOverlay_ = c.useReceiverSideCursorOverlay();
    useDynamicCursorAppearanceMirroring_ = c.useDynamicCursorAppearanceMirroring();
    wiredPathSummary_ = c.wiredPathAvailable() ? "available" : "not available";
    updateVisibility();
}

void SenderMainWindow::setFixedPresetID(const std::string& id) {
    auto preset = VirtualDisplayPreset::preset(id);
    if (!preset) return;
    selectedFixedPresetID_ = id;
    settings_.setText(SettingsKey::fixedDisplayPreset, id);
    coordinator_->setPreferredDisplayPreset(*preset);
    refreshFromCoordinator();
}

VirtualDisplayPreset SenderMainWindow::selectedPreset() const {
    if (auto preset = VirtualDisplayPreset::preset(selectedFixedPresetID_)) return *preset;
    return *VirtualDisplayPreset::preset(kDefaultFixedDisplayPresetID);
}

std::string SenderMainWindow::displayResolutionSummaryText() const {
    if (selectedResolution_ == Resolution::matchReceiver) return "Match Receiver";
    return "Fixed " + selectedPreset().label();
}

std::string SenderMainWindow::connectionHeadlineText() const {
    switch (coordinator_->state().kind) {
    case SessionState::Kind::idle:
        return "Idle";
    case SessionState::Kind::connecting:
    case SessionState::Kind::waitingForAck:
        return "Connecting";
    case SessionState::Kind::connected:
        return "Connected, waiting to start";
    case SessionState::Kind::running:
        return "Connected";
    case SessionState::Kind::failed:
        return "Connection Failed";
    }
    return {};
}

std::string SenderMainWindow::connectionDetailText() const {
    const bool wired = wiredPathSummary_ == "available";
    switch (coordinator_->state().kind) {
    case SessionState::Kind::idle:
        return wired ? "Ready on wired network" : "No wired path detected";
    case SessionState::Kind::failed:
        return wired ? "Wired path available" : "Wireless or no wired path detected";
    default:
        break;
    }
    std::string text = coordinator_->wiredPathAvailable() ? "Wired" : "Wireless";
    text += " via " + videoTransportText_;
    if (coordinator_->useReceiverSideCursorOverlay()) text += " + Cursor UDP";
    return text;
}

std::optional<std::pair<std::string, std::uint16_t>> SenderMainWindow::resolvedConnectionTarget() const {
    if (auto receiver = selectedReceiver()) return std::pair{primaryHost(*receiver), receiver->port};
    const std::string host = trimmed(hostField_->text().toStdString());
    if (host.empty()) return std::nullopt;
    auto port = portFromText(portField_->text().toStdString());
    if (!port) return std::nullopt;
    return std::pair{host, *port};
}

void SenderMainWindow::connectToReceiver() {
    auto target = resolvedConnectionTarget();
    if (!target) return;
    settings_.setText(SettingsKey::lastReceiverHost, target->first);
    settings_.setText(SettingsKey::lastReceiverPort, std::to_string(target->second));
    settings_.sync();
    // The receiver's other addresses, for the coordinator to try next.
    std::vector<std::string> alternates;
    if (auto receiver = selectedReceiver()) {
        alternates.push_back(receiver->host);
        for (const auto& option : receiver->pathOptions)
            alternates.push_back(option.host);
        std::erase(alternates, target->first);
    }
    coordinator_->connect(target->first, alternates, target->second, NetworkProtocol::VideoTransportMode::tcp, 2560,
                          1440);
    refreshFromCoordinator();
}

void SenderMainWindow::stopSession() {
    coordinator_->stopSession();
    refreshFromCoordinator();
}

// Writes every control from the view state, without running the controls'
// change handlers.
void SenderMainWindow::updateVisibility() {
    if (!headlineLabel_) return;
    updatingControls_ = true;
    const bool hasReceivers = !receivers_.empty();
    searchingPanel_->setVisible(!hasReceivers);
    receiversHint_->setVisible(hasReceivers);
    receiverList_->setVisible(hasReceivers);
    const std::optional<std::string> discoveryError = discovery_ ? discovery_->lastErrorMessage() : std::nullopt;
    discoveryErrorLabel_->setText(q(discoveryError.value_or("")));
    discoveryErrorLabel_->setVisible(discoveryError.has_value());
    manualEndpointToggle_->setArrowType(manualEndpointExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    manualEndpointPanel_->setVisible(manualEndpointExpanded_);
    manualEndpointNote_->setVisible(selectedReceiver().has_value());
    const bool fixed = selectedResolution_ == Resolution::fixedPreset;
    (fixed ? fixedPresetButton_ : matchReceiverButton_)->setChecked(true);
    fixedPresetPanel_->setVisible(fixed);
    const VirtualDisplayPreset preset = selectedPreset();
    const int standardIndex = presetPicker_->findData(q(selectedFixedPresetID_));
    presetPicker_->setCurrentIndex(standardIndex);
    allPresetsPicker_->setCurrentIndex(allPresetsPicker_->findData(q(preset.id())));
    advancedButton_->setText(
        QString::fromUtf8(advancedExpanded_ ? "\u25be  Advanced Resolutions" : "\u25b8  Advanced Resolutions"));
    advancedPanel_->setVisible(advancedExpanded_);
    const bool isStandard = presetPicker_->findData(q(preset.id())) >= 0;
    advancedSelectionLabel_->setText(q("Selected advanced preset: " + preset.label()));
    advancedSelectionLabel_->setVisible(!isStandard);
    const auto& modes = coordinator_->availableDisplayModes();
    const bool showModes = isSessionActive_ && !modes.empty();
    updateLiveModes(showModes);
    startupModeLabel_->setText(q("Configured startup mode: " + displayResolutionSummaryText()));
    resolutionRestartNote_->setVisible(isSessionActive_);

    if (auto* button = pipelineGroup_->button(static_cast<int>(selectedPipeline_))) button->setChecked(true);
    resolvedPipelineLabel_->setText(q("Resolved for this computer: " + resolvedPipelineText_));
    overlayToggle_->setChecked(useSideCursorOverlay_);
    mirrorToggle_->setChecked(useDynamicCursorAppearanceMirroring_);
    updateCursorTexts();
    pipelineRestartNote_->setVisible(isSessionActive_);

    actionButton_->setText(isSessionActive_ ? kStopButtonText : kConnectButtonText);
    actionButton_->setEnabled(isSessionActive_ || resolvedConnectionTarget().has_value());
    headlineLabel_->setText(q(connectionHeadlineText()));
    detailLabel_->setText(q(connectionDetailText()));
    errorLabel_->setText(q("Last Error: " + lastErrorText_));
    errorLabel_->setVisible(lastErrorText_ != "-");
    updatingControls_ = false;
}

// Rewrites only the rows whose mode changed, so that the list keeps its
// scroll position and the row the user picked.
void SenderMainWindow::updateLiveModes(bool show) {
    liveModesLabel_->setVisible(show);
    liveModesList_->setVisible(show);
    QStringList labels;
    if (show) {
        for (const auto& mode : coordinator_->availableDisplayModes())
            labels << q(mode.label());
    }
    while (liveModesList_->count() > labels.size())
        delete liveModesList_->takeItem(liveModesList_->count() - 1);
    for (int i = 0; i < labels.size(); ++i) {
        if (i < liveModesList_->count()) {
            if (QListWidgetItem* item = liveModesList_->item(i); item->text() != labels[i]) item->setText(labels[i]);
        } else {
            liveModesList_->addItem(labels[i]);
        }
    }
}

void SenderMainWindow::updateCursorTexts() {
    overlayNote_->setText(useSideCursorOverlay_
                              ? "Uses the receiver-side cursor overlay path. Native cursor capture is disabled in "
                                "the video stream."
                              : "Captures the desktop cursor directly inside the video stream and skips the side "
                                "cursor path.");
    mirrorToggle_->setEnabled(useSideCursorOverlay_);
    if (!useSideCursorOverlay_) {
        mirrorNote_->setText("Cursor shape mirroring only applies when Side Cursor Overlay is enabled.");
    } else if (useDynamicCursorAppearanceMirroring_) {
        mirrorNote_->setText("Also mirrors cursor shapes like I-beam, resize arrows, and pointing hands.");
    } else {
        mirrorNote_->setText("Cursor shape mirroring is off, so the receiver stays on the default arrow cursor.");
    }
}

} // namespace pravex
