import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/ChatGrouping.js" as ChatGrouping

// The grouping rules of the timeline, and the presentation records a row builds of the rows.
ZbTestCase {
    id: testCase
    name: "ChatGrouping"

    readonly property string anna: "2f6f9a52-4c1e-4b7e-9b1a-2c4d5e6f7a80"
    readonly property string boris: "9b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3"

    function row(extra) {
        const record = { senderId: anna, own: false, createdAtMs: 1000000, kind: "text",
                         deleted: false, boundaryBefore: false, boundaryAfter: false }
        for (const key in extra)
            record[key] = extra[key]
        return record
    }

    function test_same_group_data() {
        return [
            { tag: "gap 0", a: {}, b: {}, joined: true },
            { tag: "gap 300000", a: {}, b: { createdAtMs: 1300000 }, joined: true },
            { tag: "gap 300001", a: {}, b: { createdAtMs: 1300001 }, joined: false },
            { tag: "gap -1", a: {}, b: { createdAtMs: 999999 }, joined: false },
            { tag: "time as text", a: { createdAtMs: "1000000" }, b: { createdAtMs: 1000001 },
              joined: true },
            { tag: "boundary before the lower row", a: {}, b: { boundaryBefore: true },
              joined: false },
            { tag: "boundary after the upper row", a: { boundaryAfter: true }, b: {},
              joined: false },
            { tag: "boundary before the upper row", a: { boundaryBefore: true }, b: {},
              joined: true },
            { tag: "upper deleted", a: { deleted: true }, b: {}, joined: false },
            { tag: "lower deleted", a: {}, b: { deleted: true }, joined: false },
            { tag: "call kind above", a: { kind: "call_offer" }, b: {}, joined: false },
            { tag: "call kind below", a: {}, b: { kind: "call_hangup" }, joined: false },
            { tag: "unknown kind", a: {}, b: { kind: "poll" }, joined: false },
            { tag: "kind in other case", a: {}, b: { kind: "Text" }, joined: false },
            { tag: "reply after text", a: {}, b: { kind: "reply" }, joined: true },
            { tag: "voice after attachment", a: { kind: "attachment" }, b: { kind: "voice" },
              joined: true },
            { tag: "own differs", a: {}, b: { own: true }, joined: false },
            { tag: "other sender", a: {}, b: { senderId: boris }, joined: false },
            { tag: "NaN time", a: {}, b: { createdAtMs: NaN }, joined: false },
            { tag: "time not a number", a: { createdAtMs: "soon" }, b: {}, joined: false },
            { tag: "missing time", a: { createdAtMs: undefined }, b: {}, joined: false },
        ]
    }

    function test_same_group(data) {
        compare(ChatGrouping.sameGroup(row(data.a), row(data.b)), data.joined)
    }

    function test_null_and_incomplete_records_never_throw() {
        compare(ChatGrouping.sameGroup(null, row({})), false)
        compare(ChatGrouping.sameGroup(row({}), null), false)
        compare(ChatGrouping.sameGroup(null, null), false)
        // Missing flags count as false, a missing kind as not ordinary.
        compare(ChatGrouping.sameGroup({ senderId: anna, kind: "text", createdAtMs: 1 },
                                       { senderId: anna, kind: "text", createdAtMs: 2 }), true)
        compare(ChatGrouping.sameGroup({ senderId: anna, createdAtMs: 1 },
                                       { senderId: anna, kind: "text", createdAtMs: 2 }), false)
        compare(ChatGrouping.sameGroup({}, {}), false)
        compare(ChatGrouping.ordinary(undefined), false)
        compare(ChatGrouping.position(null, null, null), "single")
        compare(ChatGrouping.spacingBefore(null, null), 12)
    }

    function test_position_data() {
        const before = row({ createdAtMs: 999000 })
        const current = row({})
        const after = row({ createdAtMs: 1001000 })
        const stranger = row({ senderId: boris })
        return [
            { tag: "all null", previous: null, current: null, next: null, expected: "single" },
            { tag: "alone", previous: null, current: current, next: null, expected: "single" },
            { tag: "null above, joined below", previous: null, current: current, next: after,
              expected: "first" },
            { tag: "joined above, null below", previous: before, current: current, next: null,
              expected: "last" },
            { tag: "joined on both sides", previous: before, current: current, next: after,
              expected: "middle" },
            { tag: "strangers around", previous: stranger, current: current, next: stranger,
              expected: "single" },
            { tag: "day boundary with a joined row below",
              previous: before, current: row({ boundaryBefore: true }), next: after,
              expected: "first" },
        ]
    }

    function test_position(data) {
        compare(ChatGrouping.position(data.previous, data.current, data.next), data.expected)
    }

    function test_a_call_row_between_two_texts_splits_their_group() {
        const rows = [row({ createdAtMs: 1000 }), row({ createdAtMs: 2000 }),
                      row({ createdAtMs: 3000, kind: "call_offer" }),
                      row({ createdAtMs: 4000 }), row({ createdAtMs: 5000 })]
        const positions = rows.map((current, i) => ChatGrouping.position(
                                       i > 0 ? rows[i - 1] : null, current,
                                       i + 1 < rows.length ? rows[i + 1] : null))
        compare(positions, ["first", "last", "single", "first", "last"])
    }

    function test_spacing_before_data() {
        return [
            { tag: "joins the row above", previous: row({}), current: row({ createdAtMs: 1000500 }),
              expected: 3 },
            { tag: "another sender", previous: row({ senderId: boris }), current: row({}),
              expected: 12 },
            { tag: "first row", previous: null, current: row({}), expected: 12 },
            { tag: "after a call", previous: row({ kind: "call_answer" }), current: row({}),
              expected: 12 },
        ]
    }

    function test_spacing_before(data) {
        compare(ChatGrouping.spacingBefore(data.previous, data.current), data.expected)
    }

    function test_radii_data() {
        return [
            { tag: "first, own", position: "first", own: true, expected: [16, 16, 16, 6] },
            { tag: "first, other", position: "first", own: false, expected: [16, 16, 6, 16] },
            { tag: "middle, own", position: "middle", own: true, expected: [16, 6, 16, 6] },
            { tag: "middle, other", position: "middle", own: false, expected: [6, 16, 6, 16] },
            { tag: "last, own", position: "last", own: true, expected: [16, 6, 16, 16] },
            { tag: "last, other", position: "last", own: false, expected: [6, 16, 16, 16] },
            { tag: "single, own", position: "single", own: true, expected: [16, 16, 16, 16] },
            { tag: "single, other", position: "single", own: false, expected: [16, 16, 16, 16] },
            { tag: "unknown position", position: "top", own: true, expected: [16, 16, 16, 16] },
            { tag: "no position", position: undefined, own: false, expected: [16, 16, 16, 16] },
            { tag: "own as a number", position: "first", own: 1, expected: [16, 16, 16, 6] },
        ]
    }

    function test_radii(data) {
        compare(ChatGrouping.radii(data.position, data.own), data.expected)
    }

    Component {
        id: backendComponent
        ChatBackend {}
    }

    Component {
        id: delegateComponent
        MessageDelegate { style: BubbleStyle {} }
    }

    function test_presentation_outside_the_rows_is_null_data() {
        return [{ tag: "empty timeline", rows: 0 }, { tag: "two rows", rows: 2 }]
    }

    function test_presentation_outside_the_rows_is_null(data) {
        const backend = createTemporaryObject(backendComponent, testCase)
        const rows = []
        for (let i = 0; i < data.rows; ++i)
            rows.push({ event_id: "e" + i, sender_id: anna, content_kind: "text",
                        created_at_ms: 1000 * i, is_own: i === 1 })
        backend.script_conversations([{ id: "c1", title: "Чат" }])
        backend.script_messages(rows, rows.length)
        backend.reload()
        compare(backend.message_count, data.rows)
        const row = createTemporaryObject(delegateComponent, testCase,
                                          { index: 0, contentStamp: "s", backend: backend })
        compare(row.presentation(-1), null)
        compare(row.presentation(backend.message_count), null)
        compare(row.presentation(backend.message_count + 5), null)
        if (data.rows === 0)
            return
        const record = row.presentation(1)
        compare(record, { senderId: anna, own: true, createdAtMs: 1000, kind: "text",
                          deleted: false, boundaryBefore: false, boundaryAfter: false })
        // A new record on every call.
        verify(row.presentation(1) !== record)
    }

    function test_presentation_reads_afresh_in_order() {
        const backend = createTemporaryObject(backendComponent, testCase)
        backend.script_conversations([{ id: "c1", title: "Чат" }])
        backend.script_messages([{ event_id: "e0", sender_id: anna, content_kind: "voice",
                                   created_at_ms: 5000 }], 1)
        backend.reload()
        const row = createTemporaryObject(delegateComponent, testCase,
                                          { index: 0, contentStamp: "s", backend: backend })
        const order = []
        for (const reader of ["message_sender_id", "message_is_own", "message_created_at_ms",
                              "message_content_kind", "message_day_label"]) {
            backend.script_handler(reader, at => {
                order.push(reader + "(" + at + ")")
                return reader === "message_day_label" ? "Сегодня" : undefined
            })
        }
        const record = row.presentation(0)
        compare(order, ["message_sender_id(0)", "message_is_own(0)",
                        "message_created_at_ms(0)", "message_content_kind(0)",
                        "message_day_label(0)"])
        compare(record.boundaryBefore, true)
        compare(record.kind, "voice")
        backend.script_handler("message_content_kind", at => "call_offer")
        compare(row.presentation(0).kind, "call_offer")
    }
}
