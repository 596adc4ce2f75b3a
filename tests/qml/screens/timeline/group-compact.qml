import QtQml
import "Timeline.js" as Timeline

// The message list of a group: each member's runs under their names.
QtObject {
    function prepare(backend, window) {
        Timeline.showGroup(backend, window, 900)
    }
}
