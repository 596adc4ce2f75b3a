import QtQml
import "../settings/Settings.js" as Settings
import "Profile.js" as Profile

// The filled profile page at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Profile.fill(backend, window)
        Settings.open(backend, window, "profile", true)
    }
}
