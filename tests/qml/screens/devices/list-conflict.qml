import QtQml
import "Devices.js" as Devices

// The last verified list under a trust chain conflict.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "fork", false)
    }
}
