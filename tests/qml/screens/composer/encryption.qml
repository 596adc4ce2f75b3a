import QtQml
import "Composer.js" as Composer

// The encryption banner while E2EE is not ready, over a call's outcome.
QtObject {
    function prepare(backend, window) {
        Composer.call(backend, window, { phase: "declined", state: "Звонок отклонён" })
        backend.e2ee_ready = false
    }
}
