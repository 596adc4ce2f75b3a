import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow
import "Sidebar.js" as Sidebar

// The chat pane's column and its header: avatar, title, presence, the three buttons and the
// presence poll.
SidebarCase {
    name: "ChatHeader"

    function iconOf(button) {
        for (let i = 0; i < button.children.length; ++i) {
            if (button.children[i].source !== undefined)
                return String(button.children[i].source)
        }
        return ""
    }

    function test_column_heights_data() {
        return [
            { tag: "closed search", search: false, bar: 0 },
            { tag: "open search", search: true, bar: 56 },
        ]
    }

    function test_column_heights(data) {
        MainWindow.messageSearchOf(window).shown = data.search
        settle()
        tryCompare(part("chatHeader"), "height", 78)
        compare(part("chatHeader").width, part("chatPane").width)
        tryCompare(part("messageSearchBar"), "height", data.bar)
        if (data.search)
            compare(part("messageSearchBar").y, 78)
        compare(part("messageSearchBar").visible, data.search)
    }

    function test_buttons_data() {
        const rows = []
        for (const count of [0, 1]) {
            for (const ready of [false, true]) {
                for (const active of [false, true]) {
                    rows.push({ tag: "count " + count + (ready ? ", ready" : ", not ready")
                                     + (active ? ", in a call" : ""),
                                count: count, ready: ready, active: active })
                }
            }
        }
        return rows
    }

    function test_buttons(data) {
        if (data.count > 0)
            selectChat({})
        else
            noChats()
        backend.e2ee_ready = data.ready
        backend.call_active = data.active
        compare(backend.conversation_count, data.count)
        const search = part("headerSearchMouse")
        const call = part("callMouse")
        const menu = part("menuMouse")
        const callButton = part("callButton")
        // The rule of each button; while a call is active the call layer covers the pane.
        compare(part("headerSearchButton").active, data.count > 0)
        compare(callButton.active, data.count > 0 && data.ready)
        compare(part("menuButton").active, true)
        verify(Qt.colorEqual(callButton.color, data.active ? "#783840" : window.surface2))
        verify(Qt.colorEqual(callButton.border.color, data.active ? "#ba626c" : window.line))
        verify(iconOf(callButton).endsWith(data.active ? "/x.svg" : "/phone.svg"))
        compare(call.Accessible.name, data.active ? "Завершить звонок" : "Аудиозвонок")
        compare(search.Accessible.name, "Найти сообщения")
        compare(menu.Accessible.name, "Меню чата")
        verify(iconOf(part("headerSearchButton")).endsWith("/search.svg"))
        verify(iconOf(part("menuButton")).endsWith("/more-vertical.svg"))
        if (data.active)
            return
        compare(search.cursorShape, data.count > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor)
        compare(call.cursorShape, callButton.active ? Qt.PointingHandCursor : Qt.ArrowCursor)
        compare(menu.cursorShape, Qt.PointingHandCursor)
        // A disabled button ignores the pointer and keys.
        mouseClick(call)
        compare(calls("toggle_call").length, callButton.active ? 1 : 0, "click")
        call.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(calls("toggle_call").length, callButton.active ? 2 : 0, "Space")
    }

    function test_names_in_english() {
        backend.language = "en"
        backend.call_active = true
        compare(part("callMouse").Accessible.name, "End call")
        backend.call_active = false
        compare(part("callMouse").Accessible.name, "Audio call")
        compare(part("headerSearchMouse").Accessible.name, "Search messages")
        compare(part("menuMouse").Accessible.name, "Chat menu")
    }

    function test_the_call_clock_resets_before_a_call_starts_data() {
        return [
            { tag: "no call: reset first", active: false, seconds: 0, log: ["reset", "toggle_call"] },
            { tag: "in a call: kept", active: true, seconds: 42, log: ["toggle_call"] },
        ]
    }

    function test_the_call_clock_resets_before_a_call_starts(data) {
        selectChat({})
        backend.e2ee_ready = true
        backend.call_active = data.active
        window.callSeconds = 42
        backend.clear_calls()
        const log = []
        const onReset = () => log.push(calls("toggle_call").length === 0 ? "reset" : "late reset")
        window.callSecondsChanged.connect(onReset)
        // While a call is active its layer covers the pane: the button's action runs alone.
        if (data.active)
            part("callButton").activated()
        else
            mouseClick(part("callMouse"))
        window.callSecondsChanged.disconnect(onReset)
        if (calls("toggle_call").length === 1)
            log.push("toggle_call")
        compare(log, data.log)
        compare(window.callSeconds, data.seconds)
    }

    function test_the_search_button_follows_the_layout_data() {
        return [
            { tag: "1039", width: 1039, shown: false, row: 97 },
            { tag: "1040", width: 1040, shown: true, row: 150 },
        ]
    }

    function test_the_search_button_follows_the_layout(data) {
        resize(data.width)
        compare(part("headerSearchButton").visible, data.shown)
        compare(part("headerActions").width, data.row)
        const header = part("chatHeader")
        const actionsX = header.width - 22 - data.row
        compare(part("headerActions").x, actionsX)
        compare(part("chatTitle").width, actionsX - 94)
        compare(part("presenceText").width, actionsX - 102)
    }

    function test_a_narrow_header_keeps_40_pixels_for_its_texts() {
        ignoreWarning("This plugin does not support propagateSizeHints()")
        window.minimumWidth = 300
        resize(420)
        verify(part("headerActions").x - 94 < 40)
        compare(part("chatTitle").width, 40)
        compare(part("presenceText").width, 40)
        compare(part("chatTitle").elide, Text.ElideRight)
        compare(part("presenceText").elide, Text.ElideRight)
    }

    function test_initials_data() {
        return [
            { tag: "no title", title: "", initials: "CH" },
            { tag: "leading space", title: " x", initials: " X" },
            { tag: "one character", title: "a", initials: "A" },
            { tag: "two letters", title: "ab", initials: "AB" },
            { tag: "half a pair", title: "a😀", initials: "A" },
            { tag: "Cyrillic", title: "анна", initials: "АН" },
        ]
    }

    function test_initials(data) {
        backend.selected_title = data.title
        const avatar = part("chatAvatar")
        compare(avatar.initials, data.initials)
        compare(avatar.x, 22)
    }

    function test_title_and_presence_by_state_data() {
        return [
            { tag: "empty", title: "", language: "ru", shownTitle: "Создайте первый чат",
              presence: "Нажмите + в списке сообщений" },
            { tag: "empty in English", title: "", language: "en",
              shownTitle: "Create your first chat", presence: "Press + in the chat list" },
            { tag: "direct chat", title: "Анна", language: "en", shownTitle: "Анна",
              presence: "в сети" },
            { tag: "a refused device", title: "Анна", language: "ru", shownTitle: "Анна",
              backendPresence: kRefusal, presence: kRefusal },
            { tag: "a refused device in English", title: "Анна", language: "en",
              shownTitle: "Анна", backendPresence: kRefusal,
              presence: "A device of this contact failed verification · messages are not sent to it" },
            { tag: "a refused device, no chat", title: "", language: "en",
              shownTitle: "Create your first chat", backendPresence: kRefusal,
              presence: "Press + in the chat list" },
        ]
    }

    readonly property string kRefusal:
        "Устройство собеседника не прошло проверку · сообщения ему не отправляются"

    function test_title_and_presence_by_state(data) {
        backend.language = data.language
        backend.selected_title = data.title
        backend.peer_presence = data.backendPresence !== undefined ? data.backendPresence : "в сети"
        compare(part("chatTitle").text, data.shownTitle)
        compare(part("presenceText").text, data.presence)
    }

    function test_presence_dot_data() {
        return [
            { tag: "online", online: true, colour: "#4fd39b" },
            { tag: "offline", online: false, colour: "#687b89" },
        ]
    }

    function test_presence_dot(data) {
        backend.peer_online = data.online
        verify(Qt.colorEqual(part("presenceDot").color, data.colour))
    }

    function test_presence_poll_runs_data() {
        return [
            { tag: "activated, peer", activated: true, peer: "p1", running: true },
            { tag: "activated, no peer", activated: true, peer: "", running: false },
            { tag: "not activated, peer", activated: false, peer: "p1", running: false },
            { tag: "neither", activated: false, peer: "", running: false },
        ]
    }

    function test_presence_poll_runs(data) {
        const poll = Sidebar.windowObject(window, "presencePoll")
        compare(poll.interval, 10000)
        verify(poll.repeat)
        backend.activated = data.activated
        backend.selected_peer_id = data.peer
        compare(poll.running, data.running)
        wait(0)
        compare(calls("refresh_presence").length, data.running ? 1 : 0,
                "a start asks at once")
    }

    // Off screen nobody reads the presence line: hidden or minimised, the poll sleeps; back on
    // screen it asks at once.
    function test_presence_poll_sleeps_while_the_window_is_off_screen() {
        const poll = Sidebar.windowObject(window, "presencePoll")
        backend.activated = true
        backend.selected_peer_id = "p1"
        wait(0)
        compare(calls("refresh_presence").length, 1)
        window.visible = false
        tryVerify(() => !poll.running, 1000, "hidden")
        window.visible = true
        tryVerify(() => poll.running, 1000)
        tryVerify(() => calls("refresh_presence").length === 2, 1000, "shown again, it asks at once")
        window.showMinimized()
        tryVerify(() => !poll.running, 1000, "minimised")
        window.showNormal()
        tryVerify(() => poll.running, 1000)
    }

    function test_presence_poll_across_selections() {
        const poll = Sidebar.windowObject(window, "presencePoll")
        backend.selected_peer_id = "p1"
        wait(0)
        compare(calls("refresh_presence").length, 1)
        backend.selected_peer_id = "p2"
        verify(poll.running)
        compare(calls("refresh_presence").length, 1, "a switch does not restart the poll")
        backend.activated = false
        verify(!poll.running, "deactivation stops the poll at once")
        backend.selected_peer_id = ""
        backend.activated = true
        compare(calls("refresh_presence").length, 1)
    }

    function test_header_search_button_toggles_the_bar() {
        selectChat({})
        const search = part("headerSearchMouse")
        mouseClick(search)
        verify(MainWindow.messageSearchOf(window).shown)
        verify(part("messageSearchInput").activeFocus)
        keyClick(Qt.Key_Q)
        mouseClick(search)
        verify(!MainWindow.messageSearchOf(window).shown)
        compare(part("messageSearchInput").text, "q", "the text stays")
        compare(backend.calls().filter(call => call.name.indexOf("message_search") >= 0
                                               || call.name === "search_messages")
                               .map(call => call.name),
                ["search_messages", "clear_message_search"])
    }

    function test_menu_button_opens_the_chat_menu() {
        mouseClick(part("menuMouse"))
        tryVerify(() => part("chatMenu").opened)
    }
}
