import QtQml
import "Actions.js" as Actions

// The welcome step. At the minimum window size.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 0, { minimum: true })
    }
}
