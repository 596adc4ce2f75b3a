import QtQml
import "Actions.js" as Actions

// The welcome step.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 0, { minimum: false })
    }
}
