import QtQml
import "Timeline.js" as Timeline

// The message list: a message search with its matches.
QtObject {
    function prepare(backend, window) {
        Timeline.search(backend, window, 1180)
    }
}
