import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow
import "Timeline.js" as Timeline

// The message list's anchor, tail, older pages, saved position, read marks, the window's
// visibility report and tail-read timer, the regrouping of a changed row's neighbours, and the
// focus return by event id.
TimelineCase {
    name: "MessageList"

    function test_a_first_opening_ends_at_the_newest_message_and_marks_it() {
        setUp({ savedIndex: 10, savedOffset: 0 })
        verify(!messages.followTail)
        backend.script_result("restore_message_index", -1)
        Timeline.show(backend, Timeline.textRows(200, 280), 80,
                      "00000000-0000-4000-8000-0000000000c2")
        settle()
        verify(messages.followTail)
        tryVerify(atEnd, 1000)
        const marked = marks()
        verify(marked.length > 0)
        for (const mark of marked)
            compare(mark, [Timeline.eventId(279), true])
    }

    function test_a_saved_row_is_restored_at_its_offset() {
        setUp({ savedIndex: 40, savedOffset: 120 })
        // The saved row lies wholly above the view, so it is made only with the buffer of rows
        // around the view, which the list builds a moment after the frame of its new place.
        tryVerify(() => messages.itemAtIndex(40) !== null, 1000, "the saved row is made")
        const item = messages.itemAtIndex(40)
        compare(messages.contentY - item.y, 120)
        verify(!messages.followTail)
        compare(marks(), [])
    }

    function test_a_saved_row_that_is_not_loaded_opens_at_the_end() {
        setUp({ savedIndex: -1 })
        verify(messages.followTail)
        tryVerify(atEnd, 1000)
    }

    function test_a_new_row_while_following_rises_at_the_end_and_is_marked() {
        setUp({ reducedMotion: false })
        verify(messages.followTail)
        show(Timeline.textRows(0, rowCount + 1))
        tryVerify(() => messages.itemAtIndex(rowCount) !== null && atEnd())
        const row = messages.itemAtIndex(rowCount)
        const risen = row.y
        wait(260)
        verify(risen > row.y && risen <= row.y + 8, "rose from " + risen + " to " + row.y)
        tryVerify(atEnd, 1000)
        tryVerify(() => marks().length > 0)
        for (const mark of marks())
            compare(mark, [Timeline.eventId(rowCount), true])
    }

    function test_a_new_row_under_reduced_motion_appears_in_place() {
        setUp()
        show(Timeline.textRows(0, rowCount + 1))
        tryVerify(() => messages.itemAtIndex(rowCount) !== null && atEnd())
        const row = messages.itemAtIndex(rowCount)
        const placed = row.y
        wait(250)
        compare(row.y, placed)
    }

    function test_a_new_row_while_reading_history_leaves_the_view_alone() {
        setUp({ savedIndex: 40, savedOffset: 30, reducedMotion: false })
        const before = topRow()
        verify(!messages.add.enabled)
        show(Timeline.textRows(0, rowCount + 1))
        settle()
        compare(topRow(), before)
        compare(marks(), [])
    }

    // A slow drag down that stops once older rows were asked for; the handler of the request
    // takes the anchor's place as the list sees it and then reloads with `older` rows above.
    function dragForOlder(older, rows) {
        const asked = []
        backend.script_handler("load_older_messages", () => {
            asked.push(topRow())
            show(Timeline.textRows(-older, rows), rows + 200)
        })
        const x = messages.width / 2
        let y = 40
        mousePress(messages, x, y)
        while (y < 520 && asked.length === 0) {
            y += 12
            mouseMove(messages, x, y, 20)
        }
        verify(asked.length === 1, "older rows were asked for")
        tryVerify(() => !messages.loadingOlder)
        const after = topRow()
        wait(150)
        mouseRelease(messages, x, y)
        return { asked: asked[0], after: after, calls: calls("load_older_messages").length }
    }

    function test_a_drag_to_the_top_loads_one_older_page_and_keeps_the_top_row() {
        setUp({ savedIndex: 3, savedOffset: 0, total: rowCount + 200 })
        verify(backend.has_older_messages)
        const drag = dragForOlder(50, rowCount)
        compare(drag.after, drag.asked)
        compare(drag.calls, 1)
    }

    // Two reloads in one turn of the event loop, the view moved between them: each update's
    // deferred restore puts back the anchor taken before it, the first one's first.
    function test_two_updates_in_one_turn_restore_their_own_anchors_in_order() {
        setUp({ savedIndex: 40, savedOffset: 0 })
        compare(topRow().id, Timeline.eventId(40))
        const tops = []
        const record = () => {
            const at = messages.indexAt(8, messages.contentY + 8)
            const id = at >= 0 ? messages.shell.messageRowsSnapshot[at].eventId : ""
            if (tops[tops.length - 1] !== id)
                tops.push(id)
        }
        show(Timeline.textRows(-20, rowCount))
        messages.positionViewAtIndex(70, ListView.Beginning)
        compare(topRow().id, Timeline.eventId(50))
        messages.contentYChanged.connect(record)
        show(Timeline.textRows(-30, rowCount))
        settle()
        messages.contentYChanged.disconnect(record)
        compare(tops.slice(-2), [Timeline.eventId(40), Timeline.eventId(50)])
        compare(topRow(), { id: Timeline.eventId(50), offset: 0 })
    }

    // An update that comes while the user drags: the step of the drag that lands before the
    // update's restore stays, and the position that the drag's end saves is the one shown.
    function test_an_update_during_a_drag_keeps_the_users_step() {
        setUp({ savedIndex: 40, savedOffset: 0 })
        const x = messages.width / 2
        let y = 300
        mousePress(messages, x, y)
        for (let step = 0; step < 4; ++step) {
            y -= 10
            mouseMove(messages, x, y, 15)
        }
        verify(messages.dragging)
        const rows = Timeline.textRows(0, rowCount)
        rows[10].markdown_html = rows[10].plain_text = "Изменено"
        show(rows)
        const before = messages.contentY
        y -= 20
        mouseMove(messages, x, y)
        const stepped = messages.contentY
        verify(stepped > before, "the step moved the view")
        // Held still before the release, so the drag ends without a flick.
        mouseRelease(messages, x, y, Qt.LeftButton, Qt.NoModifier, 150)
        tryVerify(() => !messages.moving)
        settle()
        compare(messages.contentY, stepped)
        const saved = calls("save_message_position")
        verify(saved.length > 0, "the drag's end saved the position")
        const top = topRow()
        compare(backend.message_event_id(saved[saved.length - 1][0]), top.id)
        compare(saved[saved.length - 1][2], top.offset)
    }

    // An older page asked for with the view 10 px into row 0, brought by two updates in the
    // handler (the page, then a new stamp on one of its rows): no inserted row shows in the
    // view before the restore, the restore puts row 0 back exactly, 10 px into it, and the
    // view keeps its buffer again after it.
    function test_an_older_page_never_shows_at_the_top_and_keeps_the_anchor_exactly() {
        setUp({ savedIndex: 0, savedOffset: 10, total: rowCount + 200 })
        compare(topRow(), { id: Timeline.eventId(0), offset: 10 })
        const shownInView = []
        backend.script_handler("load_older_messages", () => {
            const page = Timeline.textRows(-50, rowCount)
            show(page, rowCount + 200)
            page[10].markdown_html = page[10].plain_text = "Изменено"
            show(page, rowCount + 200)
            // As a frame drawn before the restore would lay it out.
            messages.forceLayout()
            for (let at = 0; at < 50; ++at) {
                const item = messages.itemAtIndex(at)
                if (item !== null && item.y + item.height > messages.contentY
                        && item.y < messages.contentY + messages.height)
                    shownInView.push(at)
            }
        })
        messages.loadOlderAtTop()
        settle()
        compare(calls("load_older_messages").length, 1)
        compare(shownInView, [])
        compare(topRow(), { id: Timeline.eventId(0), offset: 10 })
        tryCompare(messages, "cacheBuffer", 800)
    }

    function test_a_short_conversation_that_followed_stays_at_the_end() {
        setUp({ rows: 3, total: 100 })
        verify(messages.followTail)
        dragForOlder(50, 3)
        settle()
        tryVerify(atEnd, 1000)
        compare(calls("load_older_messages").length, 1)
    }

    function test_no_older_page_without_older_rows_or_by_code() {
        setUp({ savedIndex: 3, savedOffset: 0 })
        verify(!backend.has_older_messages)
        const x = messages.width / 2
        mouseDrag(messages, x, 40, 0, 400, Qt.LeftButton, Qt.NoModifier, 10)
        settle()
        backend.has_older_messages = true
        messages.positionViewAtBeginning()
        messages.contentY -= 10
        settle()
        compare(calls("load_older_messages"), [])
    }

    function test_a_movement_saves_the_position_and_marks_only_without_a_search() {
        setUp({ savedIndex: 60, savedOffset: 0 })
        const x = messages.width / 2
        mouseDrag(messages, x, 300, 0, -120, Qt.LeftButton, Qt.NoModifier, 10)
        tryVerify(() => !messages.moving)
        const saved = calls("save_message_position")
        compare(saved.length, 1)
        const top = topRow()
        compare(backend.message_event_id(saved[0][0]), top.id)
        compare(saved[0][1], false)
        compare(saved[0][2], top.offset)
        backend.clear_calls()
        backend.message_search_active = true
        messages.positionViewAtEnd()
        mouseDrag(messages, x, 300, 0, 60, Qt.LeftButton, Qt.NoModifier, 10)
        tryVerify(() => !messages.moving)
        compare(calls("save_message_position"), [])
        compare(marks(), [])
    }

    function test_the_reply_jump_puts_a_loaded_target_at_the_top() {
        setUp()
        backend.script_handler("load_reply_target", index => {
            backend.script_result("restore_message_index", 30)
            backend.script_result("restore_message_offset", 0)
            return true
        })
        const row = messages.itemAtIndex(rowCount - 1)
        row.replyNavigateRequested(rowCount - 1)
        settle()
        compare(calls("load_reply_target"), [[rowCount - 1]])
        compare(JSON.stringify(topRow()), JSON.stringify({ id: Timeline.eventId(30), offset: 0 }))
        verify(!messages.followTail)
    }

    function test_the_reply_jump_to_a_missing_target_does_not_move() {
        setUp({ savedIndex: 50, savedOffset: 10 })
        backend.script_result("load_reply_target", false)
        backend.script_result("restore_message_index", 10)
        const before = messages.contentY
        messages.itemAtIndex(51).replyNavigateRequested(51)
        settle()
        compare(messages.contentY, before)
        verify(!messages.restoring)
    }

    function test_minimising_and_restoring_reports_visibility_and_marks_later() {
        setUp()
        window.showMinimized()
        tryCompare(window, "visibility", Window.Minimized)
        tryVerify(() => calls("set_app_visible").length > 0)
        compare(calls("set_app_visible"), [[false]])
        backend.clear_calls()
        window.showNormal()
        window.requestActivate()
        tryVerify(() => window.active && window.visibility !== Window.Minimized)
        tryVerify(() => calls("set_app_visible").length > 0)
        compare(calls("set_app_visible").slice(-1), [[true]])
        verify(timer().running)
        compare(marks(), [])
        wait(120)
        compare(marks(), [])
        tryVerify(() => marks().length > 0, 400)
        compare(marks(), [[lastId(), true]])
    }

    // Every count change restarts the timer: a burst marks once more when the timer fires, 180 ms
    // after its last change; the timer never fires sooner after a change than that, so changes
    // closer together than that give no mark of the timer between them. The waits between the
    // changes can grow under load, so the timer's firings are watched rather than timed.
    function test_a_burst_of_count_changes_gives_one_timed_mark() {
        setUp()
        const fired = []
        timer().triggered.connect(() => fired.push(Date.now()))
        const changes = []
        for (let n = 1; n <= 3; ++n) {
            if (n > 1)
                wait(70)
            changes.push(Date.now())
            show(Timeline.textRows(0, rowCount + n))
        }
        const last = changes[changes.length - 1]
        tryVerify(() => fired.some(time => time >= last), 5000, "the timer fired after the burst")
        for (const time of fired) {
            const before = changes.filter(change => change <= time)
            verify(time - before[before.length - 1] >= 170,
                   "fired " + (time - before[before.length - 1]) + " ms after a change")
        }
        compare(marks().slice(-1), [[lastId(), true]])
    }

    // One sender's rows at one time form one group. A row that joins it at the end turns the
    // last row into a middle one, with the corners of a middle row, and a row that leaves makes
    // it the last again; the rows further up read none of their neighbours again either time.
    function test_an_arriving_or_leaving_row_regroups_only_its_neighbour() {
        const oneSender = { is_own: false, sender_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
                            created_at_ms: 1767225600000 }
        setUp()
        show(Timeline.textRows(0, rowCount, oneSender))
        settle()
        const last = rowCount - 1
        const corners = at => {
            const bubble = MainWindow.named(messages.itemAtIndex(at), "bubble")
            return [bubble.topLeftRadius, bubble.topRightRadius, bubble.bottomLeftRadius,
                    bubble.bottomRightRadius]
        }
        compare(messages.itemAtIndex(last).groupPosition, "last")
        compare(corners(last), [6, 16, 16, 16])
        const read = []
        backend.script_handler("message_sender_id", at => { read.push(at) })
        const expectations = [
            { rows: rowCount + 1, position: "middle", corners: [6, 16, 6, 16] },
            { rows: rowCount, position: "last", corners: [6, 16, 16, 16] },
        ]
        for (const expected of expectations) {
            read.length = 0
            show(Timeline.textRows(0, expected.rows, oneSender))
            settle()
            compare(messages.itemAtIndex(last).groupPosition, expected.position)
            compare(corners(last), expected.corners)
            verify(read.includes(last), "the neighbour was read again")
            verify(read.every(at => at >= last - 1), "rows read again: " + read)
        }
        compare(messages.itemAtIndex(rowCount), null)
    }

    function test_the_focus_returns_to_the_same_message_by_its_id() {
        setUp()
        const target = backend.message_event_id(rowCount - 3)
        show(Timeline.textRows(-2, rowCount + 2))
        settle()
        window.restoreMessageFocus(target)
        const index = rowCount - 1
        compare(messages.currentIndex, index)
        verify(messages.itemAtIndex(index).focusSurface.activeFocus)
        show(Timeline.textRows(0, rowCount - 3))
        settle()
        window.restoreMessageFocus(target)
        verify(messages.activeFocus)
    }
}
