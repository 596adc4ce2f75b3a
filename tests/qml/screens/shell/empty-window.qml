import QtQml

// The empty window of an activated device at its default size.
QtObject {
    function prepare(backend, window) {
        backend.activated = true
        backend.status = "E2EE-синхронизация активна"
    }
}
