import QtQml
import "Settings.js" as Settings

// The privacy page at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "privacy", true)
    }
}
