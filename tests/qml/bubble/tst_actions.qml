import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/TextBody.js" as TextBody
import "Rows.js" as Rows

// The input of a message row over the backend double: the reply drag and its arrow, the keys
// of every focus holder, the row selection that an actions request carries, the Tab chain, the
// action button, the call action's enabling, links and the accessible press actions.
ZbTestCase {
    id: testCase
    name: "MessageActions"
    when: windowShown

    property var backend: null
    readonly property double t: 1767225600000
    // Where the last drag of dragTo() holds the pointer, in the bubble.
    property point held

    Window {
        id: stage
        width: 900
        height: 600
        visible: true
        color: "#0c1220"

        Item {
            id: focusSink
        }
    }

    Component {
        id: backendComponent
        ChatBackend {}
    }

    Component {
        id: hostComponent
        BubbleHost {}
    }

    SignalSpy { id: actions; signalName: "actionsRequested" }
    SignalSpy { id: replies; signalName: "replyRequested" }
    SignalSpy { id: navigations; signalName: "replyNavigateRequested" }
    SignalSpy { id: attachments; signalName: "attachmentRequested" }
    SignalSpy { id: calls; signalName: "callRequested" }
    SignalSpy { id: links; signalName: "linkRequested" }

    // Focus leaves the row before it is destroyed, which would otherwise take a focused area's
    // Tab stop away while it holds focus.
    function cleanup() {
        focusSink.forceActiveFocus()
    }

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
        backend.language = "en"
        stage.requestActivate()
        tryCompare(stage, "active", true)
    }

    // Row 0 of a list over `made`, with every spy on it.
    function show(made) {
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages([made], 1)
        backend.reload()
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 800, height: 500 })
        host.load()
        const row = host.row(0)
        verify(row !== null)
        for (const spy of [actions, replies, navigations, attachments, calls, links]) {
            spy.clear()
            spy.target = row
        }
        return row
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found !== null, "no " + name)
        return found
    }

    // Whether the row draws its part `name`: a part that is made only while it shows is hidden
    // at once when it goes, and deleted a moment later.
    function drawn(item, name) {
        const found = findChild(item, name)
        return found !== null && found.visible
    }

    function rowOf(kind) {
        switch (kind) {
        case "text": return Rows.text(t, false, "Привет, как дела?")
        case "reply": return Rows.reply(t, false, "Да", "Исходное сообщение")
        case "voice": return Rows.voice(t, false, { transcript: "раз два три" })
        case "file": return Rows.attachment(t, false, "plan.pdf", "1.2 KB", "", "")
        case "call": return Rows.call("call_offer", t, false)
        case "own call": return Rows.call("call_offer", t, true)
        case "hang-up": return Rows.call("call_hangup", t, false)
        }
        fail("no row of kind " + kind)
    }

    // A press in the bubble's lower margin, clear of every part that takes the pointer, then a
    // drag to the right until the handler's translation is exactly `reach`. Positions are taken
    // in the row, since the bubble moves with the drag.
    function dragTo(row, reach, release) {
        const bubble = child(row, "bubble")
        const drag = child(row, "replyDrag")
        const startX = bubble.x + 30
        const y = bubble.y + bubble.height - 4
        const side = reach >= 0 ? 1 : -1
        mousePress(row, startX, y)
        mouseMove(row, startX + side * 20, y)
        mouseMove(row, startX + side * 21, y)
        verify(drag.active, "the drag has begun")
        compare(drag.activeTranslation.x, side * 21, "counted from the press")
        mouseMove(row, startX + reach, y)
        compare(drag.activeTranslation.x, reach)
        held = Qt.point(startX + reach, y)
        if (release)
            releaseDrag(row)
    }

    // Ends the drag where it holds the pointer.
    function releaseDrag(row) {
        mouseRelease(row, held.x, held.y)
    }

    // Reply drag.

    function test_a_release_replies_from_56_data() {
        return [
            { tag: "55", reach: 55, offset: 55, replies: 0 },
            { tag: "56", reach: 56, offset: 56, replies: 1 },
            { tag: "150", reach: 150, offset: 72, replies: 1 },
            { tag: "leftwards", reach: -80, offset: 0, replies: 0 },
        ]
    }

    function test_a_release_replies_from_56(data) {
        const row = show(rowOf("text"))
        const bubble = child(row, "bubble")
        const resting = bubble.x
        dragTo(row, data.reach, false)
        compare(row.replyDragOffset, data.offset)
        compare(bubble.x, resting + data.offset)
        compare(drawn(row, "replyArrow"), data.offset > 8, "the arrow shows")
        releaseDrag(row)
        compare(replies.count, data.replies)
        if (data.replies > 0) {
            compare(replies.signalArguments[0][0], 0)
            compare(replies.signalArguments[0][1], "Привет, как дела?")
        }
        compare(row.replyDragOffset, 0)
        compare(bubble.x, resting, "the bubble jumps back")
        verify(!drawn(row, "replyArrow"), "the arrow is gone")
    }

    function test_the_reply_arrow_follows_the_offset_data() {
        return [
            { tag: "8, other sender", own: false, reach: 8, shown: false },
            { tag: "9, other sender", own: false, reach: 9, shown: true, opacity: 9 / 56, x: -19 },
            { tag: "56, other sender", own: false, reach: 56, shown: true, opacity: 1, x: 28 },
            { tag: "72, other sender", own: false, reach: 100, shown: true, opacity: 1, x: 44 },
            { tag: "30, own", own: true, reach: 30, shown: true, opacity: 30 / 56 },
        ]
    }

    function test_the_reply_arrow_follows_the_offset(data) {
        const row = show(Rows.text(t, data.own, "Привет"))
        const bubble = child(row, "bubble")
        dragTo(row, data.reach, false)
        const arrow = findChild(row, "replyArrow")
        compare(drawn(row, "replyArrow"), data.shown)
        if (data.shown) {
            fuzzyCompare(arrow.opacity, data.opacity, 1e-9)
            compare(arrow.x, data.x !== undefined ? data.x : bubble.x - 32)
            compare(arrow.text, "↩")
        }
        releaseDrag(row)
    }

    function test_every_kind_of_row_replies_by_drag_data() {
        return ["text", "reply", "voice", "file", "call"].map(kind => ({ tag: kind, kind: kind }))
    }

    function test_every_kind_of_row_replies_by_drag(data) {
        const row = show(rowOf(data.kind))
        dragTo(row, 60, true)
        compare(replies.count, 1)
        compare(replies.signalArguments[0][1], row.plainText)
    }

    function test_a_drag_begun_on_the_waveform_keeps_seeking() {
        const row = show(rowOf("voice"))
        const seek = child(row, "voiceSeek")
        const seeks = []
        row.voiceSeekRequested.connect((index, fraction) => seeks.push(fraction))
        mousePress(seek, 5, seek.height / 2)
        for (let x = 15; x <= seek.width + 60; x += 15)
            mouseMove(seek, x, seek.height / 2)
        mouseRelease(seek, seek.width + 60, seek.height / 2)
        verify(!child(row, "replyDrag").active)
        compare(row.replyDragOffset, 0)
        compare(replies.count, 0)
        compare(seeks[seeks.length - 1], 1)
    }

    // Keys.

    // What each key does on each focus holder: the counts of actions, navigations,
    // attachments and calls that one press gives.
    function test_keys_by_focus_holder_data() {
        const keys = [
            ["Menu", Qt.Key_Menu, Qt.NoModifier],
            ["Shift+F10", Qt.Key_F10, Qt.ShiftModifier],
            ["Ctrl+Shift+F10", Qt.Key_F10, Qt.ShiftModifier | Qt.ControlModifier],
            ["F10", Qt.Key_F10, Qt.NoModifier],
            ["Return", Qt.Key_Return, Qt.NoModifier],
            ["Space", Qt.Key_Space, Qt.NoModifier],
            ["keypad Enter", Qt.Key_Enter, Qt.KeypadModifier],
        ]
        const menu = name => name === "Menu" || name.endsWith("Shift+F10")
        const holders = [
            // [holder, row kind, what Return and Space do]
            ["bubble", "text", null],
            ["body", "text", null],
            ["replyQuote", "reply", "navigate"],
            ["fileAction", "file", "attachment"],
            ["callAction", "call", "call"],
            ["actionMouse", "text", "actions"],
        ]
        const cases = []
        for (const [holder, kind, activation] of holders) {
            for (const [name, key, modifiers] of keys) {
                const expected = { actions: menu(name) ? 1 : 0, navigate: 0, attachment: 0, call: 0 }
                if ((name === "Return" || name === "Space") && activation !== null)
                    expected[activation] += 1
                if (name === "keypad Enter" && holder === "actionMouse")
                    expected.actions = 1
                cases.push({ tag: holder + " " + name, holder: holder, kind: kind, key: key,
                             modifiers: modifiers, expected: expected })
            }
        }
        return cases
    }

    function test_keys_by_focus_holder(data) {
        const row = show(rowOf(data.kind))
        const holder = data.holder === "body" ? TextBody.editable(testCase, row)
                                              : child(row, data.holder)
        holder.forceActiveFocus()
        verify(holder.activeFocus)
        keyClick(data.key, data.modifiers)
        compare({ actions: actions.count, navigate: navigations.count,
                  attachment: attachments.count, call: calls.count }, data.expected)
        if (actions.count > 0)
            compare(actions.signalArguments[0][2], child(row, "bubble"), "the anchor is the bubble")
    }

    // Row selection.

    function test_a_voice_row_sends_the_transcripts_selection() {
        const row = show(rowOf("voice"))
        const bubble = child(row, "bubble")
        // As a user selects: the pointer on the transcript, a press into it, then the words.
        const transcript = TextBody.transcript(testCase, row)
        transcript.forceActiveFocus()
        transcript.select(4, 7)
        // The selection lasts while the transcript holds focus, wherever the pointer goes.
        const requests = [
            () => mouseClick(bubble, bubble.width - 12, bubble.height - 4, Qt.RightButton),
            () => mouseClick(child(row, "actionMouse")),
            () => keyClick(Qt.Key_Menu),
            () => keyClick(Qt.Key_F10, Qt.ShiftModifier),
        ]
        for (const request of requests) {
            request()
            verify(transcript.activeFocus)
        }
        compare(actions.count, requests.length)
        for (let i = 0; i < requests.length; ++i) {
            compare(actions.signalArguments[i][0], 0)
            compare(actions.signalArguments[i][1], "два", "request " + i)
            compare(actions.signalArguments[i][2], bubble)
        }
        // Without a selection a request carries none.
        bubble.forceActiveFocus()
        keyClick(Qt.Key_Menu)
        compare(actions.signalArguments[requests.length][1], "")
    }

    function test_the_body_takes_the_menu_key_once_with_its_selection() {
        const row = show(rowOf("text"))
        const body = TextBody.editable(testCase, row)
        body.forceActiveFocus()
        body.select(0, 6)
        keyClick(Qt.Key_Menu)
        compare(actions.count, 1)
        compare(actions.signalArguments[0][1], "Привет")
    }

    function test_attachment_and_call_rows_carry_no_selection_data() {
        return [{ tag: "file", kind: "file" }, { tag: "call", kind: "call" }]
    }

    function test_attachment_and_call_rows_carry_no_selection(data) {
        const row = show(rowOf(data.kind))
        const bubble = child(row, "bubble")
        // Not even the pointer over the bubble makes a text body to select in.
        mouseMove(bubble, 4, 4)
        tryVerify(() => drawn(row, "actionButton"), 1000, "the action button shows")
        compare(findChild(row, "body"), null)
        mouseClick(bubble, bubble.width - 12, bubble.height - 4, Qt.RightButton)
        mouseClick(child(row, "actionMouse"))
        compare(actions.count, 2)
        compare(actions.signalArguments[0][1], "")
        compare(actions.signalArguments[1][1], "")
    }

    // Tab chain.

    function test_the_tab_chain_inside_a_row_data() {
        return [
            { tag: "reply", kind: "reply", chain: ["bubble", "replyQuote"] },
            { tag: "voice", kind: "voice", chain: ["bubble", "voicePlay", "voiceSeek", "voiceSpeed"] },
            { tag: "file", kind: "file", chain: ["bubble", "fileAction"] },
            { tag: "incoming offer", kind: "call", chain: ["bubble", "callAction"] },
            { tag: "own offer", kind: "own call", chain: ["bubble"] },
            { tag: "hang-up", kind: "hang-up", chain: ["bubble"] },
        ]
    }

    function test_the_tab_chain_inside_a_row(data) {
        const row = show(rowOf(data.kind))
        const bubble = child(row, "bubble")
        bubble.forceActiveFocus()
        const reached = []
        const named = ["bubble", "replyQuote", "voicePlay", "voiceSeek", "voiceSpeed", "fileAction",
                       "mediaAction", "callAction", "actionMouse", "body", "transcript"]
        for (let i = 0; i < data.chain.length + 1; ++i) {
            const holder = named.find(name => findChild(row, name) && findChild(row, name).activeFocus)
            reached.push(holder === undefined ? "outside" : holder)
            keyClick(Qt.Key_Tab)
        }
        compare(reached.slice(0, data.chain.length), data.chain)
        // After the last stop the chain leaves the row or comes round to the bubble again.
        verify(["outside", "bubble"].includes(reached[data.chain.length]), reached.join(", "))
    }

    function test_the_call_action_is_enabled_only_for_a_peers_offer_without_a_call() {
        const row = show(rowOf("call"))
        const area = child(row, "callAction")
        verify(area.enabled)
        compare(area.cursorShape, Qt.PointingHandCursor)
        mouseClick(area)
        compare(calls.count, 1)
        backend.call_active = true
        verify(!area.enabled, "at once when a call starts")
        compare(area.cursorShape, Qt.ArrowCursor)
        verify(!area.activeFocusOnTab)
        mouseClick(area)
        area.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        compare(calls.count, 1)
        compare(a11y.name(area), "Answer")
        backend.call_active = false
        verify(area.enabled)
        for (const kind of ["own call", "hang-up"]) {
            const other = show(rowOf(kind))
            verify(!child(other, "callAction").enabled, kind)
            compare(child(other, "callAction").cursorShape, Qt.ArrowCursor, kind)
        }
    }

    // The action button, links and accessibility.

    // The button is drawn while the pointer is over the row or the button, or the button holds
    // focus; its area takes clicks where it stands even while nothing is drawn.
    function test_the_action_button_shows_on_hover_and_takes_clicks_unseen() {
        const row = show(rowOf("text"))
        const bubble = child(row, "bubble")
        const mouse = child(row, "actionMouse")
        const shown = () => drawn(row, "actionButton")
        mouseMove(stage.contentItem, 860, 560)
        tryVerify(() => !shown(), 1000, "nothing drawn while the pointer is away")
        compare(mouse.x, bubble.x + bubble.width + 8)
        compare(mouse.y, bubble.y + 4)
        compare(mouse.width, 36)
        compare(mouse.height, 36)
        // Hover follows the pointer with the next frame.
        mouseMove(bubble, 10, 10)
        tryVerify(shown, 1000, "drawn while the row is hovered")
        const button = child(row, "actionButton")
        compare(button.width, 36)
        compare(button.radius, 12)
        compare(button.color, row.style.raisedColor)
        compare(button.border.color, row.style.lineColor)
        mouseMove(mouse, 18, 18)
        tryCompare(button, "color", row.style.incomingColor)
        mouseMove(stage.contentItem, 860, 560)
        tryVerify(() => !shown(), 1000, "gone when the pointer leaves")
        mouse.forceActiveFocus()
        verify(shown(), "drawn while it holds focus")
        focusSink.forceActiveFocus()
        verify(!shown())
        mouseClick(mouse, 18, 18, Qt.RightButton)
        compare(actions.count, 0, "a right-click on the button does nothing")
        mouseClick(mouse)
        compare(actions.count, 1, "clickable where it stands")
        const own = show(Rows.text(t, true, "моё"))
        compare(child(own, "actionMouse").x, child(own, "bubble").x - 44)
    }

    function test_a_link_leaves_with_its_href() {
        const href = "https://example.org/a?b=1&c=2"
        const row = show(Rows.text(t, false, "ссылка", {
            markdown_html: "<p><a href=\"https://example.org/a?b=1&amp;c=2\">ссылка</a></p>" }))
        const body = TextBody.editable(testCase, row)
        const at = body.positionToRectangle(2)
        mouseClick(body, at.x + 1, at.y + at.height / 2)
        compare(links.count, 1)
        compare(links.signalArguments[0][0], href)
    }

    function test_accessible_presses_do_what_clicks_do_data() {
        return [
            { tag: "reply quote", kind: "reply", area: "replyQuote", spy: "navigations",
              name: "Исходное сообщение" },
            { tag: "file action", kind: "file", area: "fileAction", spy: "attachments",
              name: "Save file" },
            { tag: "call action", kind: "call", area: "callAction", spy: "calls", name: "Answer" },
            { tag: "action button", kind: "text", area: "actionMouse", spy: "actions",
              name: "Message actions" },
        ]
    }

    function test_accessible_presses_do_what_clicks_do(data) {
        const spies = { navigations: navigations, attachments: attachments, calls: calls,
                        actions: actions }
        const row = show(rowOf(data.kind))
        const area = child(row, data.area)
        compare(a11y.role(area), "Button")
        compare(a11y.name(area), data.name)
        verify(a11y.press(area))
        compare(spies[data.spy].count, 1)
        if (data.area !== "replyQuote") {
            mouseClick(area)
            compare(spies[data.spy].count, 2)
        }
    }
}
