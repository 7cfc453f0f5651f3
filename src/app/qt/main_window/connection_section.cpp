/*
 * Turns one stored State into a button, two shortcuts' worth of actions and three labels.
 * setState() replaces the whole state and redraws from it, and the click and key handlers read
 * that same copy, so what a press does matches what is shown. The section starts and stops nothing
 * itself: it calls onConnect or onStop if set, and changes only when its owner hands it the next
 * state.
 */
#include "app/qt/main_window/connection_section.hpp"

#include "app/qt/main_window/plain_labels.hpp"

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace pravex {

using main_window::plainLabel;
using main_window::q;
using main_window::wrappedLabel;

ConnectionSection::ConnectionSection(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    actionButton_ = new QPushButton(kConnectButtonText, this);
    actionButton_->setObjectName("action");
    // Measured with a single "&", as the button draws "&&", so the width holds when the text
    // changes to "Stop".
    actionButton_->setMinimumWidth(actionButton_->fontMetrics().horizontalAdvance("Connect & Stream") + 48);
    layout->addWidget(actionButton_, 0, Qt::AlignLeft);
    connect(actionButton_, &QPushButton::clicked, this, [this] {
        if (state_.sessionActive) {
            if (onStop) onStop();
        } else if (onConnect) {
            onConnect();
        }
    });
    // Window shortcuts: they work wherever the focus is in the window.
    new QShortcut(QKeySequence(Qt::Key_Return), this, [this] { connectIfPossible(); });
    new QShortcut(QKeySequence(Qt::Key_Enter), this, [this] { connectIfPossible(); });
    new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] {
        if (state_.sessionActive && onStop) onStop();
    });

    auto* connection = new QGroupBox("Connection", this);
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
    layout->addWidget(connection);
    // Shows the default state: connecting disabled, error hidden.
    setState(state_);
}

void ConnectionSection::connectIfPossible() {
    // Shortcuts bypass the button, so its conditions are repeated here. Being enabled isn't
    // enough: during a session the enabled button means "Stop".
    if (!state_.sessionActive && actionButton_->isEnabled() && onConnect) onConnect();
}

void ConnectionSection::setState(const State& state) {
    state_ = state;
    actionButton_->setText(state_.sessionActive ? kStopButtonText : kConnectButtonText);
    // A running session can be stopped even when no target is known any more.
    actionButton_->setEnabled(state_.sessionActive || state_.canConnect);
    headlineLabel_->setText(q(state_.headline));
    detailLabel_->setText(q(state_.detail));
    errorLabel_->setText(q("Last Error: " + state_.lastError));
    // Only "-" hides the label; an empty string would show "Last Error: " with nothing after it.
    errorLabel_->setVisible(state_.lastError != "-");
}

} // namespace pravex
