import QtQml
import "Dialog.js" as Dialog

// The picker without a direct chat, at the default size.
QtObject {
    function prepare(backend, window) {
        Dialog.open(backend, window, false)
        backend.script_conversations([])
        backend.reload()
        Dialog.layer(window).openGroupCreation()
    }
}
