import QtQml
import "../settings/Settings.js" as Settings
import "Profile.js" as Profile

// The editor over the filled profile, the keyboard focus on an unselected swatch.
QtObject {
    function prepare(backend, window) {
        Profile.fill(backend, window)
        const editor = Profile.openEditor(backend, window, false)
        Settings.named(editor.contentItem, "swatch_#E28A3B").forceActiveFocus(Qt.TabFocusReason)
    }
}
