import QtQml
import "Timeline.js" as Timeline

// The message list of a group: each member's runs under their names, with a search active.
QtObject {
    function prepare(backend, window) {
        Timeline.groupSearch(backend, window, 1180)
    }
}
