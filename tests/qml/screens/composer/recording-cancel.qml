import QtQml
import "Composer.js" as Composer

// A held recording dragged left: the cancel armed.
QtObject {
    function prepare(backend, window) {
        Composer.record(backend, window, false, true)
    }
}
