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

function restamp(model, current, at, row) {
    model.setProperty(at, "contentStamp", row.contentStamp)
    current[at] = record(row.eventId, row.contentStamp)
}

function reconcile(model, rows, previous) {
    const current = currentRows(model, previous)
    const shorter = Math.min(current.length, rows.length)

    // Rows that keep their places at both ends are neither removed, inserted nor moved, and
    // their ids occur nowhere in between, so the lookups cover only the rows between them: an
    // update of stamps alone, or a page of older rows, builds no table of the whole history.
    // The leading rows' stamps are compared on the way; their changes are made where the
    // placement pass would make them, after any removal.
    let head = 0
    const restamped = []
    for (; head < shorter; ++head) {
        const kept = current[head]
        const row = rows[head]
        if (kept.eventId !== row.eventId)
            break
        if (kept.contentStamp !== row.contentStamp)
            restamped.push(head)
    }
    let tail = 0
    while (tail < shorter - head && current[current.length - 1 - tail].eventId
           === rows[rows.length - 1 - tail].eventId)
        ++tail

    const wanted = idTable()
    for (let i = head; i < rows.length - tail; ++i)
        wanted[rows[i].eventId] = true
    const existing = idTable()

    // From the end down, so the rows not yet visited keep their positions.
    for (let at = current.length - tail - 1; at >= head; --at) {
        const eventId = current[at].eventId
        if (wanted[eventId] === true) {
            existing[eventId] = true
        } else {
            model.remove(at, 1)
            current.splice(at, 1)
        }
    }

    for (let i = 0; i < restamped.length; ++i)
        restamp(model, current, restamped[i], rows[restamped[i]])
    const placedEnd = rows.length - tail
    for (let at = head; at < rows.length; ++at) {
        const row = rows[at]
        if (at < placedEnd) {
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
        }
        if (current[at].contentStamp !== row.contentStamp)
            restamp(model, current, at, row)
    }
    return current
}
