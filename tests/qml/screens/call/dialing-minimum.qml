import QtQml
import "Call.js" as Call

// An outgoing call ringing, with no clock before the connection, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Call.open(backend, window, "dialing", true)
    }
}
