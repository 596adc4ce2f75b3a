import QtQml
import "Actions.js" as Actions

// The words after the system's check was refused: they stay for another try. At the minimum
// window size, with the refusal in the status line.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, {
            minimum: true, words: true, state: "presence_unavailable", name: "Ноутбук",
            status: "Системная проверка пользователя не подтверждена" })
    }
}
