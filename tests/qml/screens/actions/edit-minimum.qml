import QtQml
import "Actions.js" as Actions

// The edit dialog with a source of two lines. At the minimum window size.
QtObject {
    function prepare(backend, window) {
        Actions.editDialog(backend, window, true)
    }
}
