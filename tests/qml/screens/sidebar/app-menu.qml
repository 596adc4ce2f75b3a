import QtQml
import "Sidebar.js" as Sidebar

// The application menu under the sidebar's menu button.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1180)
        Sidebar.popup(window, "appMenu").open()
    }
}
