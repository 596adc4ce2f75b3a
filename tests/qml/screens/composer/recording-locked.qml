import QtQml
import "Composer.js" as Composer

// A locked recording with its Cancel control and the send icon.
QtObject {
    function prepare(backend, window) {
        Composer.record(backend, window, true, false)
    }
}
