import QtQml
import "Sidebar.js" as Sidebar

// The message search bar open in the similar mode.
QtObject {
    function prepare(backend, window) {
        Sidebar.search(backend, window, true)
    }
}
