import QtQml
import "Composer.js" as Composer

// The call banner's incoming look with Answer and Decline.
QtObject {
    function prepare(backend, window) {
        Composer.call(backend, window, { phase: "incoming", incoming: true, state: "Входящий звонок" })
    }
}
