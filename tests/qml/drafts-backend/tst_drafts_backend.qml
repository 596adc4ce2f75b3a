import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow

// Drafts over the real backend: what the composer held comes back after closing the window
// and starting again on the same data folder, and an unreadable stored draft stays as it was.
ZbTestCase {
    id: testCase
    name: "DraftsBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
        ok(fixture.seed_conversation("Шарик", 2))
    }

    function cleanup() {
        closeWindow()
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        window.requestActivate()
        tryVerify(() => window.active)
        tryVerify(() => backend.message_count === 2, 10000)
    }

    // Closes the window as the user does, then ends it and its backend as the program's exit.
    function closeWindow() {
        if (window === null)
            return
        tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
        window.close()
        window.destroy()
        window = null
        wait(0)
    }

    function test_a_draft_with_its_cursor_and_reply_survives_a_restart() {
        openWindow()
        const replyId = backend.message_event_id(0)
        verify(replyId.length > 0)
        window.composer.text = "черновик"
        window.composer.cursorPosition = 3
        window.replyPreview = "Сообщение 1"
        window.replyEventId = replyId
        closeWindow()
        openWindow()
        compare([window.composer.text, window.composer.cursorPosition, window.replyEventId,
                 window.replyPreview], ["черновик", 3, replyId, "Сообщение 1"])
        verify(!window.composer.readOnly)
    }

    function test_an_unreadable_stored_draft_is_left_as_it_is() {
        openWindow()
        const id = backend.selected_conversation_id
        closeWindow()
        ok(fixture.set_metadata("ui_chat_draft_" + id, "[]"))
        openWindow()
        verify(window.composer.readOnly)
        compare(window.composer.text, "")
        window.replyEventId = backend.message_event_id(0)
        wait(300)
        closeWindow()
        openWindow()
        verify(window.composer.readOnly)
        compare(backend.load_conversation_draft(id), "[]")
    }
}
