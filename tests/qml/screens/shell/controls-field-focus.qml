import QtQml
import "Gallery.js" as Gallery

// The shared controls, the empty field focused by Tab.
QtObject {
    function prepare(backend, window) {
        backend.activated = true
        backend.status = ""
        Gallery.build(window).field.forceActiveFocus(Qt.TabFocusReason)
    }
}
