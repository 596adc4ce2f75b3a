import QtQml
import "Devices.js" as Devices

// The comparison at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", true)
        Devices.link(backend, "sas_pending")
    }

    // Once laid out, the list scrolls down to the linking section; the pointer stays away.
    function pointer(window) {
        Devices.scrollToLink(window)
        return []
    }
}
