import QtQml
import "Actions.js" as Actions

// Joining with the link code.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, { minimum: false, status: "Сервер доступен", name: "Ноутбук", code: "MD1-7K3Q-9XHP-2M4T-VB8R-C6NW" })
    }
}
