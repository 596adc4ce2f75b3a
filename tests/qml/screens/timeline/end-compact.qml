import QtQml
import "Timeline.js" as Timeline

// The message list: the end of the conversation in the compact layout.
QtObject {
    function prepare(backend, window) {
        Timeline.show(backend, window, 900, -1)
    }
}
