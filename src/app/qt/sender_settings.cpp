/*
 * Maps the typed sender settings to text keys in an INI file and hands them to the session
 * coordinator. Reading starts from a default SenderSettings and replaces only the fields whose
 * stored text can be used. Writing changes one key at a time in the shared QSettings object, where
 * a later load sees it even before sync. Applying settles the preset identifier first, which may
 * write to the store, and then loads the rest.
 */
#include "app/qt/sender_settings.hpp"

#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

namespace pravex {

namespace {

std::string readText(const QSettings& settings, const char* key, const std::string& fallback) {
    const QVariant value = settings.value(key);
    // An empty string that was stored is a valid value and is returned as it is; the fallback
    // covers a missing key.
    if (!value.isValid() || !value.canConvert<QString>()) return fallback;
    return value.toString().toStdString();
}

// INI files hold text: a boolean is stored as "true" or "false". Anything
// else (including "yes" or "1", which QVariant would call true) is not a
// boolean, and the default stands.
bool readBool(const QSettings& settings, const char* key, bool fallback) {
    const QVariant value = settings.value(key);
    if (!value.isValid()) return fallback;
    // A value set through setBool can still be a real boolean in memory, while one read back from
    // the file is a string, so both forms are accepted.
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    const QString text = value.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return fallback;
}

} // namespace

QString SettingsStore::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Pravex/Pravex.ini";
}

SettingsStore::SettingsStore(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

// Defined here because QSettings is only forward-declared in the header, and unique_ptr needs the
// complete type to delete it.
SettingsStore::~SettingsStore() = default;

SenderSettings SettingsStore::load() const {
    SenderSettings s;
    const QSettings& q = *settings_;
    s.lastReceiverHost = readText(q, SettingsKey::lastReceiverHost, s.lastReceiverHost);
    s.lastReceiverPort = readText(q, SettingsKey::lastReceiverPort, s.lastReceiverPort);
    // Any other text, or none, leaves matchReceiver in place.
    if (readText(q, SettingsKey::displayResolutionPreference, "") == "fixedPreset") {
        s.displayResolutionPreference = SenderSessionCoordinator::DisplayResolutionPreference::fixedPreset;
    }
    s.fixedDisplayPreset = readText(q, SettingsKey::fixedDisplayPreset, s.fixedDisplayPreset);
    if (auto pipeline = NetworkProtocol::streamingPipelinePreferenceFromString(
            readText(q, SettingsKey::streamingPipelinePreference, ""))) {
        s.streamingPipelinePreference = *pipeline;
    }
    s.useSideCursorOverlay = readBool(q, SettingsKey::useSideCursorOverlay, s.useSideCursorOverlay);
    s.useDynamicCursorAppearanceMirroring =
        readBool(q, SettingsKey::useDynamicCursorAppearanceMirroring, s.useDynamicCursorAppearanceMirroring);
    s.adaptStream = readBool(q, SettingsKey::adaptStream, s.adaptStream);
    return s;
}

void SettingsStore::setText(const char* key, const std::string& value) {
    settings_->setValue(key, QString::fromStdString(value));
}

void SettingsStore::setBool(const char* key, bool value) { settings_->setValue(key, value); }

void SettingsStore::sync() { settings_->sync(); }

VirtualDisplayPreset SettingsStore::normalizedFixedPreset() {
    const std::string stored = load().fixedDisplayPreset;
    auto preset = VirtualDisplayPreset::preset(stored);
    // The default identifier has to name an existing preset, because the result is dereferenced
    // below. After this fallback the identifiers differ, so the default is written back and the
    // next load returns a name that resolves.
    if (!preset) preset = VirtualDisplayPreset::preset(kDefaultFixedDisplayPresetID);
    if (preset->id() != stored) setText(SettingsKey::fixedDisplayPreset, preset->id());
    return *preset;
}

void applyStoredSettings(SettingsStore& store, SenderSessionCoordinator& coordinator) {
    const VirtualDisplayPreset preset = store.normalizedFixedPreset();
    const SenderSettings settings = store.load();
    coordinator.setPreferredDisplayPreset(preset);
    coordinator.setDisplayResolutionPreference(settings.displayResolutionPreference);
    coordinator.setStreamingPipelinePreference(settings.streamingPipelinePreference);
    // Only this setter is skipped when the coordinator already holds the value; the others run
    // unconditionally.
    if (settings.useSideCursorOverlay != coordinator.useReceiverSideCursorOverlay()) {
        coordinator.setUseReceiverSideCursorOverlay(settings.useSideCursorOverlay);
    }
    coordinator.setUseDynamicCursorAppearanceMirroring(settings.useDynamicCursorAppearanceMirroring);
    coordinator.setAdaptsStream(settings.adaptStream);
}

} // namespace pravex
