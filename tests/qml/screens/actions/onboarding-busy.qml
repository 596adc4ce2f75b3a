import QtQml
import "Actions.js" as Actions

// Activation while the backend works.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 1, { minimum: false, busy: true, status: "Активируем устройство…", name: "Анна", token: "inv-7K3Q9XHP" })
    }
}
