import QtQml
import "Timeline.js" as Timeline

// The message list: the end of the conversation at the default width.
QtObject {
    function prepare(backend, window) {
        Timeline.show(backend, window, 1180, -1)
    }
}
