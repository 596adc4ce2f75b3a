import QtQml
import "Actions.js" as Actions

// The trusted device cancelled while the words were shown: the code entry returns with a
// notice of what to do.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, { minimum: false, state: "cancelled",
                                                 status: "Подключение отменено на доверенном устройстве",
                                                 name: "Ноутбук",
                                                 code: "MD1-7K3Q-9XHP-2M4T-VB8R-C6NW-1J5D" })
    }
}
