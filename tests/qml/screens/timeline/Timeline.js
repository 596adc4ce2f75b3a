.pragma library
.import "../../support/MainWindow.js" as MainWindow
.import "../bubble/Conversation.js" as Conversation
.import "../../bubble/Rows.js" as Rows

// The message list of the main window over a seeded conversation: forty texts of both sides
// before the rows of every kind, opened at the end, in the middle of its history or with a
// search active; `width` chooses the window's width.

function history(english) {
    const rows = Conversation.rows(Date.now(), english)
    const first = rows[0].created_at_ms
    const older = []
    for (let n = 1; n <= 40; ++n) {
        const text = english ? "Note number " + n + " about the site visit"
                             : "Заметка номер " + n + " о выезде на площадку"
        older.push(Rows.text(first - (41 - n) * Rows.minute, n % 4 < 2, text))
    }
    return older.concat(rows)
}

function show(backend, window, width, savedIndex) {
    backend.activated = true
    backend.reduced_motion = true
    backend.online = true
    backend.e2ee_ready = true
    backend.status = ""
    window.width = width
    backend.script_result("restore_message_index", savedIndex)
    backend.script_result("restore_message_offset", 0)
    backend.script_conversations([
        { id: "00000000-0000-4000-8000-0000000000a1",
          title: window.tr("Анна Смирнова", "Anna Smith"), preview: "", time: "",
          peer_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455", safety_code: "" },
    ])
    const rows = history(backend.language === "en")
    backend.script_messages(rows, rows.length + 50)
    backend.reload()
    backend.peer_online = true
    backend.peer_presence = "в сети"
}

// The search bar open with a query, the rows reduced to the texts that hold it.
function search(backend, window, width) {
    show(backend, window, width, -1)
    MainWindow.messageSearchOf(window).shown = true
    const query = window.tr("площадк", "site")
    const rows = history(backend.language === "en")
        .filter(row => row.content_kind === "text" && row.plain_text.indexOf(query) >= 0)
        .slice(-6)
    backend.message_search_active = true
    backend.script_messages(rows, rows.length)
    backend.reload()
    MainWindow.named(window.contentItem, "messageSearchInput").text = query
}

