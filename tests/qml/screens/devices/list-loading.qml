import QtQml
import "Devices.js" as Devices

// The list while the trust chain is being verified.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "loading", false)
    }
}
