import QtQml
import "Sidebar.js" as Sidebar

// No conversation yet: the header invites the first chat.
QtObject {
    function prepare(backend, window) {
        Sidebar.show(backend, window, 1180)
        backend.script_conversations([])
        backend.reload()
        backend.online = false
        backend.peer_online = false
    }
}
