import QtQml
import "Dialog.js" as Dialog

// The naming step with three members and a name carried over, at the default size.
QtObject {
    function prepare(backend, window) {
        Dialog.openPicker(backend, window, false, [0, 2, 3])
        Dialog.layer(window).step = 1
        Dialog.named(window.contentItem, "contactTitle").text = window.tr("Команда", "Team")
    }
}
