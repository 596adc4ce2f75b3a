import QtQml

// The first window after a restored session, with a conversation loaded.
QtObject {
    function prepare(backend, window) {
        backend.script_conversations([{ id: "c1", title: "Проект", preview: "Привет" }])
        backend.script_messages([{ event_id: "m1", body: "Привет", created_at_ms: Date.now() }], 1)
        backend.reload()
        backend.activated = true
        backend.status = "Сессия восстановлена · E2EE запускается"
    }
}
