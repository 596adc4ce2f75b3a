import QtQml
import "Dialog.js" as Dialog

// The direct mode with typed texts while a creation runs, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Dialog.open(backend, window, true)
        Dialog.named(window.contentItem, "contactTitle").text = window.tr("Анна", "Anna")
        Dialog.named(window.contentItem, "peerDeviceId").text =
            "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"
        backend.busy = true
    }
}
