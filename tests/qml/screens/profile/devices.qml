import QtQml
import "../settings/Settings.js" as Settings

// The devices page.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "devices", false)
    }
}
