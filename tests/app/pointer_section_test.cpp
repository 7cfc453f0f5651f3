// The pointer section: the side cursor overlay and shape mirroring, what
// they store and hand on, and the notes that explain them.

#include "app/qt/main_window/pointer_section.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>

#include "app/main_window_fixture.hpp"

namespace pravex {
namespace {

class PointerSectionTest : public testing::MainWindowTest {};

TEST_F(PointerSectionTest, CursorTogglesStoreTheirValueAndExplainThemselves) {
    // The window opens on an empty settings file, so the expectations before the first click
    // describe the defaults: overlay off, with the mirroring note pointing at the overlay.
    open();
    auto* overlay = find<QCheckBox>("sideCursorOverlay");
    auto* mirror = find<QCheckBox>("mirrorCursorShapes");
    EXPECT_EQ(text("overlayNote"),
              "Captures the desktop cursor directly inside the video stream and skips the side cursor path.");
    EXPECT_EQ(text("mirrorNote"), "Cursor shape mirroring only applies when Side Cursor Overlay is enabled.");

    overlay->click();
    EXPECT_TRUE(coordinator->useReceiverSideCursorOverlay());
    EXPECT_TRUE(mirror->isEnabled());
    EXPECT_EQ(text("overlayNote"),
              "Uses the receiver-side cursor overlay path. Native cursor capture is disabled in the video stream.");
    EXPECT_EQ(text("mirrorNote"), "Also mirrors cursor shapes like I-beam, resize arrows, and pointing hands.");

    mirror->click();
    // Mirroring is on by default, so one click turns it off. It could not be clicked before the
    // overlay was on, since a disabled checkbox ignores click().
    EXPECT_FALSE(coordinator->useDynamicCursorAppearanceMirroring());
    EXPECT_EQ(text("mirrorNote"), "Cursor shape mirroring is off, so the receiver stays on the default arrow cursor.");

    // Switched off, the overlay disables shape mirroring, which keeps its value.
    overlay->click();
    EXPECT_FALSE(mirror->isEnabled());
    // Unchecked because of the click on it further up, not because the overlay went off; the cases
    // in TheNotesFollowTheChoiceItIsGiven show a disabled box that stays checked.
    EXPECT_FALSE(mirror->isChecked());
    // Read through a second store on the same path, so the values come from what was stored and
    // not from the checkboxes.
    const SenderSettings stored = SettingsStore(settingsPath()).load();
    EXPECT_FALSE(stored.useSideCursorOverlay);
    EXPECT_FALSE(stored.useDynamicCursorAppearanceMirroring);
}

// The adaptation switch beside the pipeline: on by default, and stored and
// handed to the coordinator as the user changes it.
class PipelineSectionTest : public testing::MainWindowTest {};

TEST_F(PipelineSectionTest, TheAdaptationSwitchIsStoredAndReachesTheCoordinator) {
    open();
    auto* adapt = find<QCheckBox>("adaptStream");
    EXPECT_TRUE(adapt->isChecked());
    EXPECT_TRUE(coordinator->adaptsStream());
    adapt->click();
    EXPECT_FALSE(coordinator->adaptsStream());
    EXPECT_FALSE(SettingsStore(settingsPath()).load().adaptStream);
    // The second click matters for storage: since false was stored in between, reading true again
    // shows that switching on is stored too, and is not just the default.
    adapt->click();
    EXPECT_TRUE(coordinator->adaptsStream());
    EXPECT_TRUE(SettingsStore(settingsPath()).load().adaptStream);
}

// The section on its own, over a settings file.
class PointerSectionAlone : public ::testing::Test {
protected:
    // Widgets need the application to exist. The fixture's members are built before SetUp() and
    // hold settings only; the section is created in the test bodies, after it.
    void SetUp() override { testing::testApplication(); }
    // Writes out what the fixture's store still holds back, then reads the file through a fresh
    // store.
    SenderSettings stored() {
        store.sync();
        return SettingsStore(dir.filePath("Pravex.ini")).load();
    }
    // Declared before the store, which takes its path from it. Members are destroyed in reverse
    // order, so the store is gone before the directory is deleted.
    QTemporaryDir dir;
    SettingsStore store{dir.filePath("Pravex.ini")};
};

// What the coordinator holds is shown, and neither stored nor handed back.
TEST_F(PointerSectionAlone, TheNotesFollowTheChoiceItIsGiven) {
    PointerSection section(store);
    // Both callbacks count into one number, so a single emission from either checkbox in any of
    // the cases is enough to fail the final check.
    int emitted = 0;
    section.onSideCursorOverlayChosen = [&](bool) { ++emitted; };
    section.onCursorShapeMirroringChosen = [&](bool) { ++emitted; };
    const char* capturesNote =
        "Captures the desktop cursor directly inside the video stream and skips the side cursor path.";
    const char* overlayOnNote =
        "Uses the receiver-side cursor overlay path. Native cursor capture is disabled in the video stream.";
    const struct {
        bool overlay;
        bool mirror;
        const char* overlayNote;
        const char* mirrorNote;
    } cases[] = {
        {false, true, capturesNote, "Cursor shape mirroring only applies when Side Cursor Overlay is enabled."},
        {false, false, capturesNote, "Cursor shape mirroring only applies when Side Cursor Overlay is enabled."},
        {true, true, overlayOnNote, "Also mirrors cursor shapes like I-beam, resize arrows, and pointing hands."},
        {true, false, overlayOnNote,
         "Cursor shape mirroring is off, so the receiver stays on the default arrow cursor."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("overlay ") + (c.overlay ? "on" : "off") + ", mirror " + (c.mirror ? "on" : "off"));
        // With the overlay off, the two mirror values give the same note, but the checkbox still
        // shows the value it was given: {false, true} leaves it checked and disabled.
        section.setChoice(c.overlay, c.mirror);
        EXPECT_EQ(section.findChild<QCheckBox*>("sideCursorOverlay")->isChecked(), c.overlay);
        auto* mirror = section.findChild<QCheckBox*>("mirrorCursorShapes");
        EXPECT_EQ(mirror->isChecked(), c.mirror);
        EXPECT_EQ(mirror->isEnabled(), c.overlay);
        EXPECT_EQ(section.findChild<QLabel*>("overlayNote")->text(), c.overlayNote);
        EXPECT_EQ(section.findChild<QLabel*>("mirrorNote")->text(), c.mirrorNote);
    }
    EXPECT_EQ(emitted, 0);
    // The last case set the overlay on and mirroring off. The settings still read the other way
    // round, as by default, so setChoice() has stored nothing.
    EXPECT_FALSE(stored().useSideCursorOverlay);
    EXPECT_TRUE(stored().useDynamicCursorAppearanceMirroring);
}

// Starts from the stored values; a toggle is stored before it is handed on.
TEST_F(PointerSectionAlone, AToggleIsStoredThenEmitted) {
    // Has to come before the section is built, which takes its starting values from the store.
    store.setBool(SettingsKey::useSideCursorOverlay, true);
    PointerSection section(store);
    auto* mirror = section.findChild<QCheckBox*>("mirrorCursorShapes");
    EXPECT_TRUE(section.findChild<QCheckBox*>("sideCursorOverlay")->isChecked());
    // A disabled checkbox would ignore the click below and the callback would not run, so the test
    // stops here in that case.
    ASSERT_TRUE(mirror->isEnabled());
    std::vector<bool> mirrored;
    section.onCursorShapeMirroringChosen = [&](bool on) {
        mirrored.push_back(on);
        // Checked inside the callback, because afterwards the order of storing and emitting could
        // no longer be told apart.
        EXPECT_EQ(store.load().useDynamicCursorAppearanceMirroring, on) << "stored first";
    };
    mirror->click();
    // A list of one element, false: the click is handed on once, with the new value.
    EXPECT_EQ(mirrored, std::vector<bool>{false});
    EXPECT_FALSE(stored().useDynamicCursorAppearanceMirroring);
}

} // namespace
} // namespace pravex
