import QtQml
import "Devices.js" as Devices

// "Create code" on an account that holds its most active devices: the notice says what to do.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", false)
        backend.device_link_state = "device_limit_reached"
    }

    // Once laid out, the list scrolls down to the linking section; the pointer stays away.
    function pointer(window) {
        Devices.scrollToLink(window)
        return []
    }
}
