import QtQml
import "Timeline.js" as Timeline

// The message list: the conversation read from the middle of its history.
QtObject {
    function prepare(backend, window) {
        Timeline.show(backend, window, 1180, 30)
    }
}
