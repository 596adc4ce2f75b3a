import QtQml
import "Actions.js" as Actions

// The delete confirmation. At the minimum window size.
QtObject {
    function prepare(backend, window) {
        Actions.deleteDialog(backend, window, true)
    }
}
