.pragma library

// Keeps the message list's ListModel in step with the backend's row keys by the fewest model
// operations: rows that stay keep their entries (and their delegates), a row that must move up
// moves once, each run of adjacent new rows is inserted at its final place in one operation,
// each run of adjacent rows that are gone is removed in one, and only a row whose stamp
// changed has its `contentStamp` role set. The model is never reset.
//
// `previous` is the array the last call returned; it stands in for the model's rows whenever
// its length matches, so the usual update reads no model row at all. It is only read: the
// snapshot returned is a new array, or `previous` itself when nothing changed.

// A dictionary with no inherited keys: every id text, "__proto__" included, is an own key.
function idTable() {
    return Object.create(null)
}

function record(eventId, contentStamp) {
    return { eventId: eventId, contentStamp: contentStamp }
}

// The row keys of `text`, the backend's JSON array of {contentStamp, eventId} objects, as
// {text, pieces, rows}. The entries that the text shares at its start and at its end with
// `previous` (the last result, or null) are taken over parsed, and only the text between them
// is parsed, so an update parses what it changed. The entries are split apart at the text
// between two objects; when a value holds that text too, the whole text is parsed instead.
function parseRowKeys(text, previous) {
    if (previous && previous.text === text)
        return previous
    const whole = () => ({ text: text, pieces: null, rows: JSON.parse(text) })
    if (!text.startsWith("[{") || !text.endsWith("}]"))
        return whole()
    const pieces = text.slice(2, -2).split("},{")
    const before = previous && previous.pieces !== null ? previous : { pieces: [], rows: [] }
    const shorter = Math.min(pieces.length, before.pieces.length)
    let head = 0
    while (head < shorter && pieces[head] === before.pieces[head])
        ++head
    let tail = 0
    while (tail < shorter - head
           && pieces[pieces.length - 1 - tail] === before.pieces[before.pieces.length - 1 - tail])
        ++tail
    const middle = pieces.slice(head, pieces.length - tail)
    const parsed = middle.length > 0 ? JSON.parse("[{" + middle.join("},{") + "}]") : []
    if (parsed.length !== middle.length)
        return whole()
    const rows = before.rows.slice(0, head).concat(parsed,
                                                   before.rows.slice(before.rows.length - tail))
    return { text: text, pieces: pieces, rows: rows }
}

function currentRows(model, previous) {
    if (Array.isArray(previous) && previous.length === model.count)
        return previous
    const rows = new Array(model.count)
    for (let i = 0; i < model.count; ++i) {
        const row = model.get(i)
        rows[i] = record(row.eventId, row.contentStamp)
    }
    return rows
}

// Gives model row `at` the stamp of `row`, in the model and in the snapshot.
function restamp(model, snapshot, at, row) {
    model.setProperty(at, "contentStamp", row.contentStamp)
    snapshot[at] = record(row.eventId, row.contentStamp)
}

function reconcile(model, rows, previous) {
    // The model's rows as they are before any change; read, never changed.
    const current = currentRows(model, previous)
    const shorter = Math.min(current.length, rows.length)

    // Rows that keep their places at both ends are neither removed, inserted nor moved, and
    // their ids occur nowhere in between, so the lookups cover only the rows between them: an
    // update of stamps alone, or a page of older rows, builds no table of the whole history.
    // Their stamps are compared on the way; the changes are made where the placement pass would
    // make them: the leading rows' after any removal, the trailing rows' last.
    let head = 0
    const leadingStale = []
    for (; head < shorter; ++head) {
        const kept = current[head]
        const row = rows[head]
        if (kept.eventId !== row.eventId)
            break
        if (kept.contentStamp !== row.contentStamp)
            leadingStale.push(head)
    }
    if (head === current.length && head === rows.length && leadingStale.length === 0)
        return current
    let tail = 0
    const trailingStale = []
    for (; tail < shorter - head; ++tail) {
        const kept = current[current.length - 1 - tail]
        const row = rows[rows.length - 1 - tail]
        if (kept.eventId !== row.eventId)
            break
        if (kept.contentStamp !== row.contentStamp)
            trailingStale.push(rows.length - 1 - tail)
    }

    const placedEnd = rows.length - tail
    const wanted = idTable()
    for (let i = head; i < placedEnd; ++i)
        wanted[rows[i].eventId] = true
    const existing = idTable()

    // From the end down, so the rows not yet visited keep their positions; each run of
    // adjacent rows that go is one removal. The rows between the ends that stay are collected
    // in their model order.
    const staying = []
    let goneEnd = -1  // one past the run of rows to remove that ends the walk so far
    for (let at = current.length - tail - 1; at >= head; --at) {
        const eventId = current[at].eventId
        if (wanted[eventId] === true) {
            if (goneEnd >= 0)
                model.remove(at + 1, goneEnd - at - 1)
            goneEnd = -1
            existing[eventId] = true
            staying.push(current[at])
        } else if (goneEnd < 0) {
            goneEnd = at + 1
        }
    }
    if (goneEnd >= 0)
        model.remove(head, goneEnd - head)
    staying.reverse()

    // Each step places `rows[at]` at `at`, the end of `placed`: the model holds `placed`, then
    // the rows of `staying` from `next` on, then the trailing rows.
    const placed = current.slice(0, head)
    for (let i = 0; i < leadingStale.length; ++i)
        restamp(model, placed, leadingStale[i], rows[leadingStale[i]])
    // New rows are gathered while they follow each other and inserted as one run before the
    // next row that stays is placed (inserted one by one, each would renumber every row below).
    let next = 0
    let run = []
    const insertRun = () => {
        if (run.length > 0)
            model.insert(placed.length - run.length, run)
        run = []
    }
    for (let at = head; at < placedEnd; ++at) {
        const row = rows[at]
        if (existing[row.eventId] !== true) {
            run.push(row)
            existing[row.eventId] = true
            placed.push(record(row.eventId, row.contentStamp))
            continue
        }
        insertRun()
        if (staying[next].eventId === row.eventId) {
            placed.push(staying[next++])
        } else {
            let from = next + 1
            while (staying[from].eventId !== row.eventId)
                ++from
            model.move(at + from - next, at, 1)
            placed.push(staying.splice(from, 1)[0])
        }
        if (placed[at].contentStamp !== row.contentStamp)
            restamp(model, placed, at, row)
    }
    insertRun()
    const snapshot = placed.concat(current.slice(current.length - tail))
    for (let i = trailingStale.length - 1; i >= 0; --i)
        restamp(model, snapshot, trailingStale[i], rows[trailingStale[i]])
    return snapshot
}
