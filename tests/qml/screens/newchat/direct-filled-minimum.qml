import QtQml
import "Dialog.js" as Dialog

// The direct mode with typed texts, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Dialog.open(backend, window, true)
        Dialog.named(window.contentItem, "contactTitle").text = window.tr("Анна", "Anna")
        Dialog.named(window.contentItem, "peerDeviceId").text =
            "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
    }
}
