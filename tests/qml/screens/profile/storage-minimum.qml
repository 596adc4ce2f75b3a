import QtQml
import "../settings/Settings.js" as Settings

// The storage page at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "storage", true)
    }
}
