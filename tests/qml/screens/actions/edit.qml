import QtQml
import "Actions.js" as Actions

// The edit dialog with a source of two lines.
QtObject {
    function prepare(backend, window) {
        Actions.editDialog(backend, window, false)
    }
}
