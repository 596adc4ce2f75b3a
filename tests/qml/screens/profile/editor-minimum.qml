import QtQml
import "../settings/Settings.js" as Settings
import "Profile.js" as Profile

// The editor at the minimum window size, the name field focused.
QtObject {
    function prepare(backend, window) {
        Profile.fill(backend, window)
        const editor = Profile.openEditor(backend, window, true)
        Settings.named(editor.contentItem, "nameField").forceActiveFocus(Qt.TabFocusReason)
    }
}
