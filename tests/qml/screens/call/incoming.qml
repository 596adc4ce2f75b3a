import QtQml
import "Call.js" as Call

// An offer ringing, at the default size.
QtObject {
    function prepare(backend, window) {
        Call.open(backend, window, "incoming", false)
    }
}
