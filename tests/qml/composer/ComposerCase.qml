import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow

// The main window over the double with one chat selected, activated, encryption ready and
// under reduced motion unless a test says otherwise, and the ways to the chat pane's parts.
ZbTestCase {
    id: testCase
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    readonly property string chatId: "00000000-0000-4000-8000-0000000000a1"

    function setUp() {
        SystemColorScheme.override_dark(true)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        backend.e2ee_ready = true
        selectChat()
        window.requestActivate()
        tryVerify(() => window.active)
        settle()
        backend.clear_calls()
    }

    // A part of the composer strip, so that a message row's parts of the same name never
    // answer for it.
    function part(name) {
        const strip = MainWindow.named(window.contentItem, "composerStrip")
        verify(strip !== null, "composerStrip")
        const item = MainWindow.named(strip, name)
        verify(item !== null, name)
        return item
    }

    // A part of the chat pane outside the composer.
    function pane(name) {
        const item = MainWindow.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function calls(name) {
        return backend.calls().filter(call => call.name === name).map(call => call.arguments)
    }

    function callNames() {
        return backend.calls().map(call => call.name)
    }

    function settle() {
        const view = pane("splitView")
        if (isPolishScheduled(view))
            verify(waitForItemPolished(view))
        wait(0)
    }

    function resize(width) {
        window.width = width
        tryCompare(window, "width", width)
        settle()
    }

    function selectChat() {
        backend.script_conversations([{ id: chatId, title: "Анна", preview: "",
                                        peer_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
                                        time: "", safety_code: "" }])
        backend.reload()
    }

    function noChats() {
        backend.script_conversations([])
        backend.reload()
    }

    // The composer holding `text` with the cursor at its end and the keyboard focus.
    function typeInto(text) {
        const composer = part("composer")
        composer.text = text
        composer.cursorPosition = composer.length
        composer.forceActiveFocus()
        verify(composer.activeFocus)
        return composer
    }

    function reply(eventId, preview) {
        window.replyEventId = eventId
        window.replyPreview = preview
        settle()
    }

    // The double starts recording when asked to.
    function recorderStarts() {
        backend.script_handler("start_voice_recording", () => { backend.recording = true })
    }

    // An item's centre relative to the composer surface's, in the window's coordinates.
    function offsetFromSurface(item) {
        const surface = part("composerSurface")
        const centre = item.mapToItem(null, item.width / 2, item.height / 2)
        const middle = surface.mapToItem(null, surface.width / 2, surface.height / 2)
        return centre.y - middle.y
    }
}
