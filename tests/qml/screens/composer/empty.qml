import QtQml
import "Composer.js" as Composer

// The composer empty, with the microphone.
QtObject {
    function prepare(backend, window) {
        Composer.show(backend, window)
    }
}
