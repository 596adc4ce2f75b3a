import QtQml
import "Devices.js" as Devices

// The new device went back while the words were compared: the code goes, a notice says why.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", false)
        Devices.link(backend, "cancelled")
    }

    // Once laid out, the list scrolls down to the linking section; the pointer stays away.
    function pointer(window) {
        Devices.scrollToLink(window)
        return []
    }
}
