import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../actions/Actions.js" as Actions

// The message action menu over the real backend, opened through openMessageActions at seeded
// rows: a failed message is queued again, an own message delivered to a peer on the server is
// edited, and an own message is deleted.
ZbTestCase {
    id: testCase
    name: "ActionsBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var menu: null
    property var anchor: null
    property var statuses: []

    Component {
        id: anchorComponent
        Item {
            x: 100
            y: 100
            width: 300
            height: 60
        }
    }

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
        statuses = []
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        backend.reduced_motion = true
        backend.statusChanged.connect(() => statuses.push(backend.status))
        menu = MainWindow.popupNamed(window, "messageActionMenu")
        anchor = createTemporaryObject(anchorComponent, window.contentItem)
        window.requestActivate()
        tryVerify(() => window.active)
    }

    // The event id of the first row that `matches` (called with the row index).
    function eventIdWhere(matches) {
        for (let index = 0; index < backend.message_count; ++index) {
            if (matches(index))
                return backend.message_event_id(index)
        }
        return ""
    }

    function act(eventId, itemText) {
        window.openMessageActions(window.messageIndexOf(eventId), "", anchor)
        tryVerify(() => menu.opened)
        if (isPolishScheduled(menu.contentItem))
            verify(waitForItemPolished(menu.contentItem))
        mouseClick(Actions.item(menu, itemText))
        tryVerify(() => !menu.visible)
    }

    function test_retry_queues_a_failed_message_again() {
        ok(fixture.seed_conversation("Борис", 0))
        ok(fixture.seed_queued("Не ушло", true))
        openWindow()
        const failed = eventIdWhere(index => backend.message_is_failed(index))
        verify(failed.length > 0)
        act(failed, "Повторить отправку")
        verify(statuses.indexOf("Повторная отправка поставлена в очередь") >= 0,
               statuses.join(" | "))
        const index = window.messageIndexOf(failed)
        verify(index >= 0)
        verify(backend.message_is_pending(index))
    }

    function test_an_own_message_is_deleted() {
        ok(fixture.seed_conversation("Борис", 2))
        openWindow()
        const own = eventIdWhere(index => backend.message_is_own(index))
        verify(own.length > 0)
        act(own, "Удалить")
        const popup = MainWindow.popupNamed(window, "deleteMessagePopup")
        tryVerify(() => popup.opened)
        mouseClick(MainWindow.named(popup.contentItem, "deleteConfirmButton"))
        verify(statuses.indexOf("Сообщение удалено · синхронизируем…") >= 0,
               statuses.join(" | "))
        tryCompare(window, "deleteMessageEventId", "")
        tryVerify(() => window.messageIndexOf(own) < 0, 10000, statuses.join(" | "))
    }

    function test_a_delivered_own_message_is_edited() {
        openWindow()
        ok(fixture.peer_sends("Привет, Анна"))
        tryVerify(() => backend.message_count > 0, 20000, statuses.join(" | "))
        verify(backend.send_message("Первый вариант"))
        const sent = eventIdWhere(index => backend.message_is_own(index))
        tryVerify(() => !backend.message_is_pending(window.messageIndexOf(sent)), 20000,
                  statuses.join(" | "))
        act(sent, "Редактировать")
        const popup = MainWindow.popupNamed(window, "editMessagePopup")
        tryVerify(() => popup.opened)
        const field = MainWindow.named(popup.contentItem, "editMessageInput")
        compare(field.text, "Первый вариант")
        field.text = "Второй вариант"
        mouseClick(MainWindow.named(popup.contentItem, "editSaveButton"))
        verify(statuses.indexOf("Изменение сохранено · отправляем…") >= 0, statuses.join(" | "))
        tryVerify(() => {
            const index = window.messageIndexOf(sent)
            return index >= 0 && backend.message_is_edited(index)
                   && backend.message_plain_text(index) === "Второй вариант"
        }, 20000, statuses.join(" | "))
    }
}
