import QtQuick
import QtTest

// The conversation rows: what they read and show, when they read it again, the selected look
// and what activating a row asks of the message list and the backend.
ConversationsCase {
    id: listCase
    name: "ConversationList"

    // Stands in for the message list: every call and the tail flag go into `log`, together
    // with the backend's selections.
    property var log: []

    QtObject {
        id: messageProbe
        property bool followTail: false
        onFollowTailChanged: listCase.log.push("followTail " + followTail)
        function positionViewAtEnd() { listCase.log.push("positionViewAtEnd") }
        function savePosition() { listCase.log.push("savePosition") }
        function restorePosition() { listCase.log.push("restorePosition") }
        function markTailRead() { listCase.log.push("markTailRead") }
    }

    function test_unread_badge_and_phrase_data() {
        return [
            { tag: "none", unread: 0, shown: false, label: "0",
              ru: "Нет непрочитанных сообщений", en: "No unread messages" },
            { tag: "one", unread: 1, shown: true, label: "1",
              ru: "1 непрочитанных сообщений", en: "1 unread messages" },
            { tag: "99", unread: 99, shown: true, label: "99",
              ru: "99 непрочитанных сообщений", en: "99 unread messages" },
            { tag: "100", unread: 100, shown: true, label: "99+",
              ru: "100 непрочитанных сообщений", en: "100 unread messages" },
        ]
    }

    function test_unread_badge_and_phrase(data) {
        showChats([chat(1, { unread: data.unread })])
        compare(rowPart(0, "unreadBadge").visible, data.shown)
        compare(rowPart(0, "unreadLabel").text, data.label)
        compare(a11y.description(row(0)), data.ru)
        backend.language = "en"
        compare(a11y.description(row(0)), data.en)
        compare(a11y.name(rowPart(0, "hoverArea")), "Chat 1, preview 1, 1:00, " + data.en)
    }

    function test_badge_width_follows_its_label() {
        showChats([chat(1, { unread: 5 }), chat(2, { unread: 100 })])
        for (const index of [0, 1]) {
            const label = rowPart(index, "unreadLabel")
            compare(rowPart(index, "unreadBadge").width, Math.max(20, label.implicitWidth + 12))
        }
        verify(rowPart(1, "unreadBadge").width > rowPart(0, "unreadBadge").width + 10)
    }

    function test_initials_data() {
        return [
            { tag: "empty", title: "", initials: "CH" },
            { tag: "one letter", title: "a", initials: "A" },
            { tag: "cyrillic", title: "мария", initials: "МА" },
            { tag: "emoji second", title: "a😀", initials: "A" },
        ]
    }

    function test_initials(data) {
        showChats([chat(1, { title: data.title })])
        compare(rowPart(0, "rowAvatar").initials, data.initials)
    }

    function test_avatar_colour_follows_the_row_position() {
        const rows = []
        for (let i = 0; i < 6; ++i)
            rows.push(chat(i))
        showChats(rows)
        verify(Qt.colorEqual(rowPart(5, "rowAvatar").color, "#6a4f7d"))
        verify(Qt.colorEqual(rowPart(0, "rowAvatar").color, "#31546d"))
        // The last conversation moves to the top and takes the first row's colour.
        showChats([rows[5]].concat(rows.slice(0, 5)))
        compare(rowPart(0, "rowTitle").text, "Chat 5")
        verify(Qt.colorEqual(rowPart(0, "rowAvatar").color, "#31546d"))
    }

    function test_accessible_names_data() {
        return [
            { tag: "full", title: "Анна", preview: "привет", time: "09:15",
              name: "Анна, привет, 09:15" },
            { tag: "empty title", title: "", preview: "привет", time: "09:15",
              name: ", привет, 09:15" },
            { tag: "all empty", title: "", preview: "", time: "", name: ", , " },
        ]
    }

    function test_accessible_names(data) {
        showChats([chat(1, { title: data.title, preview: data.preview, time: data.time })])
        compare(a11y.role(row(0)), "ListItem")
        compare(a11y.name(row(0)), data.name)
        const area = rowPart(0, "hoverArea")
        compare(a11y.role(area), "Button")
        compare(a11y.name(area), data.name + ", Нет непрочитанных сообщений")
    }

    function test_a_long_title_ends_before_the_time_data() {
        return [
            { tag: "clock time", time: "09:41" },
            { tag: "date", time: "03.11.2025" },
        ]
    }

    function test_a_long_title_ends_before_the_time(data) {
        showChats([chat(1, { title: "Дмитрий с очень длинным именем и фамилией", time: data.time })])
        const title = rowPart(0, "rowTitle")
        const time = rowPart(0, "rowTime")
        verify(title.truncated)
        verify(title.x + title.width + 8 <= time.x,
               "title ends at " + (title.x + title.width) + ", time starts at " + time.x)
        verify(title.width <= row(0).width - 125)
    }

    function test_titles_and_previews_are_plain_text() {
        showChats([chat(1, { title: "<b>T</b>", preview: "<i>P</i>", time: "<u>1</u>" })])
        for (const name of ["rowTitle", "rowPreview", "rowTime", "unreadLabel"])
            compare(rowPart(0, name).textFormat, Text.PlainText, name)
        compare(rowPart(0, "rowTitle").text, "<b>T</b>")
    }

    function test_selection_follows_the_backend() {
        showChats([chat(1), chat(2), chat(3)])
        const selectedRows = () => [0, 1, 2].filter(
                                 i => rowPart(i, "selectionMarker").opacity === 1)
        compare(selectedRows(), [0], "the reload selects the first row")
        tryCompare(rowPart(0, "selectionMarker"), "height", 34)
        backend.selected_conversation_id = chat(3).id
        compare(selectedRows(), [2])
        tryCompare(rowPart(2, "selectionMarker"), "height", 34)
        tryCompare(rowPart(0, "selectionMarker"), "height", 0)
        verify(Qt.colorEqual(rowPart(2, "rowBackground").color, window.surface3))
        verify(Qt.colorEqual(rowPart(0, "rowBackground").color, "transparent"))
        backend.selected_conversation_id = ""
        compare(selectedRows(), [])
    }

    // A new message moves the lowest conversation to the top: the count stays, and every row
    // shows the conversation now at its index, the selected look moving with the open one.
    function test_a_reorder_at_the_same_count_rereads_every_row() {
        const rows = [chat(1, { unread: 2 }), chat(2), chat(3, { time: "08:00" })]
        showChats(rows)
        compare(backend.selected_conversation_id, chat(1).id)
        backend.clear_reads()
        const moved = chat(3, { preview: "new", unread: 120, time: "10:00" })
        showChats([moved, rows[0], rows[1]])
        for (const reader of ["conversation_title_at", "conversation_preview_at",
                              "conversation_unread_at", "conversation_time_at"])
            compare(backend.reads(reader), 3, reader)
        const expected = [["Chat 3", "new", "10:00", "99+", false],
                          ["Chat 1", "preview 1", "1:00", "2", true],
                          ["Chat 2", "preview 2", "2:00", "0", false]]
        for (let i = 0; i < 3; ++i) {
            compare([rowPart(i, "rowTitle").text, rowPart(i, "rowPreview").text,
                     rowPart(i, "rowTime").text, rowPart(i, "unreadLabel").text,
                     rowPart(i, "selectionMarker").opacity === 1], expected[i], "row " + i)
        }
    }

    function test_no_conversations_show_no_rows() {
        showChats([])
        compare(list().count, 0)
    }

    function prepareActivation() {
        showChats([chat(1), chat(2), chat(3)])
        list().messageList = messageProbe
        messageProbe.followTail = false
        backend.script_handler("select_conversation", index => {
            listCase.log.push("select_conversation " + index
                              + " at current index " + list().currentIndex)
        })
        log = []
    }

    function test_activating_another_row_selects_it_between_save_and_restore() {
        prepareActivation()
        mouseClick(row(2))
        compare(log, ["savePosition", "select_conversation 2 at current index 2",
                      "restorePosition"])
        compare(calls("select_conversation"), [[2]])
    }

    function test_activating_the_open_row_goes_to_its_end_without_selecting() {
        prepareActivation()
        mouseClick(row(0))
        compare(log, ["followTail true", "positionViewAtEnd", "savePosition"])
        wait(0)
        compare(log, ["followTail true", "positionViewAtEnd", "savePosition", "markTailRead"])
        compare(calls("select_conversation"), [])
    }

    function test_keys_and_the_press_action_activate_data() {
        return [
            { tag: "Return", key: Qt.Key_Return, activates: true },
            { tag: "Space", key: Qt.Key_Space, activates: true },
            { tag: "keypad Enter", key: Qt.Key_Enter, activates: false },
            { tag: "press action", press: true, activates: true },
        ]
    }

    function test_keys_and_the_press_action_activate(data) {
        prepareActivation()
        const area = rowPart(1, "hoverArea")
        area.forceActiveFocus()
        verify(area.activeFocus)
        compare(rowPart(1, "rowBackground").border.width, 2, "the focused row shows its border")
        if (data.press)
            verify(a11y.press(area))
        else
            keyClick(data.key)
        compare(calls("select_conversation"), data.activates ? [[1]] : [])
    }

    function test_tab_walks_the_rows() {
        showChats([chat(1), chat(2)])
        rowPart(0, "hoverArea").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(rowPart(1, "hoverArea").activeFocus)
        compare(rowPart(0, "rowBackground").border.width, 0)
    }

    function focusedRowIndex() {
        const item = window.activeFocusItem
        return item && item.objectName === "hoverArea" ? item.parent.index : -1
    }

    function test_up_and_down_walk_the_rows_and_return_opens_data() {
        return [
            { tag: "down past the visible rows", start: 0, keys: Array(14).fill(Qt.Key_Down),
              focused: 14 },
            { tag: "down at the last row stays", start: 19, keys: [Qt.Key_Down], focused: 19 },
            // The first row is the open conversation: Return there selects nothing.
            { tag: "up at the first row stays", start: 1, keys: [Qt.Key_Up, Qt.Key_Up],
              focused: 0, opened: [] },
            { tag: "down then up", start: 3, keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Up],
              focused: 4 },
        ]
    }

    function test_up_and_down_walk_the_rows_and_return_opens(data) {
        const rows = []
        for (let number = 1; number <= 20; ++number)
            rows.push(chat(number))
        showChats(rows)
        list().focusRow(data.start)
        compare(focusedRowIndex(), data.start)
        backend.clear_calls()
        for (const key of data.keys)
            keyClick(key)
        compare(focusedRowIndex(), data.focused)
        const focusedRow = row(data.focused)
        const top = focusedRow.mapToItem(list(), 0, 0).y
        verify(top >= 0 && top + focusedRow.height <= list().height + 0.5,
               "the focused row is scrolled into view")
        compare(rowPart(data.focused, "rowBackground").border.width, 2)
        compare(calls("select_conversation"), [])
        keyClick(Qt.Key_Return)
        compare(calls("select_conversation"),
                data.opened !== undefined ? data.opened : [[data.focused]])
    }

    function test_holding_shrinks_the_row_and_a_release_outside_does_not_activate() {
        backend.reduced_motion = false
        prepareActivation()
        const target = row(1)
        mousePress(target, 30, 30)
        tryCompare(target, "scale", 0.985)
        mouseMove(target, 30, -200)
        mouseRelease(target, 30, -200)
        compare(calls("select_conversation"), [])
        compare(log, [])
        tryCompare(target, "scale", 1)
    }

    function test_badge_pops_in_unless_motion_is_reduced_data() {
        return [
            { tag: "full motion", reduced: false, pops: true },
            { tag: "reduced motion", reduced: true, pops: false },
        ]
    }

    function test_badge_pops_in_unless_motion_is_reduced(data) {
        backend.reduced_motion = data.reduced
        showChats([chat(1)])
        const badge = rowPart(0, "unreadBadge")
        verify(!badge.visible)
        showChats([chat(1, { unread: 3 })])
        verify(badge.visible)
        if (data.pops) {
            verify(badge.scale < 1, "the badge starts smaller")
            tryCompare(badge, "scale", 1)
        } else {
            compare(badge.scale, 1)
        }
    }

    function test_reduced_motion_keeps_the_row_size_and_fills_at_once() {
        prepareActivation()
        const target = row(1)
        mousePress(target, 30, 30)
        compare(target.scale, 1)
        mouseRelease(target, 30, 30)
        backend.selected_conversation_id = chat(2).id
        verify(Qt.colorEqual(rowPart(1, "rowBackground").color, window.surface3))
    }

    function test_saved_messages_sets_the_current_index_to_0_after_the_handler() {
        showChats([chat(1), chat(2), chat(3)])
        list().currentIndex = 2
        backend.script_handler("open_saved_messages", () => {
            listCase.log.push("open at " + list().currentIndex)
        })
        log = []
        mouseClick(part("savedMessagesMouse"))
        compare(log, ["open at 2"])
        compare(list().currentIndex, 2, "the index changes once the handler has finished")
        tryCompare(list(), "currentIndex", 0)
    }
}
