import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/TimelineModel.js" as TimelineModel
import "Timeline.js" as Timeline

// The reconciliation of the timeline model with the backend's row keys, watched through the
// model's own change signals: which operations a change of the rows costs, and that the model
// ends as the backend's rows whatever snapshot it is given.
ZbTestCase {
    id: testCase
    name: "TimelineModel"

    property var backend: null

    Component {
        id: backendComponent
        ChatBackend {}
    }

    // A model with a log of every change signal it raises, and the event ids of the rows each
    // kind of change touched.
    Component {
        id: watchedModel
        ListModel {
            id: model
            property var log: []
            property var touched: ({ insert: [], remove: [], stamp: [] })
            function note(kind, first, last) {
                for (let i = first; i <= last; ++i)
                    touched[kind].push(get(i).eventId)
            }
            onRowsInserted: (parent, first, last) => {
                log.push("insert " + first + "-" + last)
                note("insert", first, last)
            }
            onRowsAboutToBeRemoved: (parent, first, last) => note("remove", first, last)
            onRowsRemoved: (parent, first, last) => log.push("remove " + first + "-" + last)
            onRowsMoved: (parent, first, last, destination, row) =>
                log.push("move " + first + "-" + last + " to " + row)
            onDataChanged: (topLeft, bottomRight, roles) => {
                log.push("stamp " + topLeft.row + "-" + bottomRight.row)
                note("stamp", topLeft.row, bottomRight.row)
            }
            onModelReset: log.push("reset")
        }
    }

    // A list view over a model, its rows as high as their index and stamp make them.
    Component {
        id: viewedModel
        ListView {
            width: 400
            height: 600
            cacheBuffer: 800
            model: ListModel {}
            delegate: Rectangle {
                required property int index
                required property string contentStamp
                width: 400
                height: 40 + (index * 37 + contentStamp.length * 11) % 120
            }
        }
    }

    function init() {
        backend = createTemporaryObject(backendComponent, testCase)
    }

    // The double's row keys for these message rows.
    function keys(rows) {
        Timeline.show(backend, rows)
        return JSON.parse(backend.message_row_keys())
    }

    function contents(model) {
        const rows = []
        for (let i = 0; i < model.count; ++i)
            rows.push({ eventId: model.get(i).eventId, contentStamp: model.get(i).contentStamp })
        return rows
    }

    // The event ids of messages `from` to `to` - 1, sorted.
    function ids(from, to) {
        const out = []
        for (let n = from; n < to; ++n)
            out.push(Timeline.eventId(n))
        return out.sort()
    }

    function idsOf(numbers) {
        return numbers.map(Timeline.eventId).sort()
    }

    // How many operations of `kind` the log holds, and how many rows they cover.
    function operations(log, kind) {
        return log.filter(entry => entry.startsWith(kind)).length
    }

    function rowsCovered(log, kind) {
        let rows = 0
        for (const entry of log.filter(entry => entry.startsWith(kind))) {
            const range = entry.split(" ")[1].split("-").map(Number)
            rows += range[1] - range[0] + 1
        }
        return rows
    }

    function swapped(rows, a, b) {
        const copy = rows.slice()
        copy[a] = rows[b]
        copy[b] = rows[a]
        return copy
    }

    function edited(rows, n) {
        const copy = rows.slice()
        copy[n] = Object.assign({}, rows[n], { body: "изменено", is_edited: true })
        return copy
    }

    // A model reconciled to `before`, its log emptied.
    function modelOf(before) {
        const model = createTemporaryObject(watchedModel, testCase)
        const snapshot = TimelineModel.reconcile(model, keys(before), [])
        model.log = []
        model.touched = { insert: [], remove: [], stamp: [] }
        return { model: model, snapshot: snapshot }
    }

    // Each case names the messages inserted, removed and restamped, and how many insertions,
    // removals and moves the model sees: each run of adjacent new rows is one insertion and
    // each run of adjacent rows that are gone one removal.
    function test_operations_data() {
        const fifty = Timeline.textRows(0, 50)
        const upper = Timeline.textRows(50, 100)
        const twenty = Timeline.textRows(0, 20)
        const hundred = Timeline.textRows(0, 100)
        const none = []
        return [
            { tag: "first fill", before: [], after: fifty, inserted: ids(0, 50), removed: none,
              restamped: none, operations: [1, 0, 0] },
            { tag: "older page prepended", before: upper, after: fifty.concat(upper),
              inserted: ids(0, 50), removed: none, restamped: idsOf([50]),
              operations: [1, 0, 0] },
            { tag: "older page prepended, a row below it changed", before: upper,
              after: fifty.concat(edited(upper, 20)), inserted: ids(0, 50), removed: none,
              restamped: idsOf([50, 69, 70, 71]), operations: [1, 0, 0] },
            { tag: "middle row changed", before: fifty, after: edited(fifty, 25), inserted: none,
              removed: none, restamped: idsOf([24, 25, 26]), operations: [0, 0, 0] },
            { tag: "last row changed", before: fifty, after: edited(fifty, 49), inserted: none,
              removed: none, restamped: idsOf([48, 49]), operations: [0, 0, 0] },
            { tag: "first row changed", before: fifty, after: edited(fifty, 0), inserted: none,
              removed: none, restamped: idsOf([0, 1]), operations: [0, 0, 0] },
            { tag: "middle row removed", before: fifty,
              after: fifty.slice(0, 25).concat(fifty.slice(26)), inserted: none,
              removed: idsOf([25]), restamped: idsOf([24, 26]), operations: [0, 1, 0] },
            { tag: "two rows swapped", before: fifty, after: swapped(fifty, 10, 11),
              inserted: none, removed: none, restamped: idsOf([9, 10, 11, 12]),
              operations: [0, 0, 1] },
            { tag: "runs added and gone in two places", before: twenty,
              after: twenty.slice(0, 5).concat(Timeline.textRows(100, 103), twenty.slice(7, 13),
                                               Timeline.textRows(103, 104), twenty.slice(15)),
              inserted: ids(100, 104), removed: idsOf([5, 6, 13, 14]),
              restamped: idsOf([4, 7, 12, 15]), operations: [2, 2, 0] },
            { tag: "another conversation", before: fifty, after: upper, inserted: ids(50, 100),
              removed: ids(0, 50), restamped: none, operations: [1, 1, 0] },
            { tag: "no rows left", before: fifty, after: [], inserted: none, removed: ids(0, 50),
              restamped: none, operations: [0, 1, 0] },
            { tag: "nothing changed", before: fifty, after: fifty, inserted: none, removed: none,
              restamped: none, operations: [0, 0, 0] },
            { tag: "oldest row dropped, one appended", before: fifty,
              after: Timeline.textRows(1, 51), inserted: ids(50, 51), removed: idsOf([0]),
              restamped: idsOf([1, 49]), operations: [1, 1, 0] },
            { tag: "oldest rows dropped, several appended", before: fifty,
              after: Timeline.textRows(5, 57), inserted: ids(50, 57), removed: ids(0, 5),
              restamped: idsOf([5, 49]), operations: [1, 1, 0] },
            { tag: "more oldest rows dropped than are looked ahead", before: hundred,
              after: Timeline.textRows(70, 103), inserted: ids(100, 103), removed: ids(0, 70),
              restamped: idsOf([70, 99]), operations: [1, 1, 0] },
            { tag: "oldest rows dropped, one appended, a row inside changed", before: fifty,
              after: edited(Timeline.textRows(3, 51), 20), inserted: ids(50, 51),
              removed: ids(0, 3), restamped: idsOf([3, 22, 23, 24, 49]),
              operations: [1, 1, 0] },
            { tag: "oldest row moved to the end", before: fifty,
              after: fifty.slice(1).concat(fifty.slice(0, 1)), inserted: none, removed: none,
              restamped: idsOf([0, 1, 49]), operations: [0, 0, 49] },
            { tag: "oldest row dropped, a row from inside moved first", before: fifty,
              after: fifty.slice(30, 31).concat(fifty.slice(1, 30), fifty.slice(31),
                                                Timeline.textRows(50, 51)),
              inserted: ids(50, 51), removed: idsOf([0]), restamped: idsOf([1, 29, 30, 31, 49]),
              operations: [1, 1, 1] },
        ]
    }

    function test_operations(data) {
        const start = modelOf(data.before)
        const wanted = keys(data.after)
        const snapshot = TimelineModel.reconcile(start.model, wanted, start.snapshot)
        compare(contents(start.model), wanted)
        compare(snapshot, wanted)
        compare(start.model.touched.insert.slice().sort(), data.inserted)
        compare(start.model.touched.remove.slice().sort(), data.removed)
        compare(start.model.touched.stamp.slice().sort(), data.restamped)
        const log = start.model.log
        compare([operations(log, "insert"), operations(log, "remove"), operations(log, "move")],
                data.operations)
        compare(operations(log, "reset"), 0)
    }

    // The runs of `after` that hold entries of `before` in the same order with the same stamps,
    // as [at, from, length], each rising in both lists.
    function keptRunsOf(before, after) {
        const kept = []
        let from = 0
        for (let at = 0; at < after.length; ++at) {
            const found = before.findIndex((entry, n) => n >= from
                                           && entry.eventId === after[at].eventId
                                           && entry.contentStamp === after[at].contentStamp)
            if (found < 0)
                continue
            const last = kept[kept.length - 1]
            if (last !== undefined && last[0] + last[2] === at && last[1] + last[2] === found)
                ++last[2]
            else
                kept.push([at, found, 1])
            from = found + 1
        }
        return kept
    }

    // The backend's text of what changed from `before` to `after`, for generation `generation`.
    function changesText(before, after, generation) {
        const kept = keptRunsOf(before, after)
        const covered = new Set()
        for (const [at, , length] of kept) {
            for (let n = at; n < at + length; ++n)
                covered.add(n)
        }
        return JSON.stringify({ generation: generation, kept: kept,
                                rows: after.filter((entry, at) => !covered.has(at)) })
    }

    // Each text of a sequence, given as the changes since the one before, gives the rows that
    // JSON.parse gives for the whole of them, with the entries of each kept run taken over as
    // the objects parsed before; every entry handed out again is parsed anew.
    function test_row_key_changes_give_the_rows_and_keep_unchanged_entries() {
        const entry = (n, stamp) => ({ contentStamp: stamp, eventId: Timeline.eventId(n) })
        // Entries `from` to `to` - 1 stamped "a", but those named in `changed`.
        const entries = (from, to, changed) => {
            const out = []
            for (let n = from; n < to; ++n)
                out.push(entry(n, changed && changed[n] ? changed[n] : "a"))
            return out
        }
        const steps = [
            { tag: "first", rows: entries(0, 100), kept: 0 },
            { tag: "the same rows", rows: entries(0, 100), kept: 100 },
            { tag: "oldest dropped, one appended", rows: entries(1, 101, { 1: "b", 99: "b" }),
              kept: 97 },
            { tag: "a stamp inside changed", rows: entries(1, 101, { 1: "b", 50: "b", 99: "b" }),
              kept: 99 },
            { tag: "an older page in front", rows: entries(0, 101, { 1: "c", 50: "b", 99: "b" }),
              kept: 99 },
            { tag: "handed out whole", rows: entries(0, 101, { 1: "c", 50: "b", 99: "b" }),
              kept: 0, whole: true },
            { tag: "oldest moved to the end", rows: entries(1, 101, { 1: "c", 50: "b", 99: "b" })
                                                    .concat([entry(0, "a")]), kept: 100 },
            { tag: "no rows", rows: [], kept: 0 },
            { tag: "rows again", rows: entries(5, 7), kept: 0 },
        ]
        let previous = null
        for (let n = 0; n < steps.length; ++n) {
            const step = steps[n]
            const text = step.whole ? JSON.stringify({ generation: n, kept: [], rows: step.rows })
                                    : changesText(previous === null ? [] : previous.rows,
                                                  step.rows, n)
            const taken = TimelineModel.applyRowKeyChanges(text, previous)
            compare(taken.rows, JSON.parse(JSON.stringify(step.rows)), step.tag)
            compare(taken.generation, n, step.tag)
            const kept = previous === null ? 0 : taken.rows.filter(
                row => previous.rows.indexOf(row) >= 0).length
            compare(kept, step.kept, step.tag)
            previous = taken
        }
    }

    // Runs that do not fit the rows held give null, so that every entry is asked for.
    function test_row_key_changes_that_do_not_fit_are_refused_data() {
        return [
            { tag: "past the rows held", kept: [[0, 1, 3]], rows: 0 },
            { tag: "overlapping", kept: [[0, 0, 2], [1, 2, 1]], rows: 0 },
            { tag: "falling back in the rows held", kept: [[0, 1, 1], [1, 0, 1]], rows: 0 },
            { tag: "empty", kept: [[0, 0, 0]], rows: 0 },
            { tag: "not whole", kept: [[0, 0.5, 1]], rows: 1 },
            { tag: "after more new entries than there are", kept: [[2, 0, 1]], rows: 1 },
            { tag: "without rows held", kept: [[0, 0, 1]], rows: 0, previous: false },
        ]
    }

    function test_row_key_changes_that_do_not_fit_are_refused(data) {
        const held = [0, 1, 2].map(n => ({ contentStamp: "a", eventId: Timeline.eventId(n) }))
        const fresh = [7, 8].slice(0, data.rows).map(n => ({ contentStamp: "a",
                                                            eventId: Timeline.eventId(n) }))
        const text = JSON.stringify({ generation: 2, kept: data.kept, rows: fresh })
        compare(TimelineModel.applyRowKeyChanges(
                    text, data.previous === false ? null : { generation: 1, rows: held }), null)
    }

    // Without a trusted snapshot the model is read instead, with the same outcome.
    function test_an_untrusted_snapshot_gives_the_same_model_data() {
        return [
            { tag: "none", previous: () => null },
            { tag: "empty", previous: () => [] },
            { tag: "too short", previous: snapshot => snapshot.slice(1) },
            { tag: "too long", previous: snapshot => snapshot.concat(snapshot.slice(0, 1)) },
        ]
    }

    function test_an_untrusted_snapshot_gives_the_same_model(data) {
        const before = Timeline.textRows(0, 40)
        const after = swapped(edited(Timeline.textRows(5, 45), 12), 3, 30)
        const trusted = modelOf(before)
        const untrusted = modelOf(before)
        const wanted = keys(after)
        TimelineModel.reconcile(trusted.model, wanted, trusted.snapshot)
        const snapshot = TimelineModel.reconcile(untrusted.model, wanted,
                                                 data.previous(untrusted.snapshot))
        compare(contents(untrusted.model), contents(trusted.model))
        compare(untrusted.model.log, trusted.model.log)
        compare(snapshot, wanted)
    }

    // The snapshot passed in is read, never changed, whatever the update does to the model.
    function test_the_previous_snapshot_is_left_as_it_was() {
        const before = Timeline.textRows(0, 40)
        const start = modelOf(before)
        const kept = JSON.stringify(start.snapshot)
        const changed = swapped(edited(before, 20), 3, 30).filter((row, n) => n !== 10)
        const after = Timeline.textRows(40, 45).concat(edited(changed, changed.length - 1))
        TimelineModel.reconcile(start.model, keys(after), start.snapshot)
        compare(JSON.stringify(start.snapshot), kept)
    }

    // Ids that read like the names of built-in properties are ordinary ids.
    function test_built_in_names_are_ordinary_ids() {
        const row = (id, stamp) => ({ eventId: id, contentStamp: stamp })
        const model = createTemporaryObject(watchedModel, testCase)
        let snapshot = TimelineModel.reconcile(model, [row("a", "1"), row("__proto__", "1"),
                                                       row("constructor", "1")], [])
        compare(model.count, 3)
        model.log = []
        const wanted = [row("toString", "1"), row("constructor", "2"), row("__proto__", "1"),
                        row("a", "1")]
        snapshot = TimelineModel.reconcile(model, wanted, snapshot)
        compare(contents(model), wanted)
        compare(snapshot, wanted)
        compare(model.log, ["insert 0-0", "move 3-3 to 1", "stamp 1-1", "move 3-3 to 2"])
        model.log = []
        snapshot = TimelineModel.reconcile(model, [row("hasOwnProperty", "1")], snapshot)
        compare(contents(model), [row("hasOwnProperty", "1")])
        compare(model.log, ["remove 0-3", "insert 0-0"])
    }

    // With a trusted snapshot, 10,000 unchanged rows cost no model operation and no read of a
    // model row.
    function test_ten_thousand_unchanged_rows_cost_nothing() {
        const wanted = []
        for (let i = 0; i < 10000; ++i)
            wanted.push({ eventId: Timeline.eventId(i), contentStamp: "s" + i })
        const model = createTemporaryObject(watchedModel, testCase)
        const snapshot = TimelineModel.reconcile(model, wanted, [])
        model.log = []
        let reads = 0
        const counting = {
            get count() { return model.count },
            get: index => { ++reads; return model.get(index) },
            remove: (index, n) => model.remove(index, n),
            insert: (index, row) => model.insert(index, row),
            move: (from, to, n) => model.move(from, to, n),
            setProperty: (index, role, value) => model.setProperty(index, role, value),
        }
        const again = TimelineModel.reconcile(counting, wanted.map(row => Object.assign({}, row)),
                                              snapshot)
        compare(model.log, [])
        compare(reads, 0)
        compare(again.length, 10000)
        compare(again[9999], wanted[9999])
    }

    // Random edits of a history (rows gone, new, moved and restamped anywhere, the ends
    // included), from a fixed seed, compared row by row or given with the runs that kept their
    // entries: the model ends as the rows, every new row is inserted once, every row that is gone
    // removed once, a row that stays is never removed, and only rows whose stamp changed are
    // restamped.
    function test_random_edits_cost_only_what_changed_data() {
        return [
            { tag: "compared row by row", withRuns: false },
            { tag: "with the kept runs", withRuns: true },
        ]
    }

    function test_random_edits_cost_only_what_changed(data) {
        let seed = 20261216
        const next = bound => {
            seed = (seed * 1103515245 + 12345) % 2147483648
            return seed % bound
        }
        const row = (n, stamp) => ({ eventId: Timeline.eventId(n), contentStamp: "s" + stamp })
        let rows = []
        for (let n = 0; n < 40; ++n)
            rows.push(row(n, 0))
        let fresh = 40
        const model = createTemporaryObject(watchedModel, testCase)
        let snapshot = TimelineModel.reconcile(model, rows, [])
        for (let round = 1; round <= 60; ++round) {
            const before = rows
            const after = before.filter(() => next(10) !== 0)
            for (let i = next(4); i > 0; --i)
                after.splice(next(after.length + 1), 0, row(fresh++, round))
            for (let i = next(3); i > 0 && after.length > 1; --i)
                after.splice(next(after.length), 0, after.splice(next(after.length), 1)[0])
            for (let i = next(3); i > 0 && after.length > 0; --i) {
                const at = next(after.length)
                after[at] = row(Number(after[at].eventId.slice(-12)), round)
            }
            model.log = []
            snapshot = TimelineModel.reconcile(model, after, snapshot,
                                               data.withRuns ? keptRunsOf(before, after) : [])
            compare(contents(model), after)
            compare(snapshot, after)
            const kept = new Map(before.map(entry => [entry.eventId, entry.contentStamp]))
            const added = after.filter(entry => !kept.has(entry.eventId)).length
            const staying = after.filter(entry => kept.has(entry.eventId))
            const restamped = staying.filter(entry => kept.get(entry.eventId)
                                                      !== entry.contentStamp).length
            compare(rowsCovered(model.log, "insert"), added, "round " + round)
            compare(rowsCovered(model.log, "remove"), before.length - staying.length,
                    "round " + round)
            compare(rowsCovered(model.log, "stamp"), restamped, "round " + round)
            verify(operations(model.log, "move") <= staying.length, "round " + round)
            compare(operations(model.log, "reset"), 0)
            rows = after
        }
    }

    // What the view shows disagrees with its model: a delegate of another row or stamp, two
    // delegates that overlap, a row in view without one; "" when it agrees.
    function viewFault(view) {
        const model = view.model
        const shown = []
        for (let i = 0; i < model.count; ++i) {
            const item = view.itemAtIndex(i)
            if (item === null)
                continue
            if (item.index !== i || item.contentStamp !== model.get(i).contentStamp)
                return "row " + i + " shows row " + item.index + " stamped " + item.contentStamp
            shown.push(item)
        }
        for (let i = 1; i < shown.length; ++i) {
            if (shown[i - 1].y + shown[i - 1].height > shown[i].y + 0.5)
                return "rows " + shown[i - 1].index + " and " + shown[i].index + " overlap"
        }
        for (let y = view.contentY; y < view.contentY + view.height; y += 10) {
            const at = view.indexAt(8, y)
            if (at >= 0 && view.itemAtIndex(at) === null)
                return "row " + at + " in view has no delegate"
        }
        return ""
    }

    // The view of the model keeps up with every reconciliation that it settles between the
    // operations: runs of rows gone above the view and inside it, new runs and moves, all at
    // once, wherever the view stands.
    function test_a_view_that_settles_follows_random_edits() {
        let seed = 20261218
        const next = bound => {
            seed = (seed * 1103515245 + 12345) % 2147483648
            return seed % bound
        }
        const row = (n, stamp) => ({ eventId: Timeline.eventId(n), contentStamp: "s" + stamp })
        const view = createTemporaryObject(viewedModel, testCase)
        const settle = () => view.forceLayout()
        let rows = []
        for (let n = 0; n < 60; ++n)
            rows.push(row(n, 0))
        let fresh = 60
        let snapshot = TimelineModel.reconcile(view.model, rows, [], [], settle)
        for (let round = 1; round <= 120; ++round) {
            const after = rows.filter(() => next(3) !== 0)
            for (let i = next(12); i > 0; --i)
                after.splice(next(after.length + 1), 0, row(fresh++, round))
            for (let i = next(3); i > 0 && after.length > 1; --i)
                after.splice(next(after.length), 0, after.splice(next(after.length), 1)[0])
            for (let i = next(4); i > 0 && after.length > 0; --i) {
                const at = next(after.length)
                after[at] = row(Number(after[at].eventId.slice(-12)), round)
            }
            view.contentY = view.originY + next(Math.max(1, view.contentHeight))
            view.forceLayout()
            snapshot = TimelineModel.reconcile(view.model, after, snapshot, [], settle)
            view.forceLayout()
            compare(viewFault(view), "", "round " + round)
            compare(contents(view.model), after, "round " + round)
            rows = after
        }
    }
}
