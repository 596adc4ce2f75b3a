.pragma library
.import "../../support/MainWindow.js" as MainWindow

// The new chat dialog over a few direct chats, a group and the saved messages, for review.

function contacts(backend, window) {
    const rows = [
        [window.tr("Анна Смирнова", "Anna Smirnova"), window.tr("Созвонимся в среду?",
                                                               "Call on Wednesday?"), "a"],
        [window.tr("Команда проекта", "Project team"), window.tr("Вера: готово", "Vera: done"), ""],
        ["Boris Petrov", "", "b"],
        [window.tr("Вера Котова", "Vera Kotova"), window.tr(
            "Отправила файлы по договору и заметки со встречи",
            "Sent the contract files and the notes from the meeting"), "c"],
        [window.tr("Сохранённые", "Saved messages"), "", ""],
        [window.tr("Дмитрий", "Dmitry"), "<b>HTML</b> stays text", "d"],
        ["Елена", window.tr("Спасибо!", "Thanks!"), "e"],
        ["Жанна", "👍", "f"],
    ]
    backend.script_conversations(rows.map(([title, preview, peer], i) => ({
        id: "c" + i, title: title, preview: preview,
        peer_id: peer.length > 0 ? peer.repeat(8) + "-0000-4000-8000-000000000000" : "",
        unread: 0, time: "10:00", safety_code: "" })))
    backend.reload()
}

function open(backend, window, minimum) {
    backend.activated = true
    // The fields' borders are still fading from the first theme to the scene's: without motion
    // a theme change puts them at their colour at once.
    backend.reduced_motion = true
    const theme = backend.theme
    backend.theme = theme === "dark" ? "light" : "dark"
    backend.theme = theme
    backend.status = "E2EE-синхронизация активна"
    if (minimum) {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
    }
    contacts(backend, window)
    const layer = MainWindow.newChatOf(window)
    layer.group = false
    layer.step = 0
    layer.shown = true
}

// The group picker with the rows at `selected` (model indices) chosen.
function openPicker(backend, window, minimum, selected) {
    open(backend, window, minimum)
    const layer = MainWindow.newChatOf(window)
    layer.openGroupCreation()
    for (const index of selected)
        layer.contacts.setProperty(index, "selected", true)
    layer.selectionRevision += 1
}

// Shared with every window test.
var named = MainWindow.named
var layer = MainWindow.newChatOf
