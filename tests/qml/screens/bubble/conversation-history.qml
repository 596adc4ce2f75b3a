import QtQml
import "Conversation.js" as Conversation

// The same conversation from its oldest row: day chips, grouped runs and call rows.
QtObject {
    function prepare(backend, window) {
        const host = Conversation.build(backend, window, false)
        host.stickToEnd = false
        host.positionViewAtBeginning()
    }
}
