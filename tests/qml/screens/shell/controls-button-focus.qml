import QtQml
import "Gallery.js" as Gallery

// The shared controls, the first primary button focused by Tab.
QtObject {
    function prepare(backend, window) {
        backend.activated = true
        backend.status = ""
        Gallery.build(window).button.forceActiveFocus(Qt.TabFocusReason)
    }
}
