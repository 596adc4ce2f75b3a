import QtQml
import "Actions.js" as Actions

// Joining with the link code. At the minimum window size.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, { minimum: true, status: "Сервер доступен", name: "Ноутбук", code: "MD1-7K3Q-9XHP-2M4T-VB8R-C6NW" })
    }
}
