.pragma library
.import "../../support/MainWindow.js" as MainWindow

// The window with three chats, the first one selected, for review of the sidebar and the chat
// pane; `width` chooses the window's width.
function show(backend, window, width) {
    backend.activated = true
    backend.reduced_motion = true
    backend.online = true
    backend.e2ee_ready = true
    backend.status = "E2EE-синхронизация активна"
    window.width = width
    backend.script_conversations([
        { id: "00000000-0000-4000-8000-0000000000a1",
          title: window.tr("Анна Смирнова", "Anna Smith"), preview: "", time: "",
          peer_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
          safety_code: "31415 92653 58979 32384\n62643 38327 95028 84197" },
        { id: "00000000-0000-4000-8000-0000000000a2", title: window.tr("Команда", "Team"),
          preview: "", time: "", peer_id: "", safety_code: "" },
    ])
    backend.reload()
    backend.peer_online = true
    backend.peer_presence = "в сети"
}

// The window's popup of that object name.
function popup(window, name) {
    const children = window.contentData
    for (let i = 0; i < children.length; ++i) {
        if (children[i] && children[i].objectName === name)
            return children[i]
    }
    return null
}

// Opens the message search bar with a query in the mode given.
function search(backend, window, fuzzy) {
    show(backend, window, 1180)
    MainWindow.messageSearchOf(window).fuzzy = fuzzy
    MainWindow.messageSearchOf(window).shown = true
    MainWindow.named(window.contentItem, "messageSearchInput").text = window.tr("привет", "hello")
}


// Activates an entry of the chat menu as a click does.
function chooseFromChatMenu(window, entry) {
    MainWindow.named(popup(window, "chatMenu").contentItem, entry).activated()
}
