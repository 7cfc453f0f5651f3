/*
 * Keeps a list widget in step with the labels handed to setModes() by editing rows in place
 * instead of clearing and refilling. The whole widget, heading included, starts hidden and shows
 * only while there are labels.
 */
#include "app/qt/main_window/live_modes_list.hpp"

#include "app/qt/main_window/plain_labels.hpp"

#include <QListWidget>
#include <QVBoxLayout>

namespace pravex {

LiveModesList::LiveModesList(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(main_window::plainLabel("Live modes X11 is currently advertising:", this));
    list_ = new QListWidget(this);
    list_->setObjectName("liveModes");
    list_->setMaximumHeight(120);
    layout->addWidget(list_);
    setVisible(false);
}

void LiveModesList::setModes(const QStringList& labels) {
    setVisible(!labels.isEmpty());
    // Going from 5 rows to 3 labels removes rows 4 and 3. takeItem() hands over ownership, hence
    // the delete.
    while (list_->count() > labels.size())
        delete list_->takeItem(list_->count() - 1);
    for (int i = 0; i < labels.size(); ++i) {
        if (i < list_->count()) {
            if (QListWidgetItem* item = list_->item(i); item->text() != labels[i]) item->setText(labels[i]);
        } else {
            list_->addItem(labels[i]);
        }
    }
}

} // namespace pravex
