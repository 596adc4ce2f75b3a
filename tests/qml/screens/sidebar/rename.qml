import QtQml
import "Sidebar.js" as Sidebar

// The rename dialog filled with the chat's title.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1180)
        Sidebar.chooseFromChatMenu(window, "renameEntryMouse")
    }
}
