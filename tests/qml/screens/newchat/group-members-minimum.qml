import QtQml
import "Dialog.js" as Dialog

// The naming step with every contact chosen and no name yet, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Dialog.openPicker(backend, window, true, [0, 1, 2, 3, 4, 5])
        Dialog.layer(window).step = 1
        Dialog.named(window.contentItem, "contactTitle").text = ""
    }
}
