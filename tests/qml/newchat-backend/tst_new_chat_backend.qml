import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat

// The new chat dialog over the real backend and the devserver: what the backend makes of what
// was typed, the chats and groups it creates and selects, and its refusals in the status.
ZbTestCase {
    id: testCase
    name: "NewChatBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    // Every status the backend showed since the window opened; the sync loop soon overwrites
    // an outcome.
    property var statuses: []

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        if (window !== null)
            window.destroy()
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
        statuses = []
        backend.statusChanged.connect(() => statuses.push(backend.status))
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        const item = NewChat.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function settle() {
        for (const name of ["newChatColumn", "newChatHeader", "groupContactList"]) {
            const item = part(name)
            if (item.visible && isPolishScheduled(item))
                verify(waitForItemPolished(item))
        }
    }

    // Waits for `status` among the statuses shown since `from`.
    function awaitStatus(status, from) {
        tryVerify(() => statuses.indexOf(status, from) >= 0, 20000,
                  "waiting for \"" + status + "\"; seen: " + statuses.slice(from).join(" | "))
        tryVerify(() => !backend.busy, 20000)
    }

    // Types into the direct mode and presses create; the statuses shown from then on start at
    // the returned index.
    function createDirect(id, name) {
        NewChat.openDirect(window)
        settle()
        part("peerDeviceId").text = id
        part("contactTitle").text = name
        const from = statuses.length
        mouseClick(part("createChatButton"))
        verify(!MainWindow.newChatOf(window).shown, "the dialog closes at once")
        return from
    }

    function creationRequests() {
        return fixture.server_log().split("\n")
            .filter(line => line.indexOf("POST /v2/conversations ->") >= 0).length
    }

    function test_a_direct_chat_from_a_typed_id() {
        ok(fixture.seed_peers(1))
        const peer = fixture.peer_id(0)
        openWindow()
        const from = createDirect("  {" + peer.toUpperCase() + "} ", "")
        awaitStatus("Прямой чат создан", from)
        compare(backend.selected_peer_id, peer)
        compare(backend.selected_title, "Контакт " + peer.substring(0, 8))
        compare(part("peerDeviceId").text, "  {" + peer.toUpperCase() + "} ", "the text stays")
    }

    function test_refused_device_ids_data() {
        return [
            { tag: "empty", id: () => "", status: "Некорректный ID устройства" },
            { tag: "not a UUID", id: () => "1234-5678", status: "Некорректный ID устройства" },
            { tag: "own device", id: () => " " + backend.device_id + " ",
              status: "Нельзя создать чат с этим же устройством" },
        ]
    }

    function test_refused_device_ids(data) {
        openWindow()
        const requests = creationRequests()
        const from = createDirect(data.id(), "Имя")
        verify(statuses.indexOf(data.status, from) >= 0, statuses.slice(from).join(" | "))
        verify(!backend.busy)
        compare(creationRequests(), requests)
    }

    function test_a_group_from_two_direct_chats() {
        ok(fixture.seed_peers(2))
        const bob = fixture.peer_id(0)
        const carol = fixture.peer_id(1)
        openWindow()
        awaitStatus("Прямой чат создан", createDirect(bob, "Боб"))
        awaitStatus("Прямой чат создан", createDirect(carol, "Кэрол"))
        const direct = backend.selected_conversation_id

        // The direct mode's button turns the dialog into the picker over both chats.
        NewChat.openDirect(window)
        settle()
        mouseClick(part("openGroupButton"))
        settle()
        const rows = NewChat.rows(part("groupContactList"))
        compare(rows.map(row => row.title).sort(), ["Боб", "Кэрол"])
        rows.forEach(row => mouseClick(row))
        compare(MainWindow.newChatOf(window).selectedIds().split(",").sort(), [bob, carol].sort())
        mouseClick(part("groupNextButton"))
        settle()
        part("contactTitle").text = " Команда "
        const from = statuses.length
        mouseClick(part("createChatButton"))
        verify(!MainWindow.newChatOf(window).shown)
        awaitStatus("Защищённая группа создана", from)
        compare(backend.selected_title, "Команда")
        verify(backend.selected_conversation_id !== direct)
        compare(backend.selected_peer_id, "")
    }

    function test_group_names_the_backend_refuses() {
        ok(fixture.seed_peers(1))
        openWindow()
        awaitStatus("Прямой чат создан", createDirect(fixture.peer_id(0), "Боб"))
        MainWindow.newChatOf(window).openGroupCreation()
        settle()
        mouseClick(NewChat.rows(part("groupContactList"))[0])
        mouseClick(part("groupNextButton"))
        settle()
        const requests = creationRequests()
        verify(requests > 0, "the log names the direct chat's creation")

        // Blanks keep the button disabled; the backend refuses them too.
        part("contactTitle").text = " \t\u3000"
        verify(!part("createChatButton").enabled)
        let from = statuses.length
        backend.create_group(MainWindow.newChatOf(window).selectedIds(), part("contactTitle").text)
        verify(statuses.indexOf("Укажите название группы", from) >= 0)

        // 129 bytes of UTF-8.
        part("contactTitle").text = "ж".repeat(64) + "x"
        from = statuses.length
        mouseClick(part("createChatButton"))
        verify(!MainWindow.newChatOf(window).shown)
        verify(statuses.indexOf("Название должно содержать от 1 до 128 байт", from) >= 0)
        verify(!backend.busy)
        wait(200)
        compare(creationRequests(), requests, "no creation request reached the server")
    }
}
