import QtQml
import "Sidebar.js" as Sidebar

// The chat menu of a direct chat with a safety code.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1180)
        Sidebar.popup(window, "chatMenu").open()
    }
}
