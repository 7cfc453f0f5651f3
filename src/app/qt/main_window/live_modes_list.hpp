#pragma once
// The display modes X11 is advertising while a session runs, under "Live
// modes X11 is currently advertising:". Shown in the resolution section's
// advanced panel.
//
// Shows: the labels it is given, rewriting only the rows whose text changed,
// so that the list keeps its scroll position and the row the user picked
// while the modes are handed over again frame after frame.
// Emits: nothing. Settings: none.
//
// Threads: the main queue (the Qt event loop) only.

#include <QStringList>
#include <QWidget>

class QListWidget;

namespace pravex {

class LiveModesList final : public QWidget {
public:
    explicit LiveModesList(QWidget* parent = nullptr);

    // Hidden while `labels` is empty.
    void setModes(const QStringList& labels);

private:
    QListWidget* list_ = nullptr;
};

} // namespace pravex
