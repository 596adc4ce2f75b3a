import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Timeline.js" as Timeline

// The main window over the double, activated, active and under reduced motion unless a test
// says otherwise, with a conversation of `rowCount` text messages open at its saved position.
ZbTestCase {
    id: testCase
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var messages: null
    property int rowCount: 120

    function setUp(options) {
        const settings = options === undefined ? {} : options
        SystemColorScheme.override_dark(settings.light !== true)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        messages = MainWindow.named(window.contentItem, "messages")
        verify(messages !== null)
        backend.activated = true
        backend.reduced_motion = settings.reducedMotion !== false
        if (settings.savedIndex !== undefined) {
            backend.script_result("restore_message_index", settings.savedIndex)
            backend.script_result("restore_message_offset", settings.savedOffset)
        }
        window.requestActivate()
        tryVerify(() => window.active)
        show(Timeline.textRows(0, settings.rows === undefined ? rowCount : settings.rows),
             settings.total)
        settle()
        backend.clear_calls()
    }

    // The rows become the selected conversation's; the list is settled afterwards.
    function show(rows, total) {
        Timeline.show(backend, rows, total)
    }

    // Waits until the deferred steps, the restore and the tail-read timer have run.
    function settle() {
        tryVerify(() => !messages.restoring && !messages.loadingOlder)
        tryVerify(() => !timer().running, 1000)
        wait(0)
    }

    function timer() {
        return MainWindow.popupNamed(window, "initialTailReadTimer")
    }

    function calls(name) {
        return Timeline.calls(backend, name)
    }

    // The read marks since the last clear, as [event id, at tail].
    function marks() {
        return calls("mark_selected_read_through")
    }

    function lastId() {
        return backend.message_event_id(backend.message_count - 1)
    }

    // The first visible row and the distance from its top to the top of the view.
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
}
