.pragma library

// Keeps the message list's ListModel in step with the backend's row keys by the fewest model
// operations: rows that stay keep their entries (and their delegates), a row that must move up
// moves once, each run of adjacent new rows is inserted at its final place in one operation,
// each run of adjacent rows that are gone is removed in one, and only a row whose stamp
// changed has its `contentStamp` role set. The model is never reset.
//
// `previous` is the array the last call returned; it stands in for the model's rows whenever
// its length matches, so the usual update reads no model row at all. It is only read: the
// snapshot returned is a new array, or `previous` itself when nothing changed. `kept`, when
// given, lists runs [at, from, length] of rows that hold the ids and stamps of `previous`'s
// rows `from` on at `at` on (see applyRowKeyChanges): a run is taken whole, never compared row
// by row, so an update costs what changed, not what is loaded.
//
// `settle`, when given, is called between two insertions, removals or moves, so that the view
// of the model takes each one before the next: a list view handed several of them at once lays
// its rows out wrongly (delegates that keep the index of a row that moved away, rows in view
// with no delegate, two delegates at one place). Role changes need no such step.

// A dictionary with no inherited keys: every id text, "__proto__" included, is an own key.
function idTable() {
    return Object.create(null)
}

function record(eventId, contentStamp) {
    return { eventId: eventId, contentStamp: contentStamp }
}

// How far from the first row that differs a shifted run is looked for: further than the few
// rows that new messages drop at the front of a full page.
const lookAhead = 64

// The row keys after `text`, the backend's JSON object of what changed since the keys
// `previous` (the last result, or null) were taken: {generation, rows, kept}. `rows` are the
// rows in order, those of each kept run taken over from `previous` as the objects parsed then,
// so an update parses only the entries it changed; `kept` holds the runs as `reconcile` takes
// them. null when a run does not fit the rows of `previous`: the caller asks for every entry.
function applyRowKeyChanges(text, previous) {
    const changes = JSON.parse(text)
    const before = previous !== null ? previous.rows : []
    const parts = []
    let at = 0      // the position of the next row
    let from = 0    // the first row of `before` that a later run may take
    let fresh = 0   // the next entry of changes.rows
    for (const [start, first, length] of changes.kept) {
        if (![start, first, length].every(Number.isInteger) || start < at || first < from
                || length <= 0 || first + length > before.length
                || fresh + start - at > changes.rows.length)
            return null
        parts.push(changes.rows.slice(fresh, fresh + start - at),
                   before.slice(first, first + length))
        fresh += start - at
        at = start + length
        from = first + length
    }
    parts.push(changes.rows.slice(fresh))
    return { generation: changes.generation, rows: [].concat(...parts), kept: changes.kept }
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

// No shifted run: `from` and `to` lie before every row.
const noRun = { from: -2, to: -2, length: 0 }

// The kept runs of `kept` (see reconcile), to be found by where they start or end in both
// lists, and the longest part of one between two bounds.
function keptRuns(kept) {
    const starts = new Map()
    const ends = new Map()
    for (const run of kept) {
        starts.set(run[0], run)
        ends.set(run[0] + run[2], run)
    }
    return {
        // The length of the run that starts at `at` in the rows and `from` in the snapshot, or 0.
        startingAt: (at, from) => {
            const run = starts.get(at)
            return run !== undefined && run[1] === from ? run[2] : 0
        },
        // The length of the run that ends before `at` and `from`, or 0.
        endingAt: (at, from) => {
            const run = ends.get(at)
            return run !== undefined && run[1] + run[2] === from ? run[2] : 0
        },
        // The longest run within rows `head` to `placedEnd` and snapshot rows `head` to
        // `keptEnd`, cut to them, as a shifted run whose stamps are known to be the same;
        // `noRun` when none is left.
        longestWithin: (head, keptEnd, placedEnd) => {
            let longest = noRun
            for (const [at, from, length] of kept) {
                const cut = Math.max(0, head - at, head - from)
                const end = Math.min(length, placedEnd - at, keptEnd - from)
                if (end - cut > longest.length)
                    longest = { from: from + cut, to: at + cut, length: end - cut, same: true }
            }
            return longest
        },
    }
}

// The longest run of rows that `current` and `rows` hold in the same order from `from` and
// `to` on, within their ends `keptEnd` and `placedEnd`, where one of the two starts at `head`
// and the other at most `lookAhead` rows later: the rows that stay when the oldest rows are
// dropped, or when rows are brought in before them. `noRun` when there is none.
function shiftedRun(current, rows, head, keptEnd, placedEnd) {
    if (head >= keptEnd || head >= placedEnd)
        return noRun
    const ids = (list, end) => list.slice(head, Math.min(end, head + 1 + lookAhead))
                                   .map(row => row.eventId)
    let from = ids(current, keptEnd).indexOf(rows[head].eventId, 1)
    let to = 0
    if (from < 0) {
        from = 0
        to = ids(rows, placedEnd).indexOf(current[head].eventId, 1)
        if (to < 0)
            return noRun
    }
    from += head
    to += head
    let length = 0
    while (from + length < keptEnd && to + length < placedEnd
           && current[from + length].eventId === rows[to + length].eventId)
        ++length
    return { from: from, to: to, length: length }
}

// Whether a row of `list` from `from` to `to` is wanted as part `part`.
function wantedIn(wanted, list, from, to, part) {
    for (let i = from; i < to; ++i) {
        if (wanted[list[i].eventId] === part)
            return true
    }
    return false
}

function reconcile(model, rows, previous, kept, settle = () => {}) {
    // The model's rows as they are before any change; read, never changed.
    const current = currentRows(model, previous)
    const shorter = Math.min(current.length, rows.length)
    const runs = keptRuns(current === previous && Array.isArray(kept) ? kept : [])

    // Rows that keep their places at both ends are neither removed, inserted nor moved, and
    // their ids occur nowhere in between, so the lookups cover only the rows between them: an
    // update of stamps alone, or a page of older rows, builds no table of the whole history.
    // Their stamps are compared on the way; the changes are made where the placement pass would
    // make them: the leading rows' after any removal, the trailing rows' last.
    let head = 0
    const leadingStale = []
    for (; head < shorter; ++head) {
        const same = runs.startingAt(head, head)
        if (same > 0) {
            head += same - 1
            continue
        }
        const held = current[head]
        const row = rows[head]
        if (held.eventId !== row.eventId)
            break
        if (held.contentStamp !== row.contentStamp)
            leadingStale.push(head)
    }
    if (head === current.length && head === rows.length && leadingStale.length === 0)
        return current
    let tail = 0
    const trailingStale = []
    for (; tail < shorter - head; ++tail) {
        const same = runs.endingAt(rows.length - tail, current.length - tail)
        if (same > 0) {
            tail += Math.min(same, shorter - head - tail) - 1
            continue
        }
        const held = current[current.length - 1 - tail]
        const row = rows[rows.length - 1 - tail]
        if (held.eventId !== row.eventId)
            break
        if (held.contentStamp !== row.contentStamp)
            trailingStale.push(rows.length - 1 - tail)
    }

    const placedEnd = rows.length - tail
    const keptEnd = current.length - tail
    const wanted = idTable()
    const mark = (from, to, part) => {
        for (let i = from; i < to; ++i)
            wanted[rows[i].eventId] = part
    }
    // The run of rows between the ends that keep their order at an offset (see `shiftedRun`)
    // is neither removed, inserted nor moved either, as long as no row before it comes from
    // after it or the other way round; the lookups then cover only the rows around it.
    let shifted = runs.longestWithin(head, keptEnd, placedEnd)
    if (shifted === noRun)
        shifted = shiftedRun(current, rows, head, keptEnd, placedEnd)
    if (shifted !== noRun) {
        mark(head, shifted.to, "before")
        mark(shifted.to + shifted.length, placedEnd, "after")
        if (wantedIn(wanted, current, head, shifted.from, "after")
                || wantedIn(wanted, current, shifted.from + shifted.length, keptEnd, "before"))
            shifted = noRun
    }
    if (shifted === noRun)
        mark(head, placedEnd, "between")
    const existing = idTable()
    // Each insertion, removal and move after the first is made once the view took the one
    // before (see `settle`).
    let changed = false
    const change = operation => {
        if (changed)
            settle()
        operation()
        changed = true
    }

    // The rows between the ends are walked from the last up: each run of adjacent rows that go
    // is noted, and the rows that stay, but for the shifted run, are collected.
    const staying = []
    const gone = []   // runs [first, length] of rows that go, the lowest last
    let goneEnd = -1  // one past the run of rows that go that ends the walk so far
    const endGone = at => {
        if (goneEnd >= 0)
            gone.push([at + 1, goneEnd - at - 1])
        goneEnd = -1
    }
    for (let at = keptEnd - 1; at >= head; --at) {
        const eventId = current[at].eventId
        if (at === shifted.from + shifted.length - 1) {
            endGone(at)
            at = shifted.from
        } else if (wanted[eventId] !== undefined) {
            endGone(at)
            existing[eventId] = true
            staying.push(current[at])
        } else if (goneEnd < 0) {
            goneEnd = at + 1
        }
    }
    endGone(head - 1)
    staying.reverse()
    // The runs go from the top one down, each from where it lies once the runs above it are
    // gone: a view that follows the end then fills the room they leave with rows that stay.
    let removedAbove = 0
    for (let k = gone.length - 1; k >= 0; --k) {
        change(() => model.remove(gone[k][0] - removedAbove, gone[k][1]))
        removedAbove += gone[k][1]
    }

    // Each step places `rows[at]` at `at`, the end of `placed`: the model holds `placed`, then
    // the rows of `staying` from `next` on (with the shifted run among them), then the trailing
    // rows.
    let placed = current.slice(0, head)
    for (let i = 0; i < leadingStale.length; ++i)
        restamp(model, placed, leadingStale[i], rows[leadingStale[i]])
    // New rows are gathered while they follow each other and inserted as one run before the
    // next row that stays is placed (inserted one by one, each would renumber every row below).
    let next = 0
    let run = []
    const insertRun = () => {
        if (run.length > 0)
            change(() => model.insert(placed.length - run.length, run))
        run = []
    }
    for (let at = head; at < placedEnd; ++at) {
        const row = rows[at]
        const inShifted = at - shifted.to
        if (inShifted >= 0 && inShifted < shifted.length) {
            insertRun()
            if (shifted.same) {
                // A kept run: placed whole, its stamps the same.
                placed = placed.concat(current.slice(shifted.from, shifted.from + shifted.length))
                at += shifted.length - 1
                continue
            }
            placed.push(current[shifted.from + inShifted])
        } else if (existing[row.eventId] !== true) {
            run.push(row)
            existing[row.eventId] = true
            placed.push(record(row.eventId, row.contentStamp))
            continue
        } else {
            insertRun()
            if (staying[next].eventId === row.eventId) {
                placed.push(staying[next++])
            } else {
                let from = next + 1
                while (staying[from].eventId !== row.eventId)
                    ++from
                change(() => model.move(at + from - next, at, 1))
                placed.push(staying.splice(from, 1)[0])
            }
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
