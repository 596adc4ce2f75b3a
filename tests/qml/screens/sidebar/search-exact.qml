import QtQml
import "Sidebar.js" as Sidebar

// The message search bar open in the exact mode.
QtObject {
    function prepare(backend, window) {
        Sidebar.search(backend, window, false)
    }
}
