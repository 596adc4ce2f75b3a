import QtQml
import "Composer.js" as Composer

// The call banner of the callee after an incoming call rang out.
QtObject {
    function prepare(backend, window) {
        Composer.call(backend, window, { phase: "missed", state: "Пропущенный звонок",
                                          detail: "Вы не ответили на входящий звонок" })
    }
}
