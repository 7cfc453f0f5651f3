#pragma once
// The main window over a coordinator with fake services on the manual main
// queue, driven through its controls on the offscreen platform. Shared by
// the window's tests and those of its sections that go through the window.

#include <memory>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/qt/sender_main_window.hpp"
#include "app/qt_test_application.hpp"
#include "session/coordinator_fixture.hpp"

namespace pravex::testing {

class MainWindowTest : public CoordinatorTest {
protected:
    using Resolution = SenderSessionCoordinator::DisplayResolutionPreference;
    using Pipeline = NetworkProtocol::StreamingPipelinePreference;

    void SetUp() override {
        testApplication();
        CoordinatorTest::SetUp();
        store = std::make_unique<SettingsStore>(settingsPath());
    }
    void TearDown() override {
        window.reset();
        CoordinatorTest::TearDown();
    }
    QString settingsPath() const { return dir.filePath("Pravex.ini"); }

    SenderMainWindow& open() {
        window = std::make_unique<SenderMainWindow>(coordinator, queue, *store);
        window->show();
        queue.drain();
        return *window;
    }
    // The window follows the coordinator's own changes a moment later.
    void settle() { queue.advance(SenderMainWindow::kRefreshInterval); }
    template <class W> W* find(const char* name) {
        auto* widget = window->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QString text(const char* name) { return find<QLabel>(name)->text(); }
    bool visible(const char* name) { return find<QWidget>(name)->isVisible(); }
    QPushButton* action() { return find<QPushButton>("action"); }
    void type(const char* field, const QString& value) { find<QLineEdit>(field)->setText(value); }

    QTemporaryDir dir;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<SenderMainWindow> window;
};

} // namespace pravex::testing
