.pragma library
.import "../support/MainWindow.js" as MainWindow

// The new chat dialog's parts as the tests reach them.

// Shared with every window test.
var named = MainWindow.named

// The instantiated rows of the contact list in model order.
function rows(list) {
    const found = []
    const children = list.contentItem.children
    for (let i = 0; i < children.length; ++i) {
        if (children[i].objectName === "contactRow")
            found.push(children[i])
    }
    return found.sort((a, b) => a.index - b.index)
}

// Opens the dialog as the sidebar's new chat button does.
function openDirect(window) {
    MainWindow.newChatOf(window).openDirect()
}

// Conversation rows of the double: [title, preview, peer_id] each.
function conversations(backend, entries) {
    backend.script_conversations(entries.map(([title, preview, peer], i) => ({
        id: "c" + i, title: title, preview: preview, peer_id: peer, unread: 0, time: "10:00",
        safety_code: "" })))
    backend.reload()
}
