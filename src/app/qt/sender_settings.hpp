#pragma once
// The sender's stored settings: seven keys in an INI file under the user's
// config directory (QSettings), read by the main window when it is created
// and by `pravex --headless`, and written one key at a time as the user
// changes the matching control.

#include <memory>
#include <string>

#include <QString>

#include "display/virtual_display_types.hpp"
#include "protocol/network_protocol.hpp"
#include "session/sender_session_coordinator.hpp"

class QSettings;

namespace pravex {

namespace SettingsKey {
inline constexpr const char* lastReceiverHost = "lastReceiverHost";
inline constexpr const char* lastReceiverPort = "lastReceiverPort";
inline constexpr const char* displayResolutionPreference = "displayResolutionPreference";
inline constexpr const char* fixedDisplayPreset = "fixedDisplayPreset";
inline constexpr const char* streamingPipelinePreference = "streamingPipelinePreference";
inline constexpr const char* useSideCursorOverlay = "useSideCursorOverlay";
inline constexpr const char* useDynamicCursorAppearanceMirroring = "useDynamicCursorAppearanceMirroring";
inline constexpr const char* adaptStream = "adaptStream";
} // namespace SettingsKey

inline constexpr const char* kDefaultFixedDisplayPresetID = "3840x2160-nonHiDPI";

// The settings as read, with every missing or unreadable value replaced by
// its default.
struct SenderSettings {
    std::string lastReceiverHost;
    std::string lastReceiverPort = "50999";
    SenderSessionCoordinator::DisplayResolutionPreference displayResolutionPreference =
        SenderSessionCoordinator::DisplayResolutionPreference::matchReceiver;
    std::string fixedDisplayPreset = kDefaultFixedDisplayPresetID;
    NetworkProtocol::StreamingPipelinePreference streamingPipelinePreference =
        NetworkProtocol::StreamingPipelinePreference::automatic;
    bool useSideCursorOverlay = false;
    bool useDynamicCursorAppearanceMirroring = true;
    // The bit rate and capture size follow the link and this computer.
    bool adaptStream = true;
};

class SettingsStore {
public:
    // The user's file: $XDG_CONFIG_HOME (or ~/.config) /Pravex/Pravex.ini.
    static QString defaultFilePath();

    explicit SettingsStore(const QString& filePath = defaultFilePath());
    ~SettingsStore();

    SenderSettings load() const;

    void setText(const char* key, const std::string& value);
    void setBool(const char* key, bool value);
    // Writes what is pending to the file (also done when the store goes).
    void sync();

    // The preset the stored identifier names, or the 3840 × 2160 default
    // when it names none. A stored identifier that differs from the preset's
    // own (an older "{width}x{height}" form, or one that names nothing) is
    // replaced by it.
    VirtualDisplayPreset normalizedFixedPreset();

private:
    std::unique_ptr<QSettings> settings_;
};

// Hands the stored settings to the coordinator, as the main window does when
// it appears and `pravex --headless` does before its command-line overrides.
// Rewrites an outdated preset identifier in the store.
void applyStoredSettings(SettingsStore& store, SenderSessionCoordinator& coordinator);

} // namespace pravex
