import QtQml
import "Settings.js" as Settings

// The notifications page.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "notifications", false)
    }
}
