import QtQml
import "../settings/Settings.js" as Settings

// The about page.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "about", false)
    }
}
