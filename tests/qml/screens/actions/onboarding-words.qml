import QtQml
import "Actions.js" as Actions

// The words to compare.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, { minimum: false, words: true, status: "Сверьте слова", name: "Ноутбук" })
    }
}
