#pragma once
// The two automatic-update switches. They live in the same preferences
// store as the application's own settings, under keys of their own beside
// (never inside) the application's fixed keys.

#include <memory>

class QSettings;

namespace pravex::update {

inline constexpr const char* kAutomaticallyChecksKey = "automaticallyChecksForUpdates";
inline constexpr const char* kAutomaticallyDownloadsKey = "automaticallyDownloadsUpdates";

class UpdateSettingsStore {
public:
    virtual ~UpdateSettingsStore() = default;
    // Defaults: checks on, downloads off.
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
};

// Backed by a QSettings the caller owns (the application's preferences).
class QSettingsUpdateSettingsStore final : public UpdateSettingsStore {
public:
    explicit QSettingsUpdateSettingsStore(QSettings& settings) : settings_(settings) {}
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool on) override;

private:
    QSettings& settings_;
};

// Kept in memory only (tests, and a run without a preferences store).
class MemoryUpdateSettingsStore final : public UpdateSettingsStore {
public:
    bool automaticallyChecksForUpdates() const override { return checks_; }
    void setAutomaticallyChecksForUpdates(bool on) override { checks_ = on; }
    bool automaticallyDownloadsUpdates() const override { return downloads_; }
    void setAutomaticallyDownloadsUpdates(bool on) override { downloads_ = on; }

private:
    bool checks_ = true;
    bool downloads_ = false;
};

} // namespace pravex::update
