// The display resolution section: the preference and preset it stores and
// hands on, and the live modes it lists while streaming.

#include "app/qt/main_window/resolution_section.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include "app/main_window_fixture.hpp"
#include "app/qt/main_window/live_modes_list.hpp"

namespace pravex {
namespace {

// Adds no members of its own; deriving from the fixture gives these tests a suite name and a new
// window, coordinator and settings file for each one.
class ResolutionSectionTest : public testing::MainWindowTest {};

// Follows one choice to the places it must reach: the widgets, the coordinator and, at the end,
// the settings file. The standard list and the advanced list both set the same preset, so picking
// in one has to show in the other.
TEST_F(ResolutionSectionTest, ResolutionControlsAreStoredAndPassedOn) {
    open();
    find<QRadioButton>("fixedPreset")->click();
    EXPECT_EQ(coordinator->displayResolutionPreference(), Resolution::fixedPreset);
    EXPECT_TRUE(find<QComboBox>("preset")->isVisible());
    // No preset has been stored or picked yet, so the fixed choice starts from the default one.
    EXPECT_EQ(find<QComboBox>("preset")->currentData().toString(), "3840x2160-nonHiDPI");

    auto* picker = find<QComboBox>("preset");
    picker->setCurrentIndex(picker->findData("2560x1440-nonHiDPI"));
    EXPECT_EQ(coordinator->preferredDisplayPreset().id(), "2560x1440-nonHiDPI");
    EXPECT_EQ(text("startupMode").toStdString(),
              "Configured startup mode: Fixed " + VirtualDisplayPreset::preset("2560x1440-nonHiDPI")->label());
    // The label's own hidden state is asked for relative to the window, so the answer does not
    // depend on the window being on screen.
    EXPECT_FALSE(find<QWidget>("advancedSelection")->isVisibleTo(window.get()));

    // A preset only the advanced list has.
    std::optional<VirtualDisplayPreset> advanced;
    // Takes the first preset missing from the standard list, whichever it is, so the test names no
    // advanced preset itself.
    for (const auto& p : VirtualDisplayPreset::allPresets()) {
        const auto& standard = VirtualDisplayPreset::standardPresets();
        if (std::find(standard.begin(), standard.end(), p) == standard.end()) {
            advanced = p;
            break;
        }
    }
    ASSERT_TRUE(advanced);
    find<QPushButton>("advancedResolutions")->click();
    auto* all = find<QComboBox>("allPresets");
    ASSERT_TRUE(all->isVisible());
    all->setCurrentIndex(all->findData(QString::fromStdString(advanced->id())));
    EXPECT_EQ(coordinator->preferredDisplayPreset().id(), advanced->id());
    EXPECT_TRUE(visible("advancedSelection"));
    EXPECT_EQ(text("advancedSelection").toStdString(), "Selected advanced preset: " + advanced->label());
    // The standard list has no entry for this preset, so it must show no selection; keeping
    // 2560x1440 there would contradict the coordinator.
    EXPECT_EQ(find<QComboBox>("preset")->currentIndex(), -1);

    // Read through a second store over the same file, so this checks what was saved and not what
    // the window or coordinator holds.
    const SenderSettings stored = SettingsStore(settingsPath()).load();
    EXPECT_EQ(stored.displayResolutionPreference, Resolution::fixedPreset);
    EXPECT_EQ(stored.fixedDisplayPreset, advanced->id());
}

// While streaming, the live modes list keeps the row the user picked and
// where the user scrolled to, frame after frame.
TEST_F(ResolutionSectionTest, LiveModesKeepTheirSelectionAndScrollWhileStreaming) {
    // Gives 17 modes, 1280x720 up to 3840x2160, each 160 wider and 90 higher than the last. Row
    // 12, picked below, therefore exists and is 3200x1800.
    for (int width = 1280; width <= 3840; width += 160)
        display->modes.push_back({width, width * 9 / 16, width, width * 9 / 16, 1.0, 60.0});
    open();
    find<QRadioButton>("fixedPreset")->click();
    find<QPushButton>("advancedResolutions")->click();
    type("receiverHost", "10.0.0.2");
    action()->click();
    transportReady(true);
    ack(true);
    queue.advance(std::chrono::milliseconds(600));
    settle();
    auto* modes = find<QListWidget>("liveModes");
    ASSERT_TRUE(modes->isVisible());
    ASSERT_EQ(modes->count(), static_cast<int>(display->modes.size()));
    // Too low for 17 rows, which gives the scroll bar a range. The events are processed before
    // scrolling so that the new height has taken effect.
    modes->setFixedHeight(80);
    QApplication::processEvents();
    modes->setCurrentRow(12);
    // The item's address tells a kept row from one cleared and made again at the same index. Later
    // it is only compared, never dereferenced, so the check works even if the item were gone.
    QListWidgetItem* picked = modes->currentItem();
    modes->scrollToItem(picked);
    const int scrolled = modes->verticalScrollBar()->value();
    // With an offset of 0, a list that jumps back to the top would pass unnoticed.
    ASSERT_GT(scrolled, 0) << "the list is long enough to scroll";

    // 60 steps of 16667 microseconds make about one second of streaming, with a change reported
    // before each step.
    for (int frame = 0; frame < 60; ++frame) {
        coordinator->onChange();
        queue.advance(std::chrono::microseconds(16667));
    }
    settle();
    QApplication::processEvents();
    EXPECT_EQ(modes->count(), static_cast<int>(display->modes.size()));
    EXPECT_EQ(modes->currentRow(), 12);
    EXPECT_EQ(modes->currentItem(), picked);
    EXPECT_EQ(modes->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(modes->item(0)->text().toStdString(), display->modes.front().label());
}

// The section on its own, over a settings file: the user's choices are
// stored and then handed on; what the coordinator holds is only shown.
TEST(ResolutionSectionAlone, ChoicesAreStoredAndEmittedGivenOnesAreNot) {
    testing::testApplication();
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("Pravex.ini"));
    ResolutionSection section(store);
    using Preference = ResolutionSection::Preference;
    std::vector<Preference> preferences;
    std::vector<std::string> presets;
    // Both callbacks read the store while they are being called. Checking after the click would
    // pass in either order; here a choice handed on before it is stored fails.
    section.onPreferenceChosen = [&](Preference p) {
        preferences.push_back(p);
        EXPECT_EQ(store.load().displayResolutionPreference, p) << "stored first";
    };
    section.onPresetChosen = [&](const VirtualDisplayPreset& p) {
        presets.push_back(p.id());
        EXPECT_EQ(store.load().fixedDisplayPreset, p.id()) << "stored first";
    };
    section.findChild<QRadioButton*>("fixedPreset")->click();
    auto* picker = section.findChild<QComboBox*>("preset");
    picker->setCurrentIndex(picker->findData("2560x1440-nonHiDPI"));
    // Whole vectors are compared, so a choice reported twice fails. Checking one radio button also
    // unchecks the other, which could easily give two reports for one click.
    EXPECT_EQ(preferences, std::vector<Preference>{Preference::fixedPreset});
    EXPECT_EQ(presets, std::vector<std::string>{"2560x1440-nonHiDPI"});

    // Setting the index from code counted as a choice above, so the section has to tell its own
    // updates in setChoice from the user's. The widgets now show Match Receiver and 3840x2160,
    // while the call counts stay at 1 and the file keeps the fixed 2560x1440.
    section.setChoice(Preference::matchReceiver, "3840x2160-nonHiDPI");
    EXPECT_TRUE(section.findChild<QRadioButton*>("matchReceiver")->isChecked());
    EXPECT_EQ(picker->currentData().toString(), "3840x2160-nonHiDPI");
    EXPECT_EQ(section.summaryText(), "Match Receiver");
    EXPECT_EQ(preferences.size(), 1u);
    EXPECT_EQ(presets.size(), 1u);
    EXPECT_EQ(store.load().displayResolutionPreference, Preference::fixedPreset);
    EXPECT_EQ(store.load().fixedDisplayPreset, "2560x1440-nonHiDPI");

    // An identifier that names no preset reads as the default.
    section.setChoice(Preference::fixedPreset, "no-such-preset");
    EXPECT_EQ(section.summaryText(), "Fixed " + VirtualDisplayPreset::preset(kDefaultFixedDisplayPresetID)->label());
}

// Handed the modes again, the list keeps its rows and rewrites only the
// texts that changed.
TEST(LiveModesListAlone, RewritesOnlyTheRowsThatChanged) {
    testing::testApplication();
    QWidget panel;
    // The panel is the parent and deletes the list, so nothing here does.
    auto& list = *new LiveModesList(&panel);
    // A widget counts as visible only when its ancestors are shown, so without this the list could
    // not become visible below.
    panel.show();
    auto* rows = list.findChild<QListWidget*>("liveModes");
    ASSERT_NE(rows, nullptr);
    EXPECT_FALSE(list.isVisible()) << "no modes yet";
    list.setModes({"a", "b", "c"});
    EXPECT_TRUE(list.isVisible());
    // Kept to show that row 1 is rewritten in place: "b" becomes "B" on the same item, and "d" is
    // added as a fourth row.
    QListWidgetItem* second = rows->item(1);
    list.setModes({"a", "B", "c", "d"});
    ASSERT_EQ(rows->count(), 4);
    EXPECT_EQ(rows->item(1), second);
    EXPECT_EQ(second->text(), "B");
    // Three surplus rows are dropped here, the one behind the kept pointer among them, so that
    // pointer is not used again.
    list.setModes({"a"});
    EXPECT_EQ(rows->count(), 1);
    list.setModes({});
    EXPECT_FALSE(list.isVisible());
}

} // namespace
} // namespace pravex
