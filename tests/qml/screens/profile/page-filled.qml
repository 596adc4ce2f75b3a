import QtQml
import "../settings/Settings.js" as Settings
import "Profile.js" as Profile

// The profile page with a name, a user name, a long bio, an emoji and a colour.
QtObject {
    function prepare(backend, window) {
        Profile.fill(backend, window)
        Settings.open(backend, window, "profile", false)
    }
}
