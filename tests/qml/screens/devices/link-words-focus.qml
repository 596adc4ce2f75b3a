import QtQml
import "Devices.js" as Devices

// The words read one by one from the keyboard: the third word holds the focus.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", false)
        Devices.link(backend, "sas_pending")
    }

    function pointer(window) {
        Devices.scrollToLink(window)
        Devices.named(Devices.popupOf(window).contentItem, "linkWord2")
            .forceActiveFocus(Qt.TabFocusReason)
        return []
    }
}
