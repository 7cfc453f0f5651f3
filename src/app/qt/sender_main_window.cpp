/*
 * Builds the sender's window from sections and keeps them in step with the session coordinator. A
 * choice made in a section goes out through its callback to a coordinator setter, and
 * refreshFromCoordinator then reads the state back, caches part of it in members and hands it to
 * the sections through updateSections. Changes that start in the coordinator take the same way,
 * but through scheduleRefresh, which gathers them into one delayed refresh. The coordinator is
 * hooked up when the window is first shown, not when it is built.
 */
#include "app/qt/sender_main_window.hpp"

#include "app/qt/main_window/pipeline_section.hpp"
#include "app/qt/main_window/plain_labels.hpp"
#include "app/qt/main_window/pointer_section.hpp"
#include "app/qt/main_window/receivers_section.hpp"
#include "app/qt/main_window/resolution_section.hpp"
#include "update/configuration.hpp"

#include <cctype>

#include <QApplication>
#include <QFont>
#include <QHideEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pravex {

using main_window::plainLabel;
using main_window::wrappedLabel;

std::string aboutTitleText() { return "Pravex " + update::currentVersionText(); }

SenderMainWindow::SenderMainWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, MainQueue& mainQueue,
                                   SettingsStore& settings, std::shared_ptr<ReceiverDiscoveryService> discovery,
                                   QWidget* parent)
    : QMainWindow(parent), coordinator_(std::move(coordinator)), mainQueue_(mainQueue), settings_(settings),
      discovery_(std::move(discovery)) {
    setWindowTitle("Pravex");
    setMinimumSize(800, 540);
    resize(900, 720);
    buildMenus();
    buildSections();
    // Shows the cached members' starting values; stored settings reach the coordinator only in
    // appear, at the first show.
    updateSections();
}

SenderMainWindow::~SenderMainWindow() {
    *alive_ = false;
    // The handler captures this window, and the shared coordinator may outlive it. It is cleared
    // only if appear set it, so a window that was never shown leaves another owner's handler
    // alone.
    if (appeared_) coordinator_->onChange = nullptr;
    // The receivers section lets go of discovery when it goes.
}

// The application's own items live in the window's menu bar. "Check for
// Updates…" stays disabled until the update controller takes it over.
void SenderMainWindow::buildMenus() {
    auto* appMenu = menuBar()->addMenu("&Pravex");
    auto* checkForUpdates = appMenu->addAction(QString::fromUtf8("Check for Updates\u2026"));
    checkForUpdates->setObjectName("checkForUpdates");
    checkForUpdates->setEnabled(false);
    appMenu->addSeparator();
    auto* quit = appMenu->addAction("Quit Pravex");
    quit->setObjectName("quit");
    quit->setShortcut(QKeySequence::Quit);
    // Queued, so that the menu's own event handling has finished before the application begins to
    // quit.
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
}

void SenderMainWindow::buildSections() {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    // The layout has to be in place before setWidget is called; a scroll area does not show a
    // content widget laid out later.
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);
    setCentralWidget(scroll);

    auto* title = plainLabel("Pravex", content);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addWidget(
        wrappedLabel("Pick a discoverable receiver on the wired network and start streaming.", content, true));

    receivers_ = new ReceiversSection(discovery_, settings_, content);
    column->addWidget(receivers_);
    resolution_ = new ResolutionSection(settings_, content);
    column->addWidget(resolution_);
    // Made before the pipeline section, whose constructor takes it; it is not added to the column
    // here.
    pointer_ = new PointerSection(settings_);
    pipeline_ = new PipelineSection(settings_, pointer_, content);
    column->addWidget(pipeline_);
    connection_ = new ConnectionSection(content);
    column->addWidget(connection_);
    column->addStretch();

    // A new target changes nothing in the coordinator, so the sections are updated from the cached
    // state without reading it again.
    receivers_->onTargetChanged = [this] { updateSections(); };
    // This and the callbacks below refresh straight after the setter, so the window shows the
    // value the coordinator now holds, not just what was clicked, and does not wait for the
    // delayed refresh. If the setter reports a change itself, the direct refresh also clears the
    // one that was scheduled.
    resolution_->onPreferenceChosen = [this](ResolutionSection::Preference preference) {
        coordinator_->setDisplayResolutionPreference(preference);
        refreshFromCoordinator();
    };
    resolution_->onPresetChosen = [this](const VirtualDisplayPreset& preset) {
        coordinator_->setPreferredDisplayPreset(preset);
        refreshFromCoordinator();
    };
    pipeline_->onPipelineChosen = [this](PipelineSection::Preference preference) {
        coordinator_->setStreamingPipelinePreference(preference);
        refreshFromCoordinator();
    };
    pipeline_->onAdaptationChosen = [this](bool on) {
        coordinator_->setAdaptsStream(on);
        refreshFromCoordinator();
    };
    pointer_->onSideCursorOverlayChosen = [this](bool on) {
        // Picking the value already in force does not reach the coordinator's setter; the refresh
        // still brings the controls back in line.
        if (on != coordinator_->useReceiverSideCursorOverlay()) coordinator_->setUseReceiverSideCursorOverlay(on);
        refreshFromCoordinator();
    };
    pointer_->onCursorShapeMirroringChosen = [this](bool on) {
        coordinator_->setUseDynamicCursorAppearanceMirroring(on);
        refreshFromCoordinator();
    };
    connection_->onConnect = [this] { connectToReceiver(); };
    connection_->onStop = [this] { stopSession(); };
}

// The first show does the one-time start; later ones just resume browsing. Restoring a minimised
// window can also come here, with no stopBrowsing before it, so startBrowsing may be called while
// browsing is already on.
void SenderMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!appeared_) {
        appear();
    } else {
        receivers_->startBrowsing();
    }
}

void SenderMainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // A spontaneous hide comes from the window system, as when the window is minimised, and
    // browsing goes on through it. Hiding or closing the window stops it.
    if (appeared_ && !event->spontaneous()) receivers_->stopBrowsing();
}

// The order matters: stored settings are applied before onChange is set, so applying them does not
// schedule a refresh through this window, and the refresh at the end then shows the result once.
void SenderMainWindow::appear() {
    appeared_ = true;
    applyStoredSettings(settings_, *coordinator_);
    resolution_->setChoice(resolution_->preference(), settings_.load().fixedDisplayPreset);
    coordinator_->onChange = [this] { scheduleRefresh(); };
    receivers_->startBrowsing();
    refreshFromCoordinator();
}

// Limits how often the coordinator can redraw the window. The delay runs from the first change and
// later ones do not extend it, so twenty changes within one kRefreshInterval cost a single
// refresh, and a steady stream of changes cannot put it off.
void SenderMainWindow::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    mainQueue_.asyncAfter(kRefreshInterval, [this, alive] {
        auto a = alive.lock();
        // The posted work cannot be withdrawn, so it checks for itself: the window may be gone, or
        // a direct refresh may have cleared the flag and made this one needless. If a change came
        // after that direct refresh, the older timer does the work and the newer one finds the
        // flag cleared.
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
    // Attempts that are not connected yet count as active too; idle and failed do not.
    isSessionActive_ =
        kind == Kind::connecting || kind == Kind::waitingForAck || kind == Kind::connected || kind == Kind::running;
    lastErrorText_ = c.lastErrorMessage().value_or("-");
    videoTransportText_ = std::string(NetworkProtocol::toString(c.negotiatedVideoTransportMode()));
    // std::toupper is undefined for negative values, which a plain char can have, hence the cast
    // to unsigned char first.
    for (auto& ch : videoTransportText_)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // connectionDetailText compares this text with "available", so the wording must change in both
    // places together.
    wiredPathSummary_ = c.wiredPathAvailable() ? "available" : "not available";
    resolution_->setChoice(c.displayResolutionPreference(), c.preferredDisplayPreset().id());
    pipeline_->setChoice(c.streamingPipelinePreference());
    pipeline_->setAdaptation(c.adaptsStream());
    pipeline_->setResolvedPipeline(
        c.resolvedStreamingPipelineMode() == NetworkProtocol::StreamingPipelineMode::nativeDirect ? "Native Direct"
                                                                                                  : "Adaptive Upscale");
    pointer_->setChoice(c.useReceiverSideCursorOverlay(), c.useDynamicCursorAppearanceMirroring());
    updateSections();
}

void SenderMainWindow::updateSections() {
    // connection_ is the last section to be created, so once it is set the others exist as well.
    if (!connection_) return;
    receivers_->refresh();
    QStringList liveModes;
    // Live modes are asked for during a session only; otherwise the resolution section gets an
    // empty list.
    if (isSessionActive_) {
        for (const auto& mode : coordinator_->availableDisplayModes())
            liveModes << main_window::q(mode.label());
    }
    resolution_->setSession(isSessionActive_, liveModes);
    pipeline_->setSessionActive(isSessionActive_);
    connection_->setState({isSessionActive_, resolvedConnectionTarget().has_value(), connectionHeadlineText(),
                           connectionDetailText(), lastErrorText_});
}

std::string SenderMainWindow::displayResolutionSummaryText() const { return resolution_->summaryText(); }

// Connecting and waiting for the acknowledgement look the same to the user. The empty text at the
// end is reached only by a value outside the listed kinds.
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

// Idle and failed describe the network from the cached summary. The other states describe the link
// in use, put together from parts, for example "Wired via TCP + Cursor UDP" when the transport
// text is TCP and the receiver draws the cursor.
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

void SenderMainWindow::reconcileDiscoveredReceivers(const std::vector<DiscoveredReceiver>& receivers) {
    receivers_->reconcileDiscoveredReceivers(receivers);
}

std::optional<DiscoveredReceiver> SenderMainWindow::selectedReceiver() const { return receivers_->selectedReceiver(); }

std::string SenderMainWindow::selectedPathID(const DiscoveredReceiver& receiver) const {
    return receivers_->selectedPathID(receiver);
}

std::optional<std::pair<std::string, std::uint16_t>> SenderMainWindow::resolvedConnectionTarget() const {
    return receivers_->resolvedConnectionTarget();
}

void SenderMainWindow::connectToReceiver() {
    auto target = resolvedConnectionTarget();
    if (!target) return;
    // Saved and synced before connecting, so the target is remembered even if the attempt fails.
    settings_.setText(SettingsKey::lastReceiverHost, target->first);
    settings_.setText(SettingsKey::lastReceiverPort, std::to_string(target->second));
    settings_.sync();
    coordinator_->connect(target->first, receivers_->alternateHosts(target->first), target->second,
                          NetworkProtocol::VideoTransportMode::tcp, 2560, 1440);
    // Shows the outcome of the call at once instead of after the refresh interval; stopSession
    // does the same.
    refreshFromCoordinator();
}

void SenderMainWindow::stopSession() {
    coordinator_->stopSession();
    refreshFromCoordinator();
}

} // namespace pravex
