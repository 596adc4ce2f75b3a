import QtQml
import "List.js" as List

// The conversation list and the footer, without a profile.
QtObject {
    function prepare(backend, window) {
        List.show(backend, window, 1180, false)
    }
}
