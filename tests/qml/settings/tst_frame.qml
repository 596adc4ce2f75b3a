import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "SettingsPanel.js" as Panel

// The settings popup and the panel's frame: sizes at both window sizes, opening and closing,
// the page shown, the sidebar's entries by pointer, keyboard and assistive technology, the
// version line and the palette.
ZbTestCase {
    id: testCase
    name: "SettingsFrame"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null
    property var panel: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        window.requestActivate()
        tryVerify(() => window.active)
        popup = Panel.popupOf(window)
        panel = popup.contentItem
    }

    function part(name) {
        const item = Panel.part(window, name)
        verify(item !== null, name)
        return item
    }

    function open(page) {
        Panel.open(window, page)
        // It takes the focus once shown; its rows and columns are placed by the next frame.
        tryVerify(() => popup.opened && popup.activeFocus)
        waitForRendering(popup.contentItem)
    }

    function entry(key) {
        return part("settingsEntry_" + key)
    }

    // Where `item` lies in the panel.
    function inPanel(item) {
        return item.mapToItem(panel, 0, 0, item.width, item.height)
    }

    function shownPages() {
        return Panel.shownPages(window)
    }

    function markedEntries() {
        return Panel.kPageKeys.filter(key => Panel.part(window, "settingsEntry_" + key) !== null)
                              .filter(key => NewChat.named(entry(key), "settingsEntryMarker").visible)
    }

    function test_sizes_follow_the_window_data() {
        return [
            { tag: "default", width: 1180, height: 760, popup: [900, 680], content: 634,
              column: 566 },
            { tag: "minimum", width: 780, height: 520, popup: [744, 484], content: 478,
              column: 410 },
            { tag: "cap reached", width: 936, height: 716, popup: [900, 680], content: 634,
              column: 566 },
        ]
    }

    function test_sizes_follow_the_window(data) {
        window.width = data.width
        window.height = data.height
        tryCompare(window.contentItem, "width", data.width)
        tryCompare(window.contentItem, "height", data.height)
        open("notifications")
        compare([popup.width, popup.height], data.popup)
        const placed = popup.contentItem.mapToItem(window.contentItem, 0, 0)
        compare([placed.x, placed.y], [(data.width - data.popup[0]) / 2,
                                       (data.height - data.popup[1]) / 2])
        compare([panel.width, panel.height], data.popup)
        compare(part("settingsSidebar").width, 266)
        const content = inPanel(part("settingsContent"))
        compare([content.x, content.width, content.height], [266, data.content, data.popup[1]])
        const column = inPanel(part("settingsPages"))
        compare([column.x, column.width], [300, data.column])
        for (let n = 1; n <= 7; ++n) {
            const placedEntry = inPanel(entry(Panel.kPageKeys[n - 1]))
            compare([placedEntry.x, placedEntry.y, placedEntry.width, placedEntry.height],
                    [10, 72 + 51 * (n - 1), 246, 48])
        }
        const version = inPanel(part("settingsVersion"))
        compare(version.y + version.height, data.popup[1] - 18)
        verify(version.y > 426, "the version line clears the last entry")
        const close = inPanel(part("settingsCloseButton"))
        compare([close.x, close.y, close.width, close.height], [data.popup[0] - 52, 14, 38, 38])
    }

    function test_the_page_shown_survives_closing() {
        open("chats")
        keyClick(Qt.Key_Escape)
        verify(!popup.visible)
        popup.open()
        // It takes the focus once shown; its rows and columns are placed by the next frame.
        tryVerify(() => popup.opened && popup.activeFocus)
        waitForRendering(popup.contentItem)
        compare(panel.currentPage, "chats")
        compare(shownPages(), ["chats"])
    }

    function test_only_escape_and_the_close_button_close_data() {
        return [
            { tag: "escape", act: () => keyClick(Qt.Key_Escape), closes: true },
            { tag: "press outside", act: () => mouseClick(window.contentItem, 6, 6),
              closes: false },
            { tag: "click on the page", act: () => mouseClick(part("settingsContent")),
              closes: false },
            { tag: "close clicked", act: () => mouseClick(part("settingsClose")), closes: true },
            { tag: "close by Return", act: () => {
                part("settingsClose").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
            }, closes: true },
            { tag: "close by Space", act: () => {
                part("settingsClose").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Space)
            }, closes: true },
            { tag: "close by keypad Enter", act: () => {
                part("settingsClose").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            }, closes: false },
            { tag: "close pressed by assistive technology",
              act: () => verify(a11y.press(part("settingsClose"))), closes: true },
            { tag: "close clicked with the right button",
              act: () => mouseClick(part("settingsClose"), 19, 19, Qt.RightButton),
              closes: false },
        ]
    }

    function test_only_escape_and_the_close_button_close(data) {
        open("notifications")
        data.act()
        compare(popup.visible, !data.closes)
    }

    // The settings open on the entry of their page; a click on another entry leaves the focus
    // there.
    function test_a_click_chooses_a_page_without_the_focus_border() {
        open("profile")
        compare(Panel.focusName(window), "settingsNav_profile")
        compare(entry("profile").border.width, 2)
        verify(Qt.colorEqual(entry("profile").border.color, window.accent))
        mouseClick(part("settingsNav_chats"))
        compare(panel.currentPage, "chats")
        compare(shownPages(), ["chats"])
        compare(markedEntries(), ["chats"])
        verify(!part("settingsNav_chats").activeFocus)
        compare(entry("chats").border.width, 0)
        keyClick(Qt.Key_Tab)
        compare(Panel.focusName(window), "settingsNav_notifications")
        compare(entry("profile").border.width, 0)
    }

    function test_tab_walks_the_entries_then_close_then_the_page() {
        open("notifications")
        // The settings open on their page's entry; Tab goes on from there and comes round.
        compare(Panel.focusName(window), "settingsNav_notifications")
        const entries = Panel.kPageKeys.map(key => "settingsNav_" + key)
        const expected = entries.slice(2)
                         .concat(["settingsClose", "settingControl", "settingControl"])
                         .concat(entries.slice(0, 2))
        const walked = []
        const switches = []
        for (let i = 0; i < expected.length; ++i) {
            keyClick(Qt.Key_Tab)
            walked.push(Panel.focusName(window))
            if (walked[i] === "settingControl")
                switches.push(window.activeFocusItem.Accessible.name)
        }
        compare(walked, expected)
        compare(switches, ["Уведомления", "Текст сообщения"])
        compare(panel.currentPage, "notifications")
    }

    function test_keys_on_a_focused_entry_data() {
        return [
            { tag: "space", key: Qt.Key_Space, modifiers: Qt.NoModifier, page: "privacy" },
            { tag: "return", key: Qt.Key_Return, modifiers: Qt.NoModifier, page: "privacy" },
            { tag: "keypad enter", key: Qt.Key_Enter, modifiers: Qt.KeypadModifier,
              page: "profile" },
            { tag: "down", key: Qt.Key_Down, modifiers: Qt.NoModifier, page: "profile" },
            { tag: "up", key: Qt.Key_Up, modifiers: Qt.NoModifier, page: "profile" },
        ]
    }

    function test_keys_on_a_focused_entry(data) {
        open("profile")
        for (let i = 0; i < 2; ++i)
            keyClick(Qt.Key_Tab)
        compare(Panel.focusName(window), "settingsNav_privacy")
        keyClick(data.key, data.modifiers)
        compare(panel.currentPage, data.page)
        compare(Panel.focusName(window), "settingsNav_privacy")
        verify(popup.visible)
    }

    function test_entries_to_assistive_technology_data() {
        return [
            { tag: "russian", language: "ru", names: ["Мой профиль", "Уведомления и звуки",
                "Приватность и безопасность", "Оформление чатов", "Хранилище и данные",
                "Устройства", "О приложении"], close: "Закрыть настройки", title: "Настройки" },
            { tag: "english", language: "en", names: ["My profile", "Notifications and sounds",
                "Privacy and security", "Chat appearance", "Storage and data", "Devices",
                "About"], close: "Close settings", title: "Settings" },
        ]
    }

    function test_entries_to_assistive_technology(data) {
        open("profile")
        backend.language = data.language
        compare(Panel.kPageKeys.map(key => a11y.name(part("settingsNav_" + key))), data.names)
        compare(Panel.kPageKeys.map(key => a11y.role(part("settingsNav_" + key))),
                Panel.kPageKeys.map(() => "Button"))
        compare(a11y.name(part("settingsClose")), data.close)
        compare(a11y.role(part("settingsClose")), "Button")
        compare(part("settingsTitle").text, data.title)
        verify(a11y.press(part("settingsNav_storage")))
        compare(panel.currentPage, "storage")
        compare(markedEntries(), ["storage"])
    }

    // The entries are relabelled in place, so assistive technology meets the same objects.
    function test_the_language_relabels_the_entries_and_keeps_the_page() {
        open("chats")
        const before = entry("chats")
        const themeButton = part("theme_dark")
        backend.language = "en"
        verify(entry("chats") === before, "the entries are kept")
        verify(part("theme_dark") === themeButton, "the theme buttons are kept")
        compare(themeButton.text, "Dark")
        compare(NewChat.named(entry("chats"), "settingsEntryLabel").text, "Chat appearance")
        compare(panel.currentPage, "chats")
        compare(markedEntries(), ["chats"])
    }

    function test_hover_fills_an_entry_without_marking_it() {
        open("notifications")
        mouseMove(entry("privacy"), 30, 20)
        verify(Qt.colorEqual(entry("privacy").color, window.surface2))
        compare(markedEntries(), ["notifications"])
        mouseMove(entry("notifications"), 30, 20)
        verify(Qt.colorEqual(entry("notifications").color, window.surface2))
        verify(Qt.colorEqual(entry("privacy").color, "transparent"))
        mouseMove(part("settingsClose"), 19, 19)
        verify(Qt.colorEqual(part("settingsCloseButton").color, window.surface2))
        verify(Qt.colorEqual(entry("notifications").color, window.surface2), "still current")
    }

    function test_an_unknown_page_shows_nothing() {
        open("notifications")
        panel.currentPage = "nowhere"
        compare(shownPages(), [])
        compare(markedEntries(), [])
        tryCompare(part("settingsPages"), "height", 0)
        compare(part("settingsContent").contentHeight, 54)
    }

    function test_the_version_line() {
        open("profile")
        compare(part("settingsVersion").text, "Zembrik 0.2.28")
        compare(BuildInfo.version, "0.2.28")
        const component = Qt.createComponent("qrc:/qt/qml/Zembrik/Spike/qml/settings/SettingsPanel.qml")
        compare(component.status, Component.Ready, component.errorString())
        // Shown in the window, as its face is made when it first shows.
        const alone = createTemporaryObject(component, window.contentItem, { backend: backend })
        compare(alone.version, "0.2.28")
        compare(Panel.kPageKeys.length, alone.pages.length)
        alone.version = "1.2.3"
        compare(NewChat.named(alone, "settingsVersion").text, "Zembrik 1.2.3")
    }

    function test_the_palette_follows_the_theme_data() {
        return [
            { tag: "dark", theme: "dark", surface0: "#0C1220", surface1: "#121B2B",
              line: "#2A3952", text: "#F4F6FB" },
            { tag: "light", theme: "light", surface0: "#F5F7FB", surface1: "#FFFFFF",
              line: "#D8E0EC", text: "#172033" },
        ]
    }

    function test_the_palette_follows_the_theme(data) {
        open("profile")
        backend.theme = data.theme
        const frame = part("settingsSidebar").parent
        verify(Qt.colorEqual(frame.color, data.surface0))
        verify(Qt.colorEqual(frame.border.color, data.line))
        verify(Qt.colorEqual(part("settingsSidebar").color, data.surface1))
        verify(Qt.colorEqual(NewChat.named(entry("profile"), "settingsEntryLabel").color, data.text))
    }

    function test_the_walkers_pass_data() {
        return Panel.kPageKeys.map(key => ({ tag: key, page: key }))
    }

    function test_the_walkers_pass(data) {
        open(data.page)
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y,
                                                         ["Zembrik " + BuildInfo.version, "ZB"]),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
    }
}
