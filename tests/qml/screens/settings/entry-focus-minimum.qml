import QtQml
import "Settings.js" as Settings

// The privacy page with the keyboard focus on its entry, at the minimum window size, the
// pointer over the next entry.
QtObject {
    function prepare(backend, window) {
        const popup = Settings.open(backend, window, "privacy", true)
        Settings.named(popup.contentItem, "settingsNav_privacy").forceActiveFocus(Qt.TabFocusReason)
    }

    function pointer(window) {
        const entry = Settings.named(Settings.popupOf(window).contentItem, "settingsEntry_chats")
        const at = entry.mapToItem(window.contentItem, 40, 24)
        return [{ x: at.x, y: at.y }]
    }
}
