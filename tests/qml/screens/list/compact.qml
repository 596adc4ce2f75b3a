import QtQml
import "List.js" as List

// The conversation list and the footer, with a profile, in the compact layout.
QtObject {
    function prepare(backend, window) {
        List.show(backend, window, 900, true)
    }
}
