#include "app/qt/sender_main_window.hpp"

#include <charconv>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace pravex {

namespace {

using Resolution = SenderSessionCoordinator::DisplayResolutionPreference;
using Pipeline = NetworkProtocol::StreamingPipelinePreference;

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrappedLabel(const QString& text, QWidget* parent, bool secondary = false) {
    auto* label = new QLabel(text, parent);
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

SenderMainWindow::SenderMainWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, SettingsStore& settings,
                                   QWidget* parent)
    : QMainWindow(parent), coordinator_(std::move(coordinator)), settings_(settings) {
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
    if (appeared_) coordinator_->onChange = nullptr;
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

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);
    setCentralWidget(scroll);

    // Header.
    auto* title = new QLabel("Pravex", content);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addWidget(
        wrappedLabel("Pick a discoverable receiver on the wired network and start streaming.", content, true));

    // Manual endpoint.
    auto* endpoint = new QGroupBox("Manual Endpoint (Fallback)", content);
    auto* endpointLayout = new QVBoxLayout(endpoint);
    hostField_ = new QLineEdit(endpoint);
    hostField_->setObjectName("receiverHost");
    hostField_->setPlaceholderText("Receiver host");
    portField_ = new QLineEdit(endpoint);
    portField_->setObjectName("port");
    portField_->setPlaceholderText("Port");
    auto* fields = new QHBoxLayout();
    fields->addWidget(hostField_, 3);
    fields->addWidget(portField_, 1);
    endpointLayout->addLayout(fields);
    endpointLayout->addWidget(wrappedLabel("Resolution is configured in Display Resolution.", endpoint, true));
    column->addWidget(endpoint);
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
    resolutionRow->addWidget(new QLabel("Resolution", resolution));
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
    presetRow->addWidget(new QLabel("Preset", fixedPresetPanel_));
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
    liveModesLabel_ = new QLabel("Live modes X11 is currently advertising:", advancedPanel_);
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
    pipelineRow->addWidget(new QLabel("Pipeline", pipeline));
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
    auto* beta = new QLabel("BETA", pipeline);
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
    headlineLabel_ = new QLabel(connection);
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

void SenderMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!appeared_) appear();
}

void SenderMainWindow::appear() {
    appeared_ = true;
    applyStoredSettings(settings_, *coordinator_);
    selectedFixedPresetID_ = settings_.load().fixedDisplayPreset;
    std::weak_ptr<SenderSessionCoordinator> weak = coordinator_;
    coordinator_->onChange = [this] { refreshFromCoordinator(); };
    refreshFromCoordinator();
}

void SenderMainWindow::refreshFromCoordinator() {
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
    coordinator_->connect(target->first, {}, target->second, NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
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
    liveModesLabel_->setVisible(showModes);
    liveModesList_->setVisible(showModes);
    liveModesList_->clear();
    if (showModes) {
        for (const auto& mode : modes)
            liveModesList_->addItem(q(mode.label()));
    }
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
