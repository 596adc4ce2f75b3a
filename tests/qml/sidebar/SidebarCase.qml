import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Sidebar.js" as Sidebar

// The main window over the double, activated and under reduced motion unless a test says
// otherwise, and the ways to its parts.
ZbTestCase {
    id: testCase
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function setUp() {
        SystemColorScheme.override_dark(true)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
        settle()
        backend.clear_calls()
    }

    function part(name) {
        const item = Sidebar.find(window, name)
        verify(item !== null, name)
        return item
    }

    function calls(name) {
        return Sidebar.calls(backend, name)
    }

    // Waits until the split view and its layouts have taken their sizes.
    function settle() {
        const view = part("splitView")
        if (isPolishScheduled(view))
            verify(waitForItemPolished(view))
        wait(0)
    }

    function resize(width) {
        window.width = width
        tryCompare(window, "width", width)
        settle()
    }

    function noChats() {
        backend.script_conversations([])
        backend.reload()
    }

    // One direct chat, selected, with the fields given.
    function selectChat(fields) {
        const row = { id: "00000000-0000-4000-8000-0000000000a1", title: "Анна",
                      preview: "", peer_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
                      time: "", safety_code: "" }
        for (const key in fields)
            row[key] = fields[key]
        backend.script_conversations([row])
        backend.reload()
    }
}
