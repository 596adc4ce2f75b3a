import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../actions/Actions.js" as Actions
import "SettingsPanel.js" as Panel

// A theme or language switch from the settings, with accessibility on (the test runner turns
// it on), over a window full of rows: the time from the click to the first frame drawn after
// it. The window holds 40 conversations and 60 messages, as a day's use does.
ZbTestCase {
    id: testCase
    name: "SwitchTime"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null
    property real swappedAt: 0

    readonly property real budgetMs: 500 * processEnvironment.slowdown

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        const chats = []
        for (let i = 0; i < 40; ++i)
            chats.push({ id: "00000000-0000-4000-8000-0000000001" + (i < 10 ? "0" : "") + i,
                         title: "Чат " + i, preview: "последнее сообщение " + i, peer_id: "",
                         unread: i % 3, time: "10:0" + (i % 10), safety_code: "" })
        backend.script_conversations(chats)
        const rows = []
        for (let i = 0; i < 60; ++i)
            rows.push(Actions.row("e" + i, { is_own: i % 2 === 0 }))
        backend.script_messages(rows, rows.length)
        backend.reload()
        backend.script_handler("update_theme", theme => backend.theme = theme)
        backend.script_handler("update_language", language => backend.language = language)
        window.frameSwapped.connect(noteFrame)
        window.requestActivate()
        tryVerify(() => window.active)
        popup = Panel.popupOf(window)
    }

    function noteFrame() {
        swappedAt = Date.now()
    }

    function test_a_switch_reaches_the_screen_in_time_data() {
        return [
            { tag: "dark theme", button: "theme_dark", check: () => window.darkTheme },
            { tag: "light theme", start: ["theme", "dark"], button: "theme_light",
              check: () => !window.darkTheme },
            { tag: "English", button: "language_en", check: () => backend.language === "en" },
            { tag: "Russian", start: ["language", "en"], button: "language_ru",
              check: () => backend.language === "ru" },
        ]
    }

    function test_a_switch_reaches_the_screen_in_time(data) {
        if (data.start)
            backend[data.start[0]] = data.start[1]
        Panel.open(window, "chats")
        tryVerify(() => popup.opened)
        waitForRendering(popup.contentItem)
        wait(100)
        const button = Panel.part(window, data.button)
        const clickedAt = Date.now()
        swappedAt = 0
        mouseClick(button)
        verify(data.check())
        tryVerify(() => swappedAt > 0, 5000, "a frame after the switch")
        const elapsed = swappedAt - clickedAt
        console.log("switch " + data.tag + ": " + elapsed + " ms")
        verify(elapsed <= budgetMs, "the switch took " + elapsed + " ms")
    }
}
