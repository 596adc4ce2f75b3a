.pragma library
.import "../support/MainWindow.js" as MainWindow

// The message action menu's rows and parts as the tests reach them.

var named = MainWindow.named

// A message row of the double: an incoming text with a Markdown source unless `fields` says
// otherwise.
function row(id, fields) {
    const base = { event_id: id, body: "<p><b>bold</b> text</p>", plain_text: "bold text",
                   markdown_source: "**bold** text", content_kind: "text", is_own: false,
                   is_failed: false }
    return Object.assign(base, fields || {})
}

// Shows `rows` in the selected conversation of the double.
function script(backend, rows) {
    backend.script_conversations([{ id: "c0", title: "Анна", preview: "", peer_id: "p0",
                                    unread: 0, time: "10:00", safety_code: "" }])
    backend.script_messages(rows, rows.length)
    backend.reload()
}

// The texts of the menu's shown items, top to bottom.
function shownTexts(menu) {
    const texts = []
    for (let i = 0; i < menu.count; ++i) {
        const item = menu.itemAt(i)
        if (item.visible)
            texts.push(item.text)
    }
    return texts
}

// The menu item showing `text`, shown or not.
function item(menu, text) {
    for (let i = 0; i < menu.count; ++i) {
        if (menu.itemAt(i).text === text)
            return menu.itemAt(i)
    }
    return null
}
