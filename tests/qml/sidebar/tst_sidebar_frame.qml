import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow

// The split between the sidebar and the chat pane, and the sidebar's header, search field,
// Saved Messages row and new chat button.
SidebarCase {
    name: "SidebarFrame"

    function pane() {
        return part("sidebarPane")
    }

    // Drags the handle from its middle by `dx` in two moves, in window coordinates.
    function dragHandle(dx) {
        const handle = part("splitHandle")
        const start = handle.mapToItem(window.contentItem, handle.width / 2, handle.height / 2)
        const area = window.contentItem
        mousePress(area, start.x, start.y)
        mouseMove(area, start.x + dx / 2, start.y)
        mouseMove(area, start.x + dx, start.y)
        mouseRelease(area, start.x + dx, start.y)
        settle()
    }

    function test_pane_width_data() {
        return [
            { tag: "minimum window", window: 780, start: 270, maximum: 327.6 },
            { tag: "just below 905", window: 900, start: 270, maximum: 378 },
            { tag: "905", window: 905, start: 270, maximum: 380 },
            { tag: "1039", window: 1039, start: 270, maximum: 380 },
            { tag: "1040", window: 1040, start: 292, maximum: 380 },
            { tag: "default window", window: 1180, start: 292, maximum: 380 },
        ]
    }

    function test_pane_width(data) {
        resize(data.window)
        compare(pane().width, data.start)
        dragHandle(600)
        fuzzyCompare(pane().width, data.maximum, 0.01, "a drag stops at the maximum")
        dragHandle(-600)
        compare(pane().width, 226, "a drag stops at the minimum")
        const chat = part("chatPane")
        compare(chat.x, 231, "the handle takes 5 pixels")
        compare(chat.width, data.window - 231)
    }

    function test_handle_is_5_pixels_in_the_line_colour() {
        const handle = part("splitHandle")
        compare(handle.width, 5)
        compare(handle.height, window.height)
        verify(Qt.colorEqual(handle.color, window.line))
    }

    function test_a_dragged_width_lasts_until_the_window_crosses_1040_data() {
        return [
            { tag: "wide to compact", from: 1180, to: 1000, expected: 270 },
            { tag: "compact to wide", from: 1000, to: 1100, expected: 292 },
            { tag: "wide stays wide", from: 1180, to: 1100, expected: 250 },
            { tag: "compact stays compact", from: 1000, to: 900, expected: 250 },
        ]
    }

    function test_a_dragged_width_lasts_until_the_window_crosses_1040(data) {
        resize(data.from)
        dragHandle(250 - pane().width)
        compare(pane().width, 250)
        resize(data.to)
        compare(pane().width, data.expected)
        dragHandle(10)
        compare(pane().width, data.expected + 10, "the pane can be dragged again")
    }

    function test_search_calls_data() {
        return [
            { tag: "two characters typed and deleted",
              keys: [Qt.Key_A, Qt.Key_B, Qt.Key_Backspace, Qt.Key_Backspace],
              expected: ["a", "ab", "a", ""] },
            { tag: "blanks sent as typed", keys: [Qt.Key_Space, Qt.Key_Space, Qt.Key_X],
              expected: [" ", "  ", "  x"] },
        ]
    }

    function test_search_calls(data) {
        mouseClick(part("searchInput"))
        verify(part("searchInput").activeFocus, "a click focuses the field")
        for (const key of data.keys)
            keyClick(key)
        compare(calls("search_conversations"), data.expected.map(text => [text]))
    }

    function test_a_pasted_text_is_searched_whole() {
        part("searchInput").text = "кот и пёс"
        compare(calls("search_conversations"), [["кот и пёс"]])
    }

    function test_placeholder_and_border_data() {
        return [
            { tag: "empty, unfocused", text: "", focused: false, placeholder: true },
            { tag: "empty, focused", text: "", focused: true, placeholder: false },
            { tag: "text, unfocused", text: "x", focused: false, placeholder: false },
            { tag: "text, focused", text: "x", focused: true, placeholder: false },
        ]
    }

    function test_placeholder_and_border(data) {
        const input = part("searchInput")
        input.text = data.text
        if (data.focused)
            mouseClick(input)
        compare(input.activeFocus, data.focused)
        compare(part("searchPlaceholder").visible, data.placeholder)
        verify(Qt.colorEqual(part("searchField").border.color,
                             data.focused ? window.accent : window.line))
        if (data.focused) {
            keyClick(Qt.Key_Tab)
            verify(!input.activeFocus)
            compare(part("searchPlaceholder").visible, data.text.length === 0,
                    "the placeholder returns once the empty field loses the focus")
        }
    }

    function test_escape_leaves_the_search_text() {
        mouseClick(part("searchInput"))
        keyClick(Qt.Key_K)
        keyClick(Qt.Key_Escape)
        compare(part("searchInput").text, "k")
        compare(calls("search_conversations"), [["k"]])
    }

    function test_new_chat_button_opens_the_direct_form() {
        const layer = MainWindow.newChatOf(window)
        layer.group = true
        layer.step = 1
        layer.searchQuery = "ан"
        const order = []
        const record = name => () => order.push(name + "=" + layer[name])
        const handlers = ["group", "step", "shown"].map(
            name => ({ signal: layer[name + "Changed"], slot: record(name) }))
        for (const handler of handlers)
            handler.signal.connect(handler.slot)
        mouseClick(part("addChatMouse"))
        for (const handler of handlers)
            handler.signal.disconnect(handler.slot)
        compare(order, ["group=false", "step=0", "shown=true"])
        compare(layer.searchQuery, "ан", "the form's fields stay as they were")
        verify(part("newChatLayer").visible)
    }

    function test_saved_messages_row_opens_them() {
        mouseClick(part("savedMessagesMouse"))
        compare(calls("open_saved_messages"), [[]])
    }

    function test_menu_button_opens_the_app_menu_data() {
        return [
            { tag: "click", act: area => mouseClick(area) },
            { tag: "Space", act: area => { area.forceActiveFocus(); keyClick(Qt.Key_Space) } },
            { tag: "Return", act: area => { area.forceActiveFocus(); keyClick(Qt.Key_Return) } },
        ]
    }

    function test_menu_button_opens_the_app_menu(data) {
        const menu = part("appMenu")
        data.act(part("sidebarMenuMouse"))
        tryVerify(() => menu.opened)
        compare(menu.x, 14)
        compare(menu.y, 54)
        compare(menu.width, 248)
    }

    function test_tab_order_of_the_sidebar() {
        part("sidebarMenuMouse").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(part("savedMessagesMouse").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(part("addChatMouse").activeFocus)
    }

    function test_connection_dot_data() {
        return [
            { tag: "online", online: true, colour: "#4fd1a1", status: "Подключено" },
            { tag: "offline", online: false, colour: "#ef727b", status: "Сервер недоступен" },
            { tag: "markup shown literally", online: false, colour: "#ef727b",
              status: "<b>x</b>" },
        ]
    }

    function test_connection_dot(data) {
        backend.online = data.online
        backend.status = data.status
        verify(Qt.colorEqual(part("onlineDot").color, data.colour))
        const area = part("onlineMouse")
        compare(area.width, 26)
        compare(area.height, 26)
        verify(!area.activeFocusOnTab)
        const dot = part("onlineDot")
        let tip = null
        for (let i = 0; i < dot.data.length; ++i) {
            if (dot.data[i].objectName === "statusTip")
                tip = dot.data[i]
        }
        verify(tip !== null)
        verify(!tip.visible)
        mouseMove(area, 13, 13)
        tryVerify(() => tip.opened)
        compare(tip.contentItem.text, data.status)
        compare(tip.contentItem.textFormat, Text.PlainText)
        mouseMove(window.contentItem, 600, 400)
        tryVerify(() => !tip.visible)
    }

    function test_texts_follow_the_language_data() {
        return [
            { tag: "ru", language: "ru", title: "Чаты", saved: "Открыть Избранное" },
            { tag: "en", language: "en", title: "Chats", saved: "Open Saved Messages" },
        ]
    }

    function test_texts_follow_the_language(data) {
        backend.language = data.language
        compare(part("sidebarTitle").text, data.title)
        compare(part("savedMessagesMouse").Accessible.name, data.saved)
    }
}
