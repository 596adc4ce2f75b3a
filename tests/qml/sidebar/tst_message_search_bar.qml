import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow

// The message search bar: what each way in and out asks of the backend, the mode switch and
// the bar's height.
SidebarCase {
    name: "MessageSearchBar"

    // The bar, which holds whether it is open and its mode.
    function searchBar() {
        return MainWindow.messageSearchOf(window)
    }

    // The search calls of the backend in order, with their arguments.
    function searchLog() {
        return backend.calls()
            .filter(call => call.name === "search_messages" || call.name === "clear_message_search")
            .map(call => [call.name].concat(call.arguments))
    }

    function openBar() {
        selectChat({})
        mouseClick(part("headerSearchMouse"))
        verify(part("messageSearchInput").activeFocus)
        tryCompare(part("messageSearchBar"), "height", 56)
        settle()
        backend.clear_calls()
    }

    function test_triggers_data() {
        return [
            { tag: "typing", act: () => { keyClick(Qt.Key_A); keyClick(Qt.Key_B) },
              log: [["search_messages", "a", false], ["search_messages", "ab", false]],
              open: true, text: "ab" },
            { tag: "typing in similar mode", fuzzy: true, act: () => keyClick(Qt.Key_A),
              log: [["search_messages", "a", true]], open: true, text: "a" },
            { tag: "Escape with text", typed: "кот", act: () => keyClick(Qt.Key_Escape),
              log: [["search_messages", "", false], ["clear_message_search"]],
              open: false, text: "" },
            { tag: "Escape without text", act: () => keyClick(Qt.Key_Escape),
              log: [["clear_message_search"]], open: false, text: "" },
            { tag: "close control", typed: "кот",
              act: () => mouseClick(part("closeMessageSearchMouse")),
              log: [["search_messages", "", false], ["clear_message_search"]],
              open: false, text: "" },
            { tag: "close control by Space", typed: "кот",
              act: () => { part("closeMessageSearchMouse").forceActiveFocus()
                           keyClick(Qt.Key_Space) },
              log: [["search_messages", "", false], ["clear_message_search"]],
              open: false, text: "" },
            { tag: "mode click", typed: "кот", act: () => mouseClick(part("searchModeMouse")),
              log: [["search_messages", "кот", true]], open: true, text: "кот" },
            { tag: "mode click back", typed: "кот", fuzzy: true,
              act: () => mouseClick(part("searchModeMouse")),
              log: [["search_messages", "кот", false]], open: true, text: "кот" },
            { tag: "header button off", typed: "кот",
              act: () => mouseClick(part("headerSearchMouse")),
              log: [["clear_message_search"]], open: false, text: "кот" },
            { tag: "Return does nothing", typed: "кот", act: () => keyClick(Qt.Key_Return),
              log: [], open: true, text: "кот" },
        ]
    }

    function test_triggers(data) {
        searchBar().fuzzy = data.fuzzy === true
        openBar()
        if (data.typed !== undefined) {
            part("messageSearchInput").text = data.typed
            backend.clear_calls()
        }
        data.act()
        compare(searchLog(), data.log)
        compare(searchBar().shown, data.open)
        compare(part("messageSearchInput").text, data.text)
    }

    function test_the_mode_is_kept_when_the_bar_closes() {
        openBar()
        mouseClick(part("searchModeMouse"))
        verify(searchBar().fuzzy)
        keyClick(Qt.Key_Escape)
        verify(searchBar().fuzzy)
    }

    function test_the_mode_switch_is_for_the_mouse() {
        openBar()
        for (let i = 0; i < 6; ++i) {
            keyClick(Qt.Key_Tab)
            verify(!part("searchModeMouse").activeFocus)
        }
    }

    function test_geometry_data() {
        return [
            { tag: "wide", width: 1180, gutter: 20 },
            { tag: "compact", width: 1039, gutter: 12 },
        ]
    }

    function test_geometry(data) {
        resize(data.width)
        selectChat({})
        searchBar().open()
        const bar = part("messageSearchBar")
        tryCompare(bar, "height", 56)
        settle()
        compare(bar.width, part("chatPane").width)
        const close = part("closeMessageSearch")
        compare(close.x + close.width, bar.width - data.gutter)
        const mode = part("searchMode")
        compare(mode.x + mode.width, close.x - 8)
        const frame = part("messageSearchFrame")
        compare(frame.x, data.gutter)
        compare(frame.x + frame.width, mode.x - 10)
        compare(frame.height, 38)
        const input = part("messageSearchInput")
        compare(input.x, 38)
        compare(input.width, frame.width - 50)
    }

    function test_mode_label_data() {
        return [
            { tag: "exact, ru", fuzzy: false, language: "ru", label: "Точно" },
            { tag: "similar, ru", fuzzy: true, language: "ru", label: "Похожие" },
            { tag: "exact, en", fuzzy: false, language: "en", label: "Exact" },
            { tag: "similar, en", fuzzy: true, language: "en", label: "Similar" },
        ]
    }

    function test_mode_label(data) {
        backend.language = data.language
        searchBar().fuzzy = data.fuzzy
        compare(part("searchModeLabel").text, data.label)
        const mode = part("searchMode")
        verify(Qt.colorEqual(mode.color, data.fuzzy ? window.accentDark : window.surface2))
        verify(Qt.colorEqual(mode.border.color, data.fuzzy ? window.accent : window.line))
    }

    function test_the_placeholder_shows_while_empty() {
        openBar()
        verify(part("messageSearchPlaceholder").visible, "even while focused")
        keyClick(Qt.Key_A)
        verify(!part("messageSearchPlaceholder").visible)
    }

    function test_height_animation_data() {
        return [
            { tag: "full motion", reduced: false, midway: true },
            { tag: "reduced motion", reduced: true, midway: false },
        ]
    }

    function test_height_animation(data) {
        backend.reduced_motion = data.reduced
        const bar = part("messageSearchBar")
        let midway = false
        const record = () => { midway = midway || (bar.height > 0 && bar.height < 56) }
        bar.heightChanged.connect(record)
        searchBar().shown = true
        tryCompare(bar, "height", 56)
        verify(bar.visible)
        searchBar().shown = false
        tryCompare(bar, "height", 0)
        bar.heightChanged.disconnect(record)
        tryVerify(() => !bar.visible)
        compare(midway, data.midway)
    }

    function test_fills_by_theme_data() {
        return [
            { tag: "dark", dark: true, bar: "#111c27", field: "#0b141e",
              similarLabel: "textPrimary" },
            { tag: "light", dark: false, bar: "surface1", field: "surface2",
              similarLabel: "accentForeground" },
        ]
    }

    function test_fills_by_theme(data) {
        backend.theme = data.dark ? "dark" : "light"
        const colour = name => name.startsWith("#") ? name : window[name]
        verify(Qt.colorEqual(part("messageSearchBar").color, colour(data.bar)))
        verify(Qt.colorEqual(part("messageSearchFrame").color, colour(data.field)))
        // The mode's label stays readable on the fill of either mode.
        const label = part("searchModeLabel")
        verify(Qt.colorEqual(label.color, window.textPrimary), String(label.color))
        searchBar().fuzzy = true
        verify(Qt.colorEqual(label.color, colour(data.similarLabel)), String(label.color))
    }

    function test_the_close_cross_by_theme_data() {
        return [{ tag: "dark", dark: true }, { tag: "light", dark: false }]
    }

    // The cross is drawn in the palette's text colour, so that it shows on either bar.
    function test_the_close_cross_by_theme(data) {
        backend.theme = data.dark ? "dark" : "light"
        openBar()
        const icon = part("closeMessageSearchIcon")
        verify(String(icon.source).endsWith("/assets/icons/x.svg"), icon.source)
        verify(Qt.colorEqual(icon.color, window.textPrimary), String(icon.color))
        // The window's picture holds the stroke in that colour over the bar's fill.
        const picture = grabImage(window.contentItem)
        const at = icon.mapToItem(window.contentItem, 0, 0)
        let painted = 0
        for (let y = 0; y < icon.height; ++y) {
            for (let x = 0; x < icon.width; ++x) {
                if (Qt.colorEqual(picture.pixel(at.x + x, at.y + y), window.textPrimary))
                    ++painted
            }
        }
        verify(painted >= 8, painted + " pixels in the text colour")
    }
}
