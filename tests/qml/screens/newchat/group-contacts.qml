import QtQml
import "Dialog.js" as Dialog

// The picker over every contact with two chosen, at the default size.
QtObject {
    function prepare(backend, window) {
        Dialog.openPicker(backend, window, false, [0, 2])
    }
}
