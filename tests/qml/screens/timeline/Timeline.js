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

// A ready backend with `conversation` alone in the list, opened at `savedIndex` (-1: the end).
function open(backend, window, width, savedIndex, conversation) {
    backend.activated = true
    backend.reduced_motion = true
    backend.online = true
    backend.e2ee_ready = true
    backend.status = ""
    window.width = width
    backend.script_result("restore_message_index", savedIndex)
    backend.script_result("restore_message_offset", 0)
    backend.script_conversations([conversation])
}

function show(backend, window, width, savedIndex) {
    open(backend, window, width, savedIndex,
         { id: "00000000-0000-4000-8000-0000000000a1",
           title: window.tr("Анна Смирнова", "Anna Smith"), preview: "", time: "",
           peer_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455", safety_code: "" })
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


// A group of three people: runs of each member's texts and own ones between them, every
// incoming row carrying its sender's name as the backend gives it.
function groupHistory(english, now) {
    const members = [
        { device: "a1b2c3d4-0000-4000-8000-00000000000a",
          name: english ? "Anna Smith" : "Анна Смирнова" },
        { device: "b2c3d4e5-0000-4000-8000-00000000000b", name: "Boris" },
        { device: "c3d4e5f6-0000-4000-8000-00000000000c", name: "c3d4e5f6" },
    ]
    const script = [
        [0, english ? "Morning! Who takes the keys for the site?"
                    : "Доброе утро! Кто берёт ключи от площадки?"],
        [0, english ? "I can be there by ten." : "Я могу быть к десяти."],
        [1, english ? "I'll bring the drawings and the list."
                    : "Я привезу чертежи и список."],
        [-1, english ? "Good, I'll meet you at the gate." : "Хорошо, встречу вас у ворот."],
        [2, english ? "Running late, fifteen minutes." : "Опаздываю на пятнадцать минут."],
        [2, english ? "Start without me." : "Начинайте без меня."],
        [1, english ? "We are at the site already." : "Мы уже на площадке."],
        [0, english ? "Same here." : "Я тоже."],
    ]
    return script.map(([who, plain], n) => {
        const at = now - (script.length - n) * 3 * Rows.minute
        if (who < 0)
            return Rows.text(at, true, plain)
        return Rows.text(at, false, plain, { sender_id: members[who].device,
                                             sender_name: members[who].name })
    })
}

function showGroup(backend, window, width) {
    open(backend, window, width, -1,
         { id: "00000000-0000-4000-8000-0000000000b1",
           title: window.tr("Выезд на площадку", "Site visit"),
           preview: window.tr("Я тоже.", "Same here."), time: "", peer_id: "", safety_code: "" })
    const rows = groupHistory(backend.language === "en", Date.now())
    backend.script_messages(rows, rows.length)
    backend.reload()
}

// The group with a search active, the rows reduced to those that hold the query.
function groupSearch(backend, window, width) {
    showGroup(backend, window, width)
    MainWindow.messageSearchOf(window).shown = true
    const query = window.tr("площадк", "site")
    const rows = groupHistory(backend.language === "en", Date.now())
        .filter(row => row.plain_text.indexOf(query) >= 0)
    backend.message_search_active = true
    backend.script_messages(rows, rows.length)
    backend.reload()
    MainWindow.named(window.contentItem, "messageSearchInput").text = query
}
