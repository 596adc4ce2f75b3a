.pragma library

// Keeps the message list's ListModel in step with the backend's row keys by the fewest model
// operations: rows that stay keep their entries (and their delegates), a row that must move up
// moves once, a new row is inserted at its final place, a row that is gone is removed, and only
// a row whose stamp changed has its `contentStamp` role set. The model is never reset.
//
// `previous` is the array the last call returned; it stands in for the model's rows whenever
// its length matches, so the usual update reads no model row at all.

// A dictionary with no inherited keys: every id text, "__proto__" included, is an own key.
function idTable() {
    return Object.create(null)
}

function record(eventId, contentStamp) {
    return { eventId: eventId, contentStamp: contentStamp }
}

function currentRows(model, previous) {
    if (Array.isArray(previous) && previous.length === model.count)
        return previous.slice()
    const rows = new Array(model.count)
    for (let i = 0; i < model.count; ++i) {
        const row = model.get(i)
        rows[i] = record(row.eventId, row.contentStamp)
    }
    return rows
}

function reconcile(model, rows, previous) {
    const current = currentRows(model, previous)
    const wanted = idTable()
    for (let i = 0; i < rows.length; ++i)
        wanted[rows[i].eventId] = true
    const existing = idTable()

    // From the end down, so the rows not yet visited keep their positions.
    for (let at = current.length - 1; at >= 0; --at) {
        const eventId = current[at].eventId
        if (wanted[eventId] === true) {
            existing[eventId] = true
        } else {
            model.remove(at, 1)
            current.splice(at, 1)
        }
    }

    for (let at = 0; at < rows.length; ++at) {
        const row = rows[at]
        if (existing[row.eventId] !== true) {
            model.insert(at, row)
            current.splice(at, 0, record(row.eventId, row.contentStamp))
            existing[row.eventId] = true
            continue
        }
        if (current[at].eventId !== row.eventId) {
            let from = at + 1
            while (current[from].eventId !== row.eventId)
                ++from
            model.move(from, at, 1)
            current.splice(at, 0, current.splice(from, 1)[0])
        }
        if (current[at].contentStamp !== row.contentStamp) {
            model.setProperty(at, "contentStamp", row.contentStamp)
            current[at] = record(row.eventId, row.contentStamp)
        }
    }
    return current
}
