import QtQml
import "Call.js" as Call

// A connected call with the own microphone off, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Call.open(backend, window, "muted", true)
    }
}
