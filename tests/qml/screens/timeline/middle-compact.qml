import QtQml
import "Timeline.js" as Timeline

// The message list: the middle of the history in the compact layout.
QtObject {
    function prepare(backend, window) {
        Timeline.show(backend, window, 900, 30)
    }
}
