import QtQml
import "Dialog.js" as Dialog

// The picker with a search that hides a chosen row, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Dialog.openPicker(backend, window, true, [0, 1])
        Dialog.named(window.contentItem, "groupSearchField").text = window.tr(" ВЕР", " vER")
    }
}
