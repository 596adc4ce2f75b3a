import QtQml
import "List.js" as List

// The conversation list and the footer, with a profile, at the default width.
QtObject {
    function prepare(backend, window) {
        List.show(backend, window, 1180, true)
    }
}
