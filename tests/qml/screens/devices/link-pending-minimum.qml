import QtQml
import "Devices.js" as Devices

// The waiting link at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", true)
        Devices.link(backend, "pending")
    }

    // Once laid out, the list scrolls down to the linking section; the pointer stays away.
    function pointer(window) {
        Devices.scrollToLink(window)
        return []
    }
}
