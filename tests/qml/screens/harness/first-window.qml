import QtQml

// The first window as a fresh start shows it.
QtObject {
    function prepare(backend, window) {
        backend.status = "Проверяем сервер…"
    }
}
