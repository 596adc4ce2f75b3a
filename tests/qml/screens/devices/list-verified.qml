import QtQml
import "Devices.js" as Devices

// The account's five devices on a verified trust chain.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "verified", false)
    }
}
