import QtQml
import "Composer.js" as Composer

// A held recording: the row with its hint.
QtObject {
    function prepare(backend, window) {
        Composer.record(backend, window, false, false)
    }
}
