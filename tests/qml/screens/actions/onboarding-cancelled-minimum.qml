import QtQml
import "Actions.js" as Actions

// The cancelled link at the window's minimum size: the notice, the field and the action fit.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, { minimum: true, state: "cancelled",
                                                 status: "Подключение отменено на доверенном устройстве",
                                                 name: "Ноутбук",
                                                 code: "MD1-7K3Q-9XHP-2M4T-VB8R-C6NW-1J5D" })
    }
}
