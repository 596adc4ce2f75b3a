import QtQml
import "../settings/Settings.js" as Settings

// The devices page at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "devices", true)
    }
}
