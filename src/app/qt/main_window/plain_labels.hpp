#pragma once
// The labels of the main window's sections. Every one shows plain text: some
// carry text from the network (a receiver's rejection reason, a discovery
// error naming a peer), which must never be read as markup.

#include <string>

#include <QLabel>
#include <QString>

namespace pravex::main_window {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

inline QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Wrapped to the section's width; a secondary label is drawn in grey.
inline QLabel* wrappedLabel(const QString& text, QWidget* parent, bool secondary = false) {
    auto* label = plainLabel(text, parent);
    label->setWordWrap(true);
    if (secondary) label->setStyleSheet("color: #666666;");
    return label;
}

} // namespace pravex::main_window
