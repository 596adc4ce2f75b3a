import QtQml
import "Composer.js" as Composer

// The call banner's plain look during a call, muted.
QtObject {
    function prepare(backend, window) {
        Composer.call(backend, window, { phase: "connected", active: true, muted: true,
                                          state: "Звонок идёт" })
    }
}
