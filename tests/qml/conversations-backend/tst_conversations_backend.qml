import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../sidebar/Sidebar.js" as Sidebar

// The list's rows and the footer over the real backend: the order and counts of seeded
// conversations, a peer's message moving its chat to the top, activation, and the account.
ZbTestCase {
    id: testCase
    name: "ConversationsBackend"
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
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        const item = Sidebar.find(window, name)
        verify(item !== null, name)
        return item
    }

    function rowPart(index, name) {
        const item = MainWindow.named(part("conversationRow" + index), name)
        verify(item !== null, name)
        return item
    }

    // What each row shows, next to what the backend holds at its index.
    function compareRowsWithBackend() {
        wait(0)
        for (let i = 0; i < backend.conversation_count; ++i) {
            const unread = backend.conversation_unread_at(i)
            compare([rowPart(i, "rowTitle").text, rowPart(i, "rowPreview").text,
                     rowPart(i, "rowTime").text, rowPart(i, "unreadBadge").visible,
                     rowPart(i, "unreadLabel").text],
                    [backend.conversation_title_at(i), backend.conversation_preview_at(i),
                     backend.conversation_time_at(i), unread > 0, String(unread)], "row " + i)
        }
    }

    function titlesShown() {
        const titles = []
        for (let i = 0; i < backend.conversation_count; ++i)
            titles.push(rowPart(i, "rowTitle").text)
        return titles
    }

    function test_seeded_conversations_newest_first_with_counts_and_times() {
        ok(fixture.seed_conversation("Шарик", 0))
        ok(fixture.seed_conversation("Печкин", 0))
        ok(fixture.seed_received("text", "Посылка пришла"))
        ok(fixture.seed_received("text", "Заберите"))
        ok(fixture.seed_conversation("Матроскин", 2))
        openWindow()
        compare(backend.conversation_count, 3)
        compare(titlesShown(), ["Матроскин", "Печкин", "Шарик"])
        compare(rowPart(1, "unreadLabel").text, "2")
        verify(rowPart(1, "unreadBadge").visible)
        compare(rowPart(1, "rowPreview").text, "Заберите")
        verify(rowPart(0, "rowTime").text.length > 0)
        compareRowsWithBackend()
    }

    function test_activating_a_row_selects_it_and_restores_its_position() {
        ok(fixture.seed_conversation("Шарик", 3))
        ok(fixture.seed_conversation("Матроскин", 3))
        openWindow()
        compare(backend.selected_title, "Матроскин")
        mouseClick(part("conversationRow1"))
        compare(backend.selected_title, "Шарик")
        compare(part("conversationList").currentIndex, 1)
        compare(rowPart(1, "selectionMarker").opacity, 1)
        compare(rowPart(0, "selectionMarker").opacity, 0)
        mouseClick(part("conversationRow1"))
        compare(backend.selected_title, "Шарик", "the open row stays open")
    }

    function test_a_peer_message_moves_its_chat_to_the_top() {
        ok(fixture.peer_sends("первое"))
        openWindow()
        tryVerify(() => backend.conversation_count === 1, 20000)
        const peerTitle = backend.conversation_title_at(0)
        // Two chats of this device with newer activity push the peer's chat down.
        window.destroy()
        window = null
        wait(0)
        ok(fixture.seed_conversation("Шарик", 1))
        ok(fixture.seed_conversation("Матроскин", 1))
        openWindow()
        tryVerify(() => backend.conversation_count === 3, 20000)
        compare(titlesShown()[2], peerTitle)
        const selected = backend.selected_conversation_id
        ok(fixture.peer_sends("второе"))
        tryVerify(() => backend.conversation_preview_at(0) === "второе", 20000)
        compare(backend.conversation_count, 3)
        compare(titlesShown(), [peerTitle, "Матроскин", "Шарик"])
        compareRowsWithBackend()
        for (let i = 0; i < 3; ++i)
            compare(rowPart(i, "selectionMarker").opacity === 1,
                    backend.conversation_id_at(i) === selected, "the selection moves, row " + i)
    }

    function test_the_footer_shows_the_account() {
        openWindow()
        compare(part("footerName").text, "Анна")
        verify(backend.device_id.length > 0)
        compare(part("footerDeviceId").text, backend.device_id)
        compare(part("footerAvatar").initials, "АН")
    }
}
