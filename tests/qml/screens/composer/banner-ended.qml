import QtQml
import "Composer.js" as Composer

// The call banner's plain look with a finished call's outcome.
QtObject {
    function prepare(backend, window) {
        Composer.call(backend, window, { phase: "ended", state: "Звонок завершён",
                                          detail: "Длительность 03:12" })
    }
}
