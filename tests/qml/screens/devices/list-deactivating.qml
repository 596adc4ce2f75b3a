import QtQml
import "Devices.js" as Devices

// A deactivation running: every deactivate button disabled.
QtObject {
    function prepare(backend, window) {
        Devices.open(backend, window, "deactivating", false)
    }
}
