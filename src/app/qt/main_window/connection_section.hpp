#pragma once
// The main window's session controls: the "Connect & Stream" / "Stop"
// button, and below it the "Connection" group with the state in words, a
// detail line and the last error. Outside a dialog there is no default
// button: Return (and the keypad's Enter) connect, Escape stops, anywhere
// in the window.
//
// Shows: the state it is given (setState); the texts are the window's.
// Emits: onConnect (the button, Return or Enter while no session is active
// and a target is known), onStop (the button or Escape while a session is
// active).
// Settings: none; the window stores the target it connects to.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>
#include <string>

#include <QWidget>

class QLabel;
class QPushButton;

namespace pravex {

// "Connect & Stream" as a button text: a lone "&" would mark a shortcut letter.
inline constexpr const char* kConnectButtonText = "Connect && Stream";
inline constexpr const char* kStopButtonText = "Stop";

class ConnectionSection final : public QWidget {
public:
    struct State {
        bool sessionActive = false;
        // Whether a receiver or manual endpoint names a target.
        bool canConnect = false;
        std::string headline;
        std::string detail;
        // "-" when there is none; then no error is shown.
        std::string lastError = "-";
    };

    explicit ConnectionSection(QWidget* parent = nullptr);

    void setState(const State& state);

    std::function<void()> onConnect;
    std::function<void()> onStop;

private:
    void connectIfPossible();

    State state_;
    QPushButton* actionButton_ = nullptr;
    QLabel* headlineLabel_ = nullptr;
    QLabel* detailLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

} // namespace pravex
