.pragma library

// Rows for the timeline tests: message rows of the double and conversation rows to hold them.

const kConversationId = "00000000-0000-4000-8000-0000000000c1"

// The event id of message `n`, a UUID text.
function eventId(n) {
    const digits = String(n)
    return "00000000-0000-4000-8000-" + "0".repeat(12 - digits.length) + digits
}

// Text messages `from` to `to` - 1, each with its own body; `fields` are added to every row.
function textRows(from, to, fields) {
    const rows = []
    for (let n = from; n < to; ++n) {
        const row = { event_id: eventId(n), content_kind: "text", body: "Сообщение " + n,
                      plain_text: "Сообщение " + n, markdown_html: "Сообщение " + n,
                      time: "12:00", is_own: n % 3 === 0 }
        for (const key in fields)
            row[key] = fields[key]
        rows.push(row)
    }
    return rows
}

function conversation(id) {
    return { id: id === undefined ? kConversationId : id, title: "Анна", preview: "",
             peer_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455", time: "", safety_code: "" }
}

// Shows `rows` as the selected conversation's messages, `total` of them stored.
function show(backend, rows, total, conversationId) {
    backend.script_conversations([conversation(conversationId)])
    backend.script_messages(rows, total === undefined ? rows.length : total)
    backend.reload()
}

// The double's calls of `name`, their arguments each.
function calls(backend, name) {
    return backend.calls().filter(call => call.name === name).map(call => call.arguments)
}
