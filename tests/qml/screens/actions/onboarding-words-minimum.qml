import QtQml
import "Actions.js" as Actions

// The words to compare. At the minimum window size.
QtObject {
    function prepare(backend, window) {
        Actions.onboarding(backend, window, 2, { minimum: true, words: true, status: "Сверьте слова", name: "Ноутбук" })
    }
}
