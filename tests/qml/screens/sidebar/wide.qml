import QtQml
import "Sidebar.js" as Sidebar

// The sidebar and the chat pane at the default width.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1180)
    }
}
