/*
 * Shows the coordinator's figures in reused text labels and keeps the window off the display being
 * streamed. A refresh takes a snapshot, splits its flat list of lines into the two groups, and
 * queues the placement check on the main queue. The repeating timer exists from show to hide. Its
 * ticks and the queued checks hold the alive_ flag weakly and test it before touching the window,
 * since either may run after the window is destroyed.
 */
#include "app/qt/sender_stats_window.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

#include "base/log.hpp"
#include "session/sender_session_coordinator.hpp"

namespace pravex {

namespace {

// The snapshot's lines are the window's lines: the status figures, then
// the diagnostics from the configured endpoint on.
constexpr std::string_view kFirstDiagnosticsLine = "Configured Endpoint: ";
constexpr const char* kWarningStyle = "color: #d9730d;";
constexpr const char* kSecondaryStyle = "color: #666666;";
// Shown where the window cannot move itself off the streamed display.
constexpr const char* kPlacementNotice =
    "This window is on the display being streamed, and this desktop does not let Pravex move it: drag it to "
    "another screen.";

// The figures carry text from the network (the endpoint, a rejection
// reason): plain text, never markup.
QLabel* lineLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

// A new text keeps the selection the user made in the old one, as far as the
// new text reaches, so that a selected figure stays selected as it changes.
void setLineText(QLabel* label, const QString& text) {
    // Unchanged text returns early, so the label and its selection are left untouched.
    if (label->text() == text) return;
    // The selection is read before setText replaces the content; -1 stands for no selection.
    const int start = label->hasSelectedText() ? label->selectionStart() : -1;
    const int length = label->selectedText().size();
    label->setText(text);
    // The length is clipped to the new text. With a selection of 10 characters from position 5 and
    // a new text of 8, min(10, 3) selects the last 3; a start at 8 or beyond drops the selection.
    if (start >= 0 && start < text.size()) label->setSelection(start, std::min<int>(length, text.size() - start));
}

// Makes `layout` hold `count` lines, keeping the ones it has.
std::vector<QLabel*> fitLines(QVBoxLayout* layout, QWidget* parent, std::size_t count) {
    while (static_cast<std::size_t>(layout->count()) > count) {
        QLayoutItem* item = layout->takeAt(layout->count() - 1);
        // takeAt hands the item over to the caller, and deleting an item does not delete its
        // widget, so both are deleted here, the widget first because it is reached through the
        // item.
        delete item->widget();
        delete item;
    }
    while (static_cast<std::size_t>(layout->count()) < count)
        layout->addWidget(lineLabel(parent));
    std::vector<QLabel*> labels;
    // The cast relies on these layouts holding nothing but labels from lineLabel; a stretch or
    // another kind of widget added to them would break it.
    for (int i = 0; i < layout->count(); ++i)
        labels.push_back(static_cast<QLabel*>(layout->itemAt(i)->widget()));
    return labels;
}

} // namespace

SenderStatsWindow::SenderStatsWindow(std::shared_ptr<SenderSessionCoordinator> coordinator, MainQueue& mainQueue,
                                     ScreenDisplayIDFunction screenDisplayID, QWidget* parent)
    : QWidget(parent, Qt::Window), coordinator_(std::move(coordinator)), mainQueue_(mainQueue),
      screenDisplayID_(std::move(screenDisplayID)) {
    setWindowTitle(kStatsWindowTitle);
    setObjectName("statsWindow");
    setMinimumSize(420, 620);
    resize(460, 720);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content follows the viewport's width, so long lines wrap and no horizontal scroll bar is
    // needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    scroll->setWidget(content);

    canPlaceWindows_ = !QGuiApplication::platformName().startsWith("wayland");
    placementNotice_ = new QLabel(kPlacementNotice, content);
    placementNotice_->setObjectName("placementNotice");
    placementNotice_->setTextFormat(Qt::PlainText);
    placementNotice_->setWordWrap(true);
    placementNotice_->setStyleSheet(kWarningStyle);
    // The explicit hide keeps the notice from appearing when the window is shown, and makes
    // isHidden() true for the placement check's first log line.
    placementNotice_->hide();
    column->addWidget(placementNotice_);

    statusGroup_ = new QGroupBox("Status", content);
    statusGroup_->setObjectName("status");
    statusLines_ = new QVBoxLayout(statusGroup_);
    statusLines_->setSpacing(2);
    diagnosticsGroup_ = new QGroupBox("Diagnostics", content);
    diagnosticsGroup_->setObjectName("diagnostics");
    diagnosticsLines_ = new QVBoxLayout(diagnosticsGroup_);
    diagnosticsLines_->setSpacing(2);
    column->addWidget(statusGroup_);
    column->addWidget(diagnosticsGroup_);
    column->addStretch();
    // The snapshot is still the default one here; the coordinator is first read when the window is
    // shown.
    showSnapshot();
}

SenderStatsWindow::~SenderStatsWindow() {
    *alive_ = false;
    if (refreshTimer_) refreshTimer_->invalidate();
}

void SenderStatsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
    // A further show event without a hide in between keeps the running timer instead of starting a
    // second one.
    if (refreshTimer_) return;
    std::weak_ptr<bool> alive = alive_;
    refreshTimer_ = mainQueue_.scheduleRepeating(kRefreshInterval, [this, alive] {
        if (auto a = alive.lock(); a && *a) refresh();
    });
}

void SenderStatsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (refreshTimer_) refreshTimer_->invalidate();
    // Dropping the pointer as well lets the next showEvent start a new timer.
    refreshTimer_.reset();
}

void SenderStatsWindow::refresh() {
    snapshot_ = SenderStatsSnapshot(coordinator_.get());
    showSnapshot();
    std::weak_ptr<bool> alive = alive_;
    // Queued rather than called directly, so that a refresh made from showEvent does not move the
    // window inside that handler.
    mainQueue_.async([this, alive] {
        if (auto a = alive.lock(); a && *a) moveWindowOffCapturedDisplayIfNeeded();
    });
}

// Writes the lines into the labels already there (adding or removing only
// what a longer or shorter list needs), so that a selection survives.
void SenderStatsWindow::showSnapshot() {
    const std::vector<std::string> lines = snapshot_.lines();
    std::size_t statusCount = 0;
    // If no line carries the prefix, every line counts as status and the diagnostics group is
    // emptied.
    while (statusCount < lines.size() && !lines[statusCount].starts_with(kFirstDiagnosticsLine))
        ++statusCount;
    const auto status = fitLines(statusLines_, statusGroup_, statusCount);
    const auto diagnostics = fitLines(diagnosticsLines_, diagnosticsGroup_, lines.size() - statusCount);
    for (std::size_t i = 0; i < statusCount; ++i)
        setLineText(status[i], QString::fromStdString(lines[i]));

    // The interface lines close the list; before them the heading (or the
    // line that says there are none), and before that the warning, if any.
    const std::size_t interfaces = snapshot_.localInterfaceDescriptions.size();
    // With 20 lines and 3 interfaces the heading is at 16 and the interfaces at 17 to 19; with
    // none, it is the last line, 19. The subtraction is unsigned, so the list must hold at least
    // one line besides the interfaces.
    const std::size_t heading = lines.size() - interfaces - 1;
    const QFont bodyFont = font();
    const QFont fixedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (std::size_t i = statusCount; i < lines.size(); ++i) {
        QLabel* label = diagnostics[i - statusCount];
        setLineText(label, QString::fromStdString(lines[i]));
        // Labels are reused by position, so one that showed the warning may now show an ordinary
        // figure. Style and font are therefore worked out for each line again, and set only where
        // they differ, to spare Qt the restyling on each refresh.
        const char* style = "";
        if (i == heading && interfaces == 0) {
            style = kSecondaryStyle;
        } else if (i < heading && !snapshot_.wiredWarning.empty() && i + 1 == heading &&
                   lines[i] == snapshot_.wiredWarning) {
            style = kWarningStyle;
        }
        if (label->styleSheet() != style) label->setStyleSheet(style);
        const QFont& wanted = i > heading ? fixedFont : bodyFont;
        if (label->font() != wanted) label->setFont(wanted);
    }
}

bool SenderStatsWindow::isOnDisplay(const QWindow* window, std::uint32_t id) const {
    if (!window || !window->screen()) return false;
    const auto screenID = screenDisplayID_(window->screen());
    // A screen whose ID cannot be found counts as not being this display.
    return screenID && *screenID == id;
}

void SenderStatsWindow::moveWindowOffCapturedDisplayIfNeeded() {
    if (!coordinator_) return;
    const std::uint32_t captured = coordinator_->virtualDisplayService().displayID();
    // A display ID of 0 is treated as nothing being captured.
    const bool onCaptured = captured != 0 && isOnDisplay(windowHandle(), captured);
    if (!canPlaceWindows_) {
        // Logs only when the notice is about to appear, not on each two-second refresh. isHidden()
        // reads the label's own state, whereas isVisible() would also depend on its parents.
        if (onCaptured && placementNotice_->isHidden())
            log::linef("[Sender] Stats window is on captured display {}; this desktop lets only the user move it",
                       captured);
        placementNotice_->setVisible(onCaptured);
        return;
    }
    if (!onCaptured) return;
    QScreen* target = preferredLocalScreen(captured);
    if (!target) return;

    const QRect frame = frameGeometry();
    const QRectF visible = target->availableGeometry();
    // Centres the whole frame, title bar included. For an available area of 1920 × 1040 at the
    // origin and a frame of 460 × 750, x is 960 - 230 = 730 and y is 520 - 375 = 145.
    const double x = visible.center().x() - frame.width() * 0.5;
    const double y = visible.center().y() - frame.height() * 0.5;
    move(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    log::linef("[Sender] Moved stats window off captured display {}", captured);
}

QScreen* SenderStatsWindow::preferredLocalScreen(std::uint32_t avoiding) const {
    const QWindow* self = windowHandle();
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window == self || !window->isVisible() || isOnDisplay(window, avoiding)) continue;
        if (QScreen* screen = window->screen()) return screen;
        // A suitable window without a screen ends this search, and the choice falls to the screen
        // list.
        break;
    }
    for (QScreen* screen : QGuiApplication::screens()) {
        const auto id = screenDisplayID_(screen);
        // A screen with an unknown ID is accepted, since nothing shows it to be the one to avoid.
        if (!id || *id != avoiding) return screen;
    }
    return nullptr;
}

} // namespace pravex
