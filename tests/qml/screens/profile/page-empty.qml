import QtQml
import "../settings/Settings.js" as Settings

// The profile page with nothing but the defaults.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "profile", false)
    }
}
