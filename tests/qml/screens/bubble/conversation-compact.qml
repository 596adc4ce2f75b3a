import QtQml
import "Conversation.js" as Conversation

// Every kind of row in a compact window, scrolled to the newest.
QtObject {
    function prepare(backend, window) {
        Conversation.build(backend, window, true)
    }
}
