import QtQml
import "Dialog.js" as Dialog

// The picker over every contact with one chosen, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Dialog.openPicker(backend, window, true, [3])
    }
}
