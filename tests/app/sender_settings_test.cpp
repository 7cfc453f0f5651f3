/*
 * Checks how settings pass through an INI file in a temporary directory, from stored text to the
 * typed fields that load() returns. Values get into the file either through SettingsStore or, for
 * ones it should not accept as they stand, through a plain QSettings. Results are then mostly read
 * by a new SettingsStore on the same path, so they come from what was stored and not from the
 * object that stored it.
 */
#include "app/qt/sender_settings.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace pravex {
namespace {

using Resolution = SenderSessionCoordinator::DisplayResolutionPreference;
using Pipeline = NetworkProtocol::StreamingPipelinePreference;

// The test framework builds this anew for each test, so each starts with an empty directory, which
// is removed afterwards.
class SenderSettingsTest : public ::testing::Test {
protected:
    // The Pravex subdirectory is not created here, so storing the first value has to create it as
    // well.
    QString path() const { return dir.filePath("Pravex/Pravex.ini"); }
    // Writes raw values as another program (or an older version) would.
    void writeRaw(const char* key, const QString& value) {
        // Being local, this object writes its pending value to the file when the function returns,
        // before a SettingsStore opens the same path.
        QSettings raw(path(), QSettings::IniFormat);
        raw.setValue(key, value);
    }
    QTemporaryDir dir;
};

// The expected values are spelled out, so a changed default fails here. The test of unreadable
// values compares with a default SenderSettings and would follow the change.
TEST_F(SenderSettingsTest, NothingStoredGivesTheDefaults) {
    SettingsStore store(path());
    const SenderSettings s = store.load();
    EXPECT_EQ(s.lastReceiverHost, "");
    EXPECT_EQ(s.lastReceiverPort, "50999");
    EXPECT_EQ(s.displayResolutionPreference, Resolution::matchReceiver);
    EXPECT_EQ(s.fixedDisplayPreset, "3840x2160-nonHiDPI");
    EXPECT_EQ(s.streamingPipelinePreference, Pipeline::automatic);
    EXPECT_FALSE(s.useSideCursorOverlay);
    EXPECT_TRUE(s.useDynamicCursorAppearanceMirroring);
    EXPECT_TRUE(s.adaptStream);
}

// Each value stored differs from its default. A key that was lost on the way would read as the
// default and fail its check, as port 50999 instead of 6000.
TEST_F(SenderSettingsTest, EveryKeySurvivesARestartInTheIniFile) {
    {
        // The inner scope destroys this store before the file is looked at. No sync() is called,
        // so the values must have been written by then at the latest.
        SettingsStore store(path());
        store.setText(SettingsKey::lastReceiverHost, "receiver.local");
        store.setText(SettingsKey::lastReceiverPort, "6000");
        store.setText(SettingsKey::displayResolutionPreference, "fixedPreset");
        store.setText(SettingsKey::fixedDisplayPreset, "2560x1440-nonHiDPI");
        store.setText(SettingsKey::streamingPipelinePreference, "adaptiveUpscale");
        store.setBool(SettingsKey::useSideCursorOverlay, true);
        store.setBool(SettingsKey::useDynamicCursorAppearanceMirroring, false);
        store.setBool(SettingsKey::adaptStream, false);
    }
    ASSERT_TRUE(QFile::exists(path()));
    const SenderSettings s = SettingsStore(path()).load();
    EXPECT_EQ(s.lastReceiverHost, "receiver.local");
    EXPECT_EQ(s.lastReceiverPort, "6000");
    EXPECT_EQ(s.displayResolutionPreference, Resolution::fixedPreset);
    EXPECT_EQ(s.fixedDisplayPreset, "2560x1440-nonHiDPI");
    EXPECT_EQ(s.streamingPipelinePreference, Pipeline::adaptiveUpscale);
    EXPECT_TRUE(s.useSideCursorOverlay);
    EXPECT_FALSE(s.useDynamicCursorAppearanceMirroring);
    EXPECT_FALSE(s.adaptStream);

    // The file is plain text: booleans are written as words.
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("useSideCursorOverlay=true")) << text.toStdString();
    EXPECT_TRUE(text.contains("useDynamicCursorAppearanceMirroring=false")) << text.toStdString();
}

// Values that name no case count as the default, whatever a loose reading
// would make of them.
TEST_F(SenderSettingsTest, UnreadableValuesCountAsTheDefault) {
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {SettingsKey::useSideCursorOverlay, "yes"},
        {SettingsKey::useSideCursorOverlay, "1"},
        {SettingsKey::useDynamicCursorAppearanceMirroring, "0"},
        {SettingsKey::useDynamicCursorAppearanceMirroring, ""},
        {SettingsKey::adaptStream, "no"},
        {SettingsKey::displayResolutionPreference, "FixedPreset"},
        {SettingsKey::streamingPipelinePreference, "native"},
    };
    // Each row sets one key, but all five fields are compared, so a bad value that disturbs
    // another setting fails too. For example, "1" for the side cursor overlay must leave it false,
    // and "FixedPreset" must not match "fixedPreset" by ignoring case.
    const SenderSettings defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // Starts each row without a file, so the key written by the row before cannot affect this
        // one.
        QFile::remove(path());
        writeRaw(c.key, c.text);
        const SenderSettings s = SettingsStore(path()).load();
        EXPECT_EQ(s.useSideCursorOverlay, defaults.useSideCursorOverlay);
        EXPECT_EQ(s.useDynamicCursorAppearanceMirroring, defaults.useDynamicCursorAppearanceMirroring);
        EXPECT_EQ(s.displayResolutionPreference, defaults.displayResolutionPreference);
        EXPECT_EQ(s.streamingPipelinePreference, defaults.streamingPipelinePreference);
        EXPECT_EQ(s.adaptStream, defaults.adaptStream);
    }
}

// Covers three outcomes: 2560x1440 gains the suffix it lacks, an unknown name becomes the default,
// and a current identifier stays unchanged.
TEST_F(SenderSettingsTest, AnOutdatedOrUnknownPresetIdentifierIsReplacedInTheStore) {
    const struct {
        const char* stored;
        const char* expected;
    } cases[] = {
        {"2560x1440", "2560x1440-nonHiDPI"},
        {"no-such-preset", "3840x2160-nonHiDPI"},
        {"3008x1692-retina2x", "3008x1692-retina2x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        QFile::remove(path());
        writeRaw(SettingsKey::fixedDisplayPreset, c.stored);
        SettingsStore store(path());
        // The call does more than return the preset: it also puts the corrected identifier in the
        // store, which the last check of the loop reads back.
        EXPECT_EQ(store.normalizedFixedPreset().id(), c.expected);
        // This store is still alive when the next one reads the file, so the replacement has to be
        // written out explicitly.
        store.sync();
        EXPECT_EQ(SettingsStore(path()).load().fixedDisplayPreset, c.expected);
    }
}

} // namespace
} // namespace pravex
