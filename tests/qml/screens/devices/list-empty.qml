import QtQml
import "Devices.js" as Devices

// No device listed yet while the first refresh runs.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "loading", false)
        backend.script_devices([])
    }
}
