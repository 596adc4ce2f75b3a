import QtQml
import "Dialog.js" as Dialog

// The direct mode as it first opens, at the default size.
QtObject {
    function prepare(backend, window) {
        Dialog.open(backend, window, false)
    }
}
