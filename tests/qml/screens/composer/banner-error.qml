import QtQml
import "Composer.js" as Composer

// The call banner's error look after a call failed to start.
QtObject {
    function prepare(backend, window) {
        Composer.call(backend, window, { phase: "privacy_error",
                                          detail: "Звонки доступны только в личных чатах" })
    }
}
