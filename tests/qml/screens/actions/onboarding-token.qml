import QtQml
import "Actions.js" as Actions

// Activation with a token, offline, after a refusal.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 1, { minimum: false, online: false, status: "Приглашение уже использовано", name: "Анна", token: "inv-7K3Q9XHP" })
    }
}
