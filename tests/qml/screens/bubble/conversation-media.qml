import QtQml
import "Conversation.js" as Conversation

// The same conversation around the photo and the video.
QtObject {
    function prepare(backend, window) {
        const host = Conversation.build(backend, window, false)
        host.stickToEnd = false
        host.positionViewAtIndex(9, 1)
    }
}
