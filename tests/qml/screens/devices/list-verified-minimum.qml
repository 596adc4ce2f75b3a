import QtQml
import "Devices.js" as Devices

// The verified list at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", true)
    }
}
