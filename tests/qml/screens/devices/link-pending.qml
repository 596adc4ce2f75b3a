import QtQml
import "Devices.js" as Devices

// A link waiting for the new device: its code and the cancel row.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", false)
        Devices.link(backend, "pending")
        Devices.named(Devices.popupOf(window).contentItem, "linkDeviceName").text =
            window.tr("Новый ноутбук", "New laptop")
    }

    // Once laid out, the list scrolls down to the linking section; the pointer stays away.
    function pointer(window) {
        Devices.scrollToLink(window)
        return []
    }
}
