.pragma library
.import "../support/MainWindow.js" as MainWindow

// What the services' tests share: the window's parts, the backend's answers and its rows.

var popupNamed = MainWindow.popupNamed

// Shared with every window test.
var named = MainWindow.named

// Message rows with event ids "<prefix>0", "<prefix>1", …; voice notes and attachments where
// `extra(index)` says so.
function rows(prefix, count, extra) {
    const made = []
    for (let index = 0; index < count; ++index) {
        const row = { event_id: prefix + index, body: prefix + index }
        Object.assign(row, extra ? extra(index) : {})
        made.push(row)
    }
    return made
}

// One conversation holding `messages`, as the backend shows it after a reload.
function showConversation(backend, id, messages) {
    backend.script_conversations([{ id: id, title: id }])
    backend.script_messages(messages, messages.length)
    backend.reload()
}

// Publishes a fetched note as the backend does: a URL equal to the one already published is
// preceded by "", so that the window sees a change for every fetch.
function publishVoice(backend, url) {
    if (backend.voice_player_source === url)
        backend.voice_player_source = ""
    backend.voice_player_source = url
}

function callsOf(backend, name) {
    return backend.calls().filter(call => call.name === name).map(call => call.arguments)
}
