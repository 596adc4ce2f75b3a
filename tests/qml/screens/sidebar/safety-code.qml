import QtQml
import "Sidebar.js" as Sidebar

// The safety code of a direct chat.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1180)
        Sidebar.chooseFromChatMenu(window, "safetyCodeEntryMouse")
    }
}
