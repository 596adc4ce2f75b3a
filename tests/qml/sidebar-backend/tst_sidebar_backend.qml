import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../sidebar/Sidebar.js" as Sidebar

// The sidebar and the chat pane over the real backend: the conversation search, Saved
// Messages, renaming through the chat menu, the message search on seeded rows, and the
// presence and safety code of the peer account's direct chat.
ZbTestCase {
    id: testCase
    name: "SidebarBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property bool serverStopped: false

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
        if (serverStopped)
            ok(fixture.restart_server())
        serverStopped = false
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

    function titles() {
        const found = []
        for (let i = 0; i < backend.conversation_count; ++i)
            found.push(backend.conversation_title_at(i))
        return found.sort()
    }

    function test_the_search_field_narrows_the_list() {
        ok(fixture.seed_conversation("Кот Матроскин", 0))
        ok(fixture.seed_conversation("Шарик", 0))
        ok(fixture.seed_received("text", "Наш кот опять ушёл"))
        ok(fixture.seed_conversation("Печкин", 0))
        openWindow()
        compare(titles(), ["Кот Матроскин", "Печкин", "Шарик"])
        part("searchInput").text = "кот"
        compare(titles(), ["Кот Матроскин", "Шарик"], "a title and a preview match")
        part("searchInput").text = ""
        compare(titles(), ["Кот Матроскин", "Печкин", "Шарик"])
    }

    function test_saved_messages_are_created_once() {
        openWindow()
        mouseClick(part("savedMessagesMouse"))
        compare(backend.selected_title, "Избранное")
        compare(titles(), ["Избранное"])
        mouseClick(part("savedMessagesMouse"))
        compare(titles(), ["Избранное"], "a second activation reuses the chat")
    }

    function test_renaming_through_the_chat_menu() {
        ok(fixture.seed_conversation("Шарик", 0))
        openWindow()
        compare(backend.selected_title, "Шарик")
        mouseClick(part("menuMouse"))
        tryVerify(() => part("chatMenu").opened)
        part("renameEntryMouse").activated()
        tryVerify(() => part("renameDialog").opened)
        compare(part("renameInput").text, "Шарик")
        part("renameInput").text = "  Пёс Шарик "
        mouseClick(part("renameSaveButton"))
        tryCompare(backend, "selected_title", "Пёс Шарик")
    }

    function test_message_search_on_seeded_rows_data() {
        return [
            { tag: "exact", query: "привет", fuzzy: false, found: ["ПРИВЕТ, мир", "привет"] },
            { tag: "similar", query: "превет", fuzzy: true, found: ["ПРИВЕТ, мир", "привет"] },
            { tag: "exact, two words apart", query: "при мир", fuzzy: false, found: [] },
        ]
    }

    function test_message_search_on_seeded_rows(data) {
        ok(fixture.seed_conversation("Шарик", 0))
        for (const text of ["ПРИВЕТ, мир", "привет", "до завтра"])
            ok(fixture.seed_received("text", text))
        openWindow()
        tryCompare(backend, "message_count", 3)
        MainWindow.messageSearchOf(window).fuzzy = data.fuzzy
        mouseClick(part("headerSearchMouse"))
        tryCompare(part("messageSearchBar"), "height", 56)
        if (isPolishScheduled(part("chatPane").children[0]))
            verify(waitForItemPolished(part("chatPane").children[0]))
        part("messageSearchInput").text = data.query
        const shown = []
        for (let i = 0; i < backend.message_count; ++i)
            shown.push(backend.message_plain_text(i))
        compare(shown.sort(), data.found.slice().sort())
        mouseClick(part("closeMessageSearchMouse"))
        compare(backend.message_count, 3, "closing the bar restores every row")
    }

    // The peer account's direct chat with this device, selected once its first message is in.
    function openPeerChat() {
        ok(fixture.peer_sends("привет"))
        openWindow()
        tryVerify(() => backend.conversation_count === 1, 20000)
        backend.select_conversation(0)
        compare(backend.selected_peer_id, fixture.peer_device_id())
    }

    function test_the_peer_presence_in_the_header() {
        openPeerChat()
        ok(fixture.peer_syncs())
        const presence = part("presenceText")
        tryCompare(presence, "text", "в сети", 20000, "the poll asks at once")
        verify(part("presencePoll").running)
        ok(fixture.plan_response("/v2/devices/" + fixture.peer_device_id() + "/presence",
                                 '{"online":false,"last_seen_ms":0}'))
        backend.refresh_presence()
        tryCompare(presence, "text", "не в сети", 20000)
        compare(backend.peer_online, false)
        ok(fixture.stop_server())
        serverStopped = true
        backend.refresh_presence()
        tryCompare(presence, "text", "статус недоступен", 20000)
    }

    function test_the_safety_code_matches_the_peer() {
        openPeerChat()
        tryVerify(() => backend.message_count === 1 && backend.message_plain_text(0) === "привет",
                  20000, "the peer's message as a decrypted row")
        tryVerify(() => backend.safety_code.length > 0, 20000, "the direct chat's safety code")
        verify(/^[0-9a-f]{4}( [0-9a-f]{4}){5}$/.test(backend.safety_code), backend.safety_code)
        compare(fixture.peer_safety_code(), backend.safety_code,
                "the peer computes the same code for the chat")
        mouseClick(part("menuMouse"))
        tryVerify(() => part("chatMenu").opened)
        verify(part("safetyCodeEntryMouse").parent.visible)
        mouseClick(part("safetyCodeEntryMouse"))
        tryVerify(() => part("safetyCodePopup").opened)
        compare(part("safetyCodeText").text, backend.safety_code)
    }

    // A roster with a device the peer's chain does not hold: the text reaches the peer's own
    // device only, the status says so and the header names the refusal until a roster that
    // verifies clears it.
    function test_a_refused_device_of_the_contact_shows_in_the_header() {
        const refusal = "Устройство собеседника не прошло проверку · сообщения ему не отправляются"
        openPeerChat()
        const presence = part("presenceText")
        ok(fixture.peer_syncs())
        tryCompare(presence, "text", "в сети", 20000)
        ok(fixture.plan_forged_peer_roster())
        verify(backend.send_message("первое"))
        tryCompare(backend, "status", "Доставлено не на все устройства собеседника", 20000)
        tryCompare(presence, "text", refusal, 20000)
        backend.refresh_presence()
        wait(200)
        compare(presence.text, refusal, "a presence answer does not hide the refusal")
        backend.update_language("en")
        compare(presence.text,
                "A device of this contact failed verification · messages are not sent to it")
        backend.update_language("ru")
        verify(backend.send_message("второе"))
        tryCompare(backend, "status", "Сообщение доставлено в облако", 20000)
        tryVerify(() => presence.text !== refusal, 20000, "the verifying roster cleared it")
        tryCompare(presence, "text", "в сети", 20000)
    }

    // A message whose ciphertext was altered on the way says that it could not be decrypted
    // and stays so while the peer's later messages open.
    function test_an_altered_message_shows_as_failed() {
        const failed = "Не удалось расшифровать сообщение"
        openPeerChat()
        tryVerify(() => backend.message_count === 1, 20000)
        ok(fixture.seed_altered_from_peer())
        ok(fixture.peer_sends("второе"))
        tryVerify(() => backend.message_count === 3 && backend.message_plain_text(1) === "второе",
                  20000, "the pass after the altered message")
        tryCompare(backend, "message_count", 3)
        tryVerify(() => backend.message_plain_text(2) === failed, 20000)
        ok(fixture.peer_sends("третье"))
        tryVerify(() => backend.message_count === 4 && backend.message_plain_text(2) === "третье",
                  20000)
        compare(backend.message_plain_text(3), failed)
    }
}
