import QtQml
import "Sidebar.js" as Sidebar

// The compact layout just below 1040 px: no search button in the header.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1039)
    }
}
