import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow

// The message list over the real backend: a conversation of seeded messages is marked read
// when opened, pages in its older rows by drag and keys, keeps its reading position
// across a restart, takes the peer's new messages at the tail and jumps to the message a reply
// quotes, loading only the pages that hold it.
ZbTestCase {
    id: testCase
    name: "TimelineBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var messages: null

    function ok(error) {
        compare(error, "", error)
    }

    function init() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        closeWindow()
    }

    function closeWindow() {
        if (window !== null) {
            tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
    }

    // `count` received texts in a conversation of their own; the event id of each, oldest
    // first.
    function seedTexts(count) {
        ok(fixture.seed_conversation("Лента", 0))
        const ids = []
        for (let n = 1; n <= count; ++n) {
            ok(fixture.seed_received("text", "Сообщение " + n))
            ids.push(fixture.last_seeded_id())
        }
        return ids
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        messages = MainWindow.named(window.contentItem, "messages")
        compare(backend.activated, true)
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
        settle()
    }

    function settle() {
        tryVerify(() => !messages.restoring && !messages.loadingOlder)
        wait(0)
    }

    // The backend counts the rows beyond the start-up page at its first reload, which the first
    // sync pass or the read mark of the opened tail brings; a drag to the top before it pages
    // nothing in.
    function waitForOlderRows() {
        tryVerify(() => backend.has_older_messages, 10000, "older rows beyond the first page")
    }

    function topRow() {
        const at = messages.indexAt(8, messages.contentY + 8)
        const item = messages.itemAtIndex(at)
        verify(item !== null, "a row at the top of the view")
        return { id: backend.message_event_id(at), offset: messages.contentY - item.y }
    }

    function atEnd() {
        return messages.contentY - messages.originY + messages.height
               >= messages.contentHeight - 1
    }

    // A drag of the view by `dy` under the mouse, slow and held at its end, so it does not fling.
    function drag(dy) {
        const x = messages.width / 2
        let y = dy > 0 ? 40 : messages.height - 40
        const end = y + dy
        mousePress(messages, x, y)
        while (y !== end) {
            y = dy > 0 ? Math.min(end, y + 10) : Math.max(end, y - 10)
            mouseMove(messages, x, y, 15)
        }
        wait(150)
        mouseRelease(messages, x, y)
        tryVerify(() => !messages.moving)
        settle()
    }

    function test_opening_marks_the_conversation_read_at_its_end() {
        const ids = seedTexts(120)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        window = component.createObject(testCase)
        backend = MainWindow.backendOf(window)
        messages = MainWindow.named(window.contentItem, "messages")
        verify(backend.conversation_unread_at(0) > 0)
        window.requestActivate()
        tryVerify(() => window.active)
        settle()
        verify(atEnd())
        compare(backend.message_event_id(backend.message_count - 1), ids[119])
        tryVerify(() => backend.conversation_unread_at(0) === 0, 2000)
    }

    function test_dragging_to_the_top_pages_in_every_older_row() {
        const ids = seedTexts(120)
        openWindow()
        waitForOlderRows()
        const first = backend.message_count
        verify(first < 120)
        for (let attempt = 0; attempt < 20 && backend.has_older_messages; ++attempt) {
            const before = backend.message_count
            messages.positionViewAtBeginning()
            drag(300)
            verify(backend.message_count >= before)
        }
        compare(backend.has_older_messages, false)
        compare(backend.message_count, 120)
        compare(backend.message_event_id(0), ids[0])
        compare(messages.count, 120)
    }

    // The conversation the program opens at start is restored where it was left, and the
    // first movement afterwards saves a position near it, not the end.
    function test_a_position_in_the_middle_survives_a_restart() {
        seedTexts(120)
        openWindow()
        waitForOlderRows()
        messages.positionViewAtBeginning()
        drag(300)
        verify(backend.message_count > 50)
        messages.positionViewAtIndex(20, ListView.Beginning)
        drag(-90)
        verify(!messages.followTail)
        const saved = topRow()
        const loaded = backend.message_count
        closeWindow()
        openWindow()
        verify(!messages.followTail)
        compare(topRow(), saved)
        compare(backend.message_count, loaded)
        drag(-30)
        const moved = topRow()
        closeWindow()
        openWindow()
        verify(!messages.followTail)
        compare(topRow(), moved)
    }

    // Without any sync pass (the server is down) the page opened at start still knows of the
    // older rows, and a drag to the top loads them.
    function test_older_rows_load_when_no_sync_pass_completes() {
        const ids = seedTexts(80)
        ok(fixture.stop_server())
        const component = Qt.createComponent(MainWindow.kMainDocument)
        window = component.createObject(testCase)
        backend = MainWindow.backendOf(window)
        messages = MainWindow.named(window.contentItem, "messages")
        verify(backend.has_older_messages)
        compare(backend.message_count, 50)
        window.requestActivate()
        tryVerify(() => window.active)
        settle()
        messages.positionViewAtBeginning()
        drag(300)
        compare(backend.message_count, 80)
        compare(backend.message_event_id(0), ids[0])
        compare(backend.has_older_messages, false)
        ok(fixture.restart_server())
    }

    // Edits and deletions are events that fold into the rows they name: once every message is
    // loaded there are no older ones, and a drag at the top reloads nothing.
    function test_an_edited_conversation_read_whole_has_no_older_messages() {
        const ids = seedTexts(30)
        for (const n of [3, 10, 28])
            ok(fixture.seed_received("edit", JSON.stringify({ target: ids[n], text: "Правка" })))
        ok(fixture.seed_received("delete", JSON.stringify({ target: ids[5] })))
        openWindow()
        compare(backend.message_count, 29)
        compare(backend.has_older_messages, false)
        let requests = 0
        const count = () => {
            if (messages.loadingOlder)
                ++requests
        }
        messages.loadingOlderChanged.connect(count)
        messages.positionViewAtBeginning()
        drag(200)
        drag(200)
        messages.loadingOlderChanged.disconnect(count)
        compare(requests, 0)
        compare(backend.message_count, 29)
    }

    // Each reload hands the window only what changed of the row keys: the rows that stayed come
    // from the runs kept, and the model ends as the backend's rows, for a new message, an edit,
    // a deletion, two reloads in one turn of the event loop and an older page.
    function test_each_reload_takes_the_changed_keys_and_ends_as_the_backends_rows() {
        const ids = seedTexts(120)
        openWindow()
        waitForOlderRows()
        const modelRows = () => {
            const rows = []
            for (let at = 0; at < window.messageRows.count; ++at) {
                const row = window.messageRows.get(at)
                rows.push({ contentStamp: row.contentStamp, eventId: row.eventId })
            }
            return rows
        }
        // A stored event, then the reload that its arrival brings.
        const arrives = (kind, content) => () => {
            ok(fixture.seed_received(kind, content))
            backend.clear_message_search()
        }
        const steps = [
            { tag: "a new message", change: arrives("text", "Новое") },
            { tag: "an edit", change: arrives("edit", JSON.stringify({ target: ids[110],
                                                                      text: "Правка" })) },
            { tag: "a deletion", change: arrives("delete", JSON.stringify({ target: ids[100] })) },
            { tag: "two messages in one turn", change: () => {
                  arrives("text", "Первое")()
                  arrives("text", "Второе")()
              } },
            { tag: "an older page", change: () => backend.load_older_messages() },
        ]
        for (const step of steps) {
            const before = window.messageRowKeys.rows.length
            step.change()
            const taken = window.messageRowKeys.kept.reduce((sum, run) => sum + run[2], 0)
            verify(taken >= before - 5, step.tag + ": " + taken + " of " + before + " rows kept")
            settle()
            const keys = JSON.parse(backend.message_row_keys())
            compare(modelRows(), keys, step.tag)
            compare(window.messageRowsSnapshot, keys, step.tag)
        }
    }

    function test_the_peers_new_message_arrives_at_the_tail_or_leaves_history_in_place() {
        openWindow()
        for (let n = 1; n <= 30; ++n)
            ok(fixture.peer_sends("Привет " + n))
        tryVerify(() => backend.conversation_count === 1, 20000)
        backend.select_conversation(0)
        tryVerify(() => backend.message_count === 30 && backend.message_plain_text(29)
                        === "Привет 30", 20000, "the peer's texts as decrypted rows")
        settle()
        verify(messages.followTail)
        verify(atEnd())

        ok(fixture.peer_sends("Новое в конце"))
        tryVerify(() => backend.message_plain_text(backend.message_count - 1)
                        === "Новое в конце", 20000)
        settle()
        tryVerify(atEnd)
        verify(messages.followTail)

        messages.positionViewAtIndex(5, ListView.Beginning)
        drag(-60)
        verify(!messages.followTail)
        const reading = topRow()
        ok(fixture.peer_sends("Пока вы читали"))
        tryVerify(() => backend.message_plain_text(backend.message_count - 1)
                        === "Пока вы читали", 20000)
        settle()
        compare(topRow(), reading)
    }

    function test_a_reply_jumps_to_its_target_eighty_rows_back() {
        const ids = seedTexts(40)
        for (let n = 41; n < 120; ++n)
            ok(fixture.seed_received("text", "Сообщение " + n))
        ok(fixture.seed_received("reply", JSON.stringify({ target: ids[39], text: "Ответ" })))
        openWindow()
        const last = backend.message_count - 1
        verify(backend.message_has_reply(last))
        tryVerify(() => messages.itemAtIndex(last) !== null)
        messages.itemAtIndex(last).replyNavigateRequested(last)
        settle()
        compare(topRow(), { id: ids[39], offset: 0 })
        verify(!messages.followTail)
    }

    // A jump to a message 2,000 back in a history of 3,002 loads the pages that hold it and
    // one more, not the whole history, and puts it at the top.
    function test_a_far_reply_loads_only_the_pages_it_needs() {
        ok(fixture.seed_conversation("Архив", 0))
        ok(fixture.seed_received_texts(1000))
        ok(fixture.seed_received("text", "Цель ответа"))
        const target = fixture.last_seeded_id()
        ok(fixture.seed_received_texts(2000))
        ok(fixture.seed_received("reply", JSON.stringify({ target: target, text: "Ответ" })))
        openWindow()
        const last = backend.message_count - 1
        verify(backend.message_has_reply(last))
        tryVerify(() => messages.itemAtIndex(last) !== null)
        messages.itemAtIndex(last).replyNavigateRequested(last)
        settle()
        // The target is the 2,002nd newest event: 41 pages hold it, and one page more.
        compare(backend.message_count, 2100)
        compare(topRow(), { id: target, offset: 0 })
        verify(!messages.followTail)
        compare(backend.has_older_messages, true)
    }

    // Puts the view at the top of the loaded rows and keeps it there until no update of the
    // backend (a read mark, a sync pass) still puts it back on an earlier anchor.
    function atTop() {
        for (let attempt = 0; attempt < 20; ++attempt) {
            messages.positionViewAtBeginning()
            settle()
            wait(50)
            if (messages.contentY - messages.originY <= 24)
                return
        }
        fail("the view does not stay at the top")
    }

    // A scrolling key at the top of the loaded rows asks for the next page as a drag does,
    // where the view cannot move any further, until the first of 2,000 messages is loaded.
    function test_a_scrolling_key_at_the_top_pages_to_the_first_message() {
        ok(fixture.seed_conversation("Архив", 0))
        ok(fixture.seed_received_texts(2000))
        openWindow()
        messages.forceActiveFocus()
        // As a movement away from the end leaves it: the view no longer follows the tail.
        messages.followTail = false
        for (let round = 0; round < 60 && backend.has_older_messages; ++round) {
            const before = backend.message_count
            atTop()
            keyClick(round % 2 === 0 ? Qt.Key_PageUp : Qt.Key_Home)
            tryVerify(() => backend.message_count > before, 2000, "a page for key " + round + " at "
                      + (messages.contentY - messages.originY))
            settle()
        }
        compare(backend.message_count, 2000)
        compare(backend.has_older_messages, false)
        compare(backend.message_plain_text(0), "Сообщение 1")
    }

    // The wheel turned over the list, from the end of 2,000 messages, scrolls through the
    // loaded rows and, at their top, brings the older pages, until the first message is in view.
    function test_wheel_scrolling_from_the_end_reaches_the_first_message() {
        ok(fixture.seed_conversation("Архив", 0))
        ok(fixture.seed_received_texts(2000))
        openWindow()
        tryVerify(atEnd, 2000)
        const first = () => backend.message_plain_text(messages.indexAt(8, messages.contentY + 8))
        // Turns of one notch each, 20 ms apart, as a quick hand spins the wheel.
        let turns = 0
        for (; turns < 3000 && first() !== "Сообщение 1"; ++turns) {
            mouseWheel(messages, messages.width / 2, messages.height / 2, 0, 120, Qt.NoButton,
                       Qt.NoModifier, 20)
        }
        compare(first(), "Сообщение 1", "after " + turns + " turns")
        compare(backend.message_count, 2000)
        compare(backend.has_older_messages, false)
    }

    // The longest history the backend loads opens, scrolls and jumps without a warning (the
    // test fails on any).
    function test_ten_thousand_rows_open_without_a_warning() {
        ok(fixture.seed_conversation("Архив", 0))
        ok(fixture.seed_received_texts(10000))
        openWindow()
        waitForOlderRows()
        tryVerify(atEnd, 2000)
        messages.positionViewAtBeginning()
        drag(200)
        tryVerify(() => backend.message_count > 50)
        messages.positionViewAtIndex(25, ListView.Beginning)
        drag(-200)
        verify(!messages.followTail)
        messages.positionViewAtEnd()
        drag(-100)
        tryVerify(atEnd, 2000)
    }
}
