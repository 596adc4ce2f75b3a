import QtQml
import "Call.js" as Call

// A connected call with the other party speaking, at the default size.
QtObject {
    function prepare(backend, window) {
        Call.open(backend, window, "connected", false)
    }
}
