import QtQml
import "Call.js" as Call

// An outgoing call ringing, its clock running, at the minimum size.
QtObject {
    function prepare(backend, window) {
        Call.open(backend, window, "dialing", true)
    }
}
