/*
 * Widgets over the updater's models, all working the same way: build the controls once, then let a
 * refresh copy the current state into them. User input goes to a model, to the updater or to a
 * callback, and the visible result comes back through an observer or onChange, which runs the
 * refresh again. The settings window keeps one model for its switches and another for its check
 * button. The update window combines two states, the updater's phase and the progress of an
 * installation, and the second is dropped whenever the first changes.
 */
#include "app/qt/update_views.hpp"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pravex {

namespace {

using update::UpdatePhase;

// Passes the length along because a string_view need not end in a zero byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The text can be selected, so a user can copy an error or a path out of the window.
QLabel* secondaryLabel(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet("color: #666666;");
    return label;
}

// Holds the view model of one action; a child of the action, so it goes
// with it.
class CheckForUpdatesBinding final : public QObject {
public:
    // Sets the action's state once at the start, since onChange covers only later changes. The
    // trigger asks the model again, so a check that has become impossible in the meantime is not
    // started, and an empty check callback is tolerated.
    CheckForUpdatesBinding(QAction& action, update::Updater* updater, TaskQueue& mainQueue, std::function<void()> check)
        : QObject(&action), model_(updater, mainQueue) {
        action.setEnabled(model_.canCheckForUpdates());
        model_.onChange = [this, &action] { action.setEnabled(model_.canCheckForUpdates()); };
        QObject::connect(&action, &QAction::triggered, this, [this, check = std::move(check)] {
            if (model_.canCheckForUpdates() && check) check();
        });
    }

private:
    update::CheckForUpdatesViewModel model_;
};

} // namespace

QObject* bindCheckForUpdatesAction(QAction& action, update::Updater* updater, TaskQueue& mainQueue,
                                   std::function<void()> check) {
    // Not a leak: the constructor makes the action the parent, so the binding is deleted with it
    // unless the caller deletes it earlier.
    return new CheckForUpdatesBinding(action, updater, mainQueue, std::move(check));
}

UpdaterSettingsView::UpdaterSettingsView(update::Updater* updater, std::optional<std::string> configurationError,
                                         TaskQueue& mainQueue, std::function<void()> check, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(updater, configurationError), checkModel_(updater, mainQueue),
      check_(std::move(check)) {
    setObjectName("updaterSettings");
    // Qt may quit the application when its last window closes; this window is left out of that
    // count, so closing it while the main window is hidden does not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(kSettingsWindowTitle);
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);

    auto* updates = new QGroupBox(kUpdatesSectionTitle, this);
    updates->setObjectName("updatesSection");
    auto* updatesColumn = new QVBoxLayout(updates);
    automaticallyChecks_ = new QCheckBox(kAutomaticallyChecksTitle, updates);
    automaticallyChecks_->setObjectName("automaticallyChecksForUpdates");
    automaticallyDownloads_ = new QCheckBox(kAutomaticallyDownloadsTitle, updates);
    automaticallyDownloads_->setObjectName("automaticallyDownloadsUpdates");
    checkButton_ = new QPushButton(q(update::kCheckForUpdatesTitle), updates);
    checkButton_->setObjectName("checkForUpdates");
    updatesColumn->addWidget(automaticallyChecks_);
    updatesColumn->addWidget(automaticallyDownloads_);
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(checkButton_);
    buttonRow->addStretch(1);
    updatesColumn->addLayout(buttonRow);
    column->addWidget(updates);

    // Decided once, at construction: the reason is not expected to appear or vanish while the
    // window exists.
    if (const auto& why = model_.configurationError()) {
        auto* configuration = new QGroupBox(kConfigurationSectionTitle, this);
        configuration->setObjectName("configurationSection");
        auto* configurationColumn = new QVBoxLayout(configuration);
        configurationColumn->addWidget(secondaryLabel(q(*why), configuration, "configurationError"));
        auto* note = secondaryLabel(q(update::kNotConfiguredNote), configuration, "configurationNote");
        QFont callout = note->font();
        // Slightly smaller than the reason above it: a 10 point font becomes 9 point.
        callout.setPointSizeF(callout.pointSizeF() * 0.9);
        note->setFont(callout);
        configurationColumn->addWidget(note);
        column->addWidget(configuration);
    }
    column->addStretch(1);

    refresh();
    // After each write both switches are read back from the model, so a refused change is undone
    // on screen and any effect on the other switch shows at once.
    connect(automaticallyChecks_, &QCheckBox::toggled, this, [this](bool on) {
        model_.setAutomaticallyChecksForUpdates(on);
        refresh();
    });
    connect(automaticallyDownloads_, &QCheckBox::toggled, this, [this](bool on) {
        model_.setAutomaticallyDownloadsUpdates(on);
        refresh();
    });
    checkModel_.onChange = [this] { refresh(); };
    connect(checkButton_, &QPushButton::clicked, this, [this] {
        // Asked again at the click, because the button shows only the state of the last refresh.
        if (checkModel_.canCheckForUpdates() && check_) check_();
    });
}

// checkModel_ is destroyed after this body, when parts of the view are already gone; clearing the
// callback keeps it from calling refresh() then.
UpdaterSettingsView::~UpdaterSettingsView() { checkModel_.onChange = nullptr; }

void UpdaterSettingsView::refresh() {
    // Shown as the model holds them: a switch that could not change
    // snaps back.
    const QSignalBlocker blockChecks(automaticallyChecks_);
    // Without the blockers, setChecked() would emit toggled, and the handlers would write the
    // value back to the model and call refresh() from within itself.
    const QSignalBlocker blockDownloads(automaticallyDownloads_);
    automaticallyChecks_->setChecked(model_.automaticallyChecksForUpdates());
    automaticallyChecks_->setEnabled(model_.checkSwitchEnabled());
    automaticallyDownloads_->setChecked(model_.automaticallyDownloadsUpdates());
    automaticallyDownloads_->setEnabled(model_.downloadSwitchEnabled());
    checkButton_->setEnabled(checkModel_.canCheckForUpdates());
}

// Every control is created here, including those the current phase does not need; refresh() only
// sets texts and shows or hides them. The updater is held by reference and must outlive the
// window.
UpdateStatusWindow::UpdateStatusWindow(update::Updater& updater, bool packageKitAvailable, QWidget* parent)
    : QWidget(parent, Qt::Window), updater_(updater), packageKitAvailable_(packageKitAvailable) {
    setObjectName("updateStatus");
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(kUpdateWindowTitle);
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    message_ = new QLabel(this);
    message_->setObjectName("updateMessage");
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont headline = message_->font();
    headline.setBold(true);
    message_->setFont(headline);
    detail_ = secondaryLabel(QString(), this, "updateDetail");
    column->addWidget(message_);
    column->addWidget(detail_);
    command_ = new QLabel(this);
    command_->setObjectName("installCommand");
    command_->setWordWrap(true);
    // A QLabel otherwise guesses whether its text is markup; the command has to appear character
    // for character, since the user copies it into a terminal.
    command_->setTextFormat(Qt::PlainText);
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command_->setStyleSheet("font-family: monospace;");
    column->addWidget(command_);
    installState_ = secondaryLabel(QString(), this, "installState");
    // The failure reason comes from outside this window, so it too is shown literally.
    installState_->setTextFormat(Qt::PlainText);
    column->addWidget(installState_);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* close = new QPushButton(kCloseButtonTitle, this);
    close->setObjectName("close");
    download_ = new QPushButton(kDownloadButtonTitle, this);
    download_->setObjectName("download");
    install_ = new QPushButton(kInstallButtonTitle, this);
    install_->setObjectName("install");
    buttons->addWidget(close);
    buttons->addWidget(download_);
    buttons->addWidget(install_);
    column->addLayout(buttons);

    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // Neither button changes the window itself; that happens when the observer or
    // setInstallState() leads to refresh().
    connect(download_, &QPushButton::clicked, this, [this] { updater_.downloadUpdate(); });
    connect(install_, &QPushButton::clicked, this, [this] { updater_.install(); });
    observation_ = updater_.observe([this] { refresh(); });
    // The window may be made when an update is already on offer or saved, so it is filled at once
    // and does not wait for the next change.
    refresh();
}

// stateReason_ is declared after observation_ and would be destroyed before it; ending the
// observation here means refresh() cannot run on members already gone.
UpdateStatusWindow::~UpdateStatusWindow() { observation_.reset(); }

// The state survives the refresh() below only while the updater is still in the phase last shown.
void UpdateStatusWindow::setInstallState(InstallState state, const QString& reason) {
    state_ = state;
    stateReason_ = reason;
    refresh();
}

void UpdateStatusWindow::refresh() {
    const update::UpdateStatus& status = updater_.status();
    // An installation result belongs to one readyToInstall phase. If installing failed and a later
    // check leads to readyToInstall again, the state is back to none and the failure no longer
    // rules out the Install button.
    if (status.phase != shownPhase_) {
        shownPhase_ = status.phase;
        state_ = InstallState::none;
        stateReason_.clear();
    }
    message_->setText(q(status.message));
    QString detail;
    // Filled in only for readyToInstall. In other phases its command stays empty, which hides the
    // command label further down.
    update::InstallPresentation presentation;
    switch (status.phase) {
    case UpdatePhase::updateAvailable:
        detail = "You have Pravex " + q(updater_.currentVersion().text()) + ". The new version is checked against " +
                 "the update signing key before it is saved.";
        break;
    case UpdatePhase::readyToInstall:
        // After the package manager failed, the command that installs it by
        // hand takes the button's place.
        presentation = update::installPresentation(updater_.installKind(), status.packageKind, status.packagePath,
                                                   packageKitAvailable_ && state_ != InstallState::failed);
        detail = "The verified package is saved as " + q(status.packagePath.string()) + ". ";
        // The sentence has to match what is shown: no button means the command label follows; a
        // button for a Debian package means the package manager takes over; a button for another
        // kind means its folder opens.
        if (!presentation.installButton)
            detail += "To install it, run this command in a terminal:";
        else if (status.packageKind == update::PackageKind::deb)
            detail += "Install hands it to the system's package manager, which asks for your password.";
        else
            detail += "Install opens its folder; start the new Pravex from there.";
        break;
    // The remaining phases have only the updater's message, so the empty detail label is hidden.
    default:
        break;
    }
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
    download_->setVisible(status.phase == UpdatePhase::updateAvailable);
    // The phase is tested first, so the presentation counts only where it was filled in.
    install_->setVisible(status.phase == UpdatePhase::readyToInstall && presentation.installButton);
    // While an installation runs the button stays visible but greyed out, which prevents a second
    // start. Once installed it is hidden, although the phase is still readyToInstall.
    install_->setEnabled(state_ != InstallState::underWay);
    if (state_ == InstallState::installed) install_->setVisible(false);
    command_->setText(q(presentation.command));
    command_->setVisible(!presentation.command.empty());
    QString stateText;
    // Independent of the phase switch above: with none the text stays empty and the label is
    // hidden, and a failure shows the reason given to setInstallState().
    switch (state_) {
    case InstallState::none:
        break;
    case InstallState::underWay:
        stateText = "Installing with the system's package manager…";
        break;
    case InstallState::installed:
        stateText = "The new version is installed. Quit Pravex and start it again to use it.";
        break;
    case InstallState::failed:
        stateText = stateReason_;
        break;
    }
    installState_->setText(stateText);
    installState_->setVisible(!stateText.isEmpty());
    // The texts change length from phase to phase: the height follows.
    adjustSize();
}

} // namespace pravex
