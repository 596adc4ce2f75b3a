import QtQml
import "Devices.js" as Devices

// Both devices hold the words: the comparison box under the code.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", false)
        Devices.link(backend, "sas_pending")
    }

    // Once laid out, the list scrolls down to the linking section; the pointer stays away.
    function pointer(window) {
        Devices.scrollToLink(window)
        return []
    }
}
