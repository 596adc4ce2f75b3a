import QtQml
import "Timeline.js" as Timeline

// The message list: a message search in the compact layout.
QtObject {
    function prepare(backend, window) {
        Timeline.search(backend, window, 900)
    }
}
