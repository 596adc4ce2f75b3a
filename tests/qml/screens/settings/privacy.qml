import QtQml
import "Settings.js" as Settings

// The privacy page.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "privacy", false)
    }
}
