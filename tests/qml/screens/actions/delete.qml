import QtQml
import "Actions.js" as Actions

// The delete confirmation.
QtObject {
    function prepare(backend, window) {
        Actions.deleteDialog(backend, window, false)
    }
}
