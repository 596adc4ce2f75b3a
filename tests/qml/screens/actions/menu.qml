import QtQml
import "Actions.js" as Actions

// The menu of an own failed text with a selection: all seven items.
QtObject {
    function prepare(backend, window) {
        Actions.menu(backend, window, false)
    }
}
