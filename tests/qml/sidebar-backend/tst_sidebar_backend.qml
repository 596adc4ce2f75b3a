import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../sidebar/Sidebar.js" as Sidebar

// The sidebar and the chat pane over the real backend: the conversation search, Saved
// Messages, renaming through the chat menu and the message search on seeded rows.
ZbTestCase {
    id: testCase
    name: "SidebarBackend"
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
        window.messageSearchFuzzy = data.fuzzy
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
}
