/*
 * Passes both update switches straight through to the caller's QSettings and keeps no copy, so
 * each read sees the stored value; a key never written reads as checks on, downloads off.
 */
#include "update/update_settings.hpp"

#include <QSettings>

namespace pravex::update {

bool QSettingsUpdateSettingsStore::automaticallyChecksForUpdates() const {
    return settings_.value(kAutomaticallyChecksKey, true).toBool();
}
void QSettingsUpdateSettingsStore::setAutomaticallyChecksForUpdates(bool on) {
    settings_.setValue(kAutomaticallyChecksKey, on);
}
bool QSettingsUpdateSettingsStore::automaticallyDownloadsUpdates() const {
    return settings_.value(kAutomaticallyDownloadsKey, false).toBool();
}
void QSettingsUpdateSettingsStore::setAutomaticallyDownloadsUpdates(bool on) {
    settings_.setValue(kAutomaticallyDownloadsKey, on);
}

} // namespace pravex::update
