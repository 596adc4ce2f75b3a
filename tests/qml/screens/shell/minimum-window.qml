import QtQml

// The empty window at its minimum size.
QtObject {
    function prepare(backend, window) {
        backend.activated = true
        backend.status = "E2EE-синхронизация активна"
        window.width = window.minimumWidth
        window.height = window.minimumHeight
    }
}
