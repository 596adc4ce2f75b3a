import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "NewChat.js" as NewChat

// The group mode of the new chat dialog: the contact snapshot, the search, the selection and
// what it sends, the two steps, the rows' keys, names and motion, and peer text kept plain.
ZbTestCase {
    id: testCase
    name: "GroupPicker"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    readonly property var kContacts: [
        ["Анна Смирнова", "Привет из офиса", "peer-a"],
        ["Boris", "", "peer-b"],
        ["Вера", "Созвон в СРЕДУ", "peer-c"],
    ]

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
        networkSpy.clear()
    }

    // The dialog's layer, which holds its mode and the group picker's state.
    function newChat() {
        return MainWindow.newChatOf(window)
    }

    function part(name) {
        const item = NewChat.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function settle() {
        for (const name of ["newChatColumn", "newChatHeader"]) {
            const layout = part(name)
            if (isPolishScheduled(layout))
                verify(waitForItemPolished(layout))
        }
        const list = part("groupContactList")
        if (list.visible && isPolishScheduled(list))
            verify(waitForItemPolished(list))
    }

    // The picker over `entries`, opened as the direct mode's button opens it.
    function openPicker(entries) {
        NewChat.conversations(backend, entries)
        NewChat.openDirect(window)
        settle()
        mouseClick(part("openGroupButton"))
        settle()
    }

    function rows() {
        return NewChat.rows(part("groupContactList"))
    }

    function row(title) {
        const found = rows().find(item => item.title === title)
        verify(found !== undefined, title)
        return found
    }

    function mouseOf(item) {
        return NewChat.named(item, "contactMouse")
    }

    function toggle(title) {
        mouseClick(row(title))
    }

    function search(text) {
        part("groupSearchField").text = text
    }

    function shownTitles() {
        return rows().filter(item => item.visible && item.height === 64).map(item => item.title)
    }

    function model() {
        const records = []
        for (let i = 0; i < newChat().contacts.count; ++i) {
            const record = newChat().contacts.get(i)
            records.push([record.title, record.subtitle, record.peerId, record.selected])
        }
        return records
    }

    function counter() {
        return part("groupSelectionCounter").text
    }

    function test_the_snapshot_data() {
        return [
            { tag: "peerless and repeated rows",
              entries: [["t1", "p1", "A"], ["g", "group", ""], ["t2", "p2", "A"], ["t3", "", "B"]],
              expected: [["t1", "p1", "A", false], ["t3", "", "B", false]] },
            { tag: "only a group", entries: [["g", "p", ""]], expected: [] },
            { tag: "list order kept",
              entries: [["z", "", "Z"], ["a", "", "A"]],
              expected: [["z", "", "Z", false], ["a", "", "A", false]] },
        ]
    }

    function test_the_snapshot(data) {
        openPicker(data.entries)
        compare(model(), data.expected)
        compare(rows().map(item => item.title), data.expected.map(record => record[0]))
        compare(part("groupEmptyText").visible, data.expected.length === 0)
    }

    // Only the rows the backend lists now are read: the sidebar's search shrinks the count.
    function test_only_the_listed_rows_are_read() {
        NewChat.conversations(backend, kContacts)
        backend.conversation_count = 1
        NewChat.openDirect(window)
        newChat().openGroupCreation()
        compare(model().map(record => record[0]), ["Анна Смирнова"])
    }

    function test_the_search_data() {
        return [
            { tag: "empty", query: "", shown: ["Анна Смирнова", "Boris", "Вера"] },
            { tag: "case and blanks", query: "  аННа \t", shown: ["Анна Смирнова"] },
            { tag: "inside a word", query: "мирн", shown: ["Анна Смирнова"] },
            { tag: "preview", query: "среду", shown: ["Вера"] },
            { tag: "Latin case", query: "BORIS", shown: ["Boris"] },
            { tag: "not the placeholder", query: "контакт", shown: [] },
            { tag: "not the English placeholder", query: "contact", shown: [], english: true },
            { tag: "nothing", query: "zzz", shown: [] },
        ]
    }

    function test_the_search(data) {
        if (data.english)
            backend.language = "en"
        openPicker(kContacts)
        search(data.query)
        compare(newChat().searchQuery, window.trimmedText(data.query).toLowerCase())
        compare(shownTitles(), data.shown)
        // A hidden row is 0 high and out of sight, and the list keeps its place.
        for (const item of rows()) {
            const shown = data.shown.indexOf(item.title) >= 0
            compare(item.visible, shown, item.title)
            compare(item.height, shown ? 64 : 0, item.title)
        }
        verify(!part("groupEmptyText").visible, "the empty-list text is for no contacts only")
    }

    function test_hidden_rows_stay_selected_counted_and_sent() {
        openPicker([["t1", "", "A"], ["t2", "", "B"], ["t3", "", "C"]])
        toggle("t1")
        toggle("t3")
        compare(counter(), "Выбрано: 2 / 63")
        search("t1")
        compare(shownTitles(), ["t1"])
        compare(counter(), "Выбрано: 2 / 63")
        compare(newChat().selectedCount(), 2)
        compare(newChat().selectedIds(), "A,C")
        compare(newChat().selectedNames(), "t1 \u00B7 t3")
        mouseClick(part("groupNextButton"))
        settle()
        compare(newChat().step, 1)
        compare(part("groupMembersLine").text, "Участники: t1 \u00B7 t3")
        compare(counter(), "Выбрано: 2 / 63")
        part("contactTitle").text = " Команда "
        backend.clear_calls()
        mouseClick(part("createChatButton"))
        compare(backend.calls(), [{ name: "create_group", arguments: ["A,C", " Команда "] }])
        verify(!newChat().shown)
        compare(newChat().group, true)
        compare(newChat().step, 1)
    }

    function test_a_deselected_row_leaves_the_selection() {
        openPicker([["t1", "", "A"], ["t2", "", "B"]])
        toggle("t2")
        toggle("t1")
        toggle("t2")
        compare(newChat().selectedIds(), "A")
        compare(counter(), "Выбрано: 1 / 63")
    }

    // 63 is shown only; the keyboard reaches each row as the list scrolls.
    function test_the_counter_bounds_nothing() {
        const entries = []
        for (let i = 0; i < 64; ++i)
            entries.push(["c" + i, "", "peer-" + i])
        openPicker(entries)
        part("groupSearchField").forceActiveFocus()
        for (let i = 0; i < 64; ++i) {
            keyClick(Qt.Key_Tab)
            compare(window.activeFocusItem.objectName, "contactMouse", "row " + i)
            keyClick(Qt.Key_Space)
        }
        compare(counter(), "Выбрано: 64 / 63")
        verify(part("groupNextButton").enabled)
        compare(newChat().selectedIds().split(","), entries.map(entry => entry[2]))
    }

    function test_without_contacts_nothing_goes_on() {
        openPicker([["Сохранённые", "", ""]])
        verify(part("groupEmptyText").visible)
        compare(part("groupEmptyText").text, "Сначала добавьте контакты в личных чатах.")
        compare(counter(), "Выбрано: 0 / 63")
        verify(!part("groupNextButton").enabled)
        mouseClick(part("groupNextButton"))
        compare(newChat().step, 0)
        backend.language = "en"
        compare(part("groupEmptyText").text,
                "Start a direct chat first, then add that contact to a group.")
        compare(counter(), "Selected: 0 / 63")
    }

    function test_back_keeps_the_selection_and_the_search() {
        openPicker(kContacts)
        toggle("Boris")
        search(" bor")
        mouseClick(part("groupNextButton"))
        settle()
        compare(part("newChatTitle").text, "Новая группа")
        verify(!part("groupSearchField").visible)
        mouseClick(part("groupBackButton"))
        settle()
        compare(newChat().step, 0)
        compare(part("newChatTitle").text, "Добавить участников")
        compare(part("groupSearchField").text, " bor")
        compare(shownTitles(), ["Boris"])
        compare(newChat().selectedIds(), "peer-b")
    }

    function test_reopening_starts_afresh_data() {
        return [
            { tag: "after closing", create: false },
            { tag: "after a creation", create: true },
        ]
    }

    function test_reopening_starts_afresh(data) {
        openPicker(kContacts)
        toggle("Вера")
        search("вер")
        mouseClick(part("groupNextButton"))
        settle()
        part("contactTitle").text = "Группа"
        mouseClick(part(data.create ? "createChatButton" : "closeChatButton"))
        verify(!newChat().shown)

        // Closing keeps all of it; the sidebar's button shows the direct mode.
        compare(newChat().step, 1)
        compare(newChat().selectedIds(), "peer-c")
        openPicker(kContacts)
        compare(newChat().step, 0)
        compare(newChat().selectedCount(), 0)
        compare(part("groupSearchField").text, "")
        compare(newChat().searchQuery, "")
        compare(shownTitles(), ["Анна Смирнова", "Boris", "Вера"])
        compare(part("contactTitle").text, "", "the name starts empty")
    }

    function test_a_conversation_arriving_while_open_stays_out() {
        openPicker(kContacts)
        const revision = newChat().selectionRevision
        NewChat.conversations(backend, kContacts.concat([["Новый", "", "peer-new"]]))
        compare(model().length, 3)
        compare(rows().length, 3)
        compare(newChat().selectionRevision, revision)
        newChat().shown = false
        NewChat.openDirect(window)
        newChat().openGroupCreation()
        compare(model().length, 4)
    }

    function test_space_and_return_toggle_a_row_data() {
        return [{ tag: "Space", key: Qt.Key_Space }, { tag: "Return", key: Qt.Key_Return }]
    }

    function test_space_and_return_toggle_a_row(data) {
        openPicker(kContacts)
        part("groupSearchField").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        compare(window.activeFocusItem, mouseOf(row("Анна Смирнова")))
        keyClick(data.key)
        compare(newChat().selectedIds(), "peer-a")
        keyClick(data.key)
        compare(newChat().selectedIds(), "")
    }

    function test_tab_reaches_every_control_data() {
        return [
            { tag: "picking", step: 0,
              order: ["closeChatButton", "groupSearchField", "contactMouse", "contactMouse",
                      "contactMouse", "groupNextButton", "cancelChatButton"] },
            { tag: "naming", step: 1,
              order: ["groupBackButton", "closeChatButton", "contactTitle", "createChatButton",
                      "cancelChatButton"] },
        ]
    }

    function test_tab_reaches_every_control(data) {
        openPicker(kContacts)
        toggle("Boris")
        part("contactTitle").text = "Группа"
        newChat().step = data.step
        settle()
        part("cancelChatButton").forceActiveFocus()
        const order = []
        for (let i = 0; i < data.order.length; ++i) {
            keyClick(Qt.Key_Tab)
            order.push(window.activeFocusItem.objectName)
        }
        compare(order, data.order)
    }

    function test_the_press_action_does_what_a_click_does_data() {
        return [
            { tag: "row", step: 0, target: () => mouseOf(row("Boris")),
              check: () => compare(newChat().selectedIds(), "peer-a,peer-b") },
            { tag: "next", step: 0, target: () => part("groupNextButton"),
              check: () => compare(newChat().step, 1) },
            { tag: "back", step: 1, target: () => part("groupBackButton"),
              check: () => compare(newChat().step, 0) },
            { tag: "create", step: 1, target: () => part("createChatButton"),
              check: () => compare(backend.calls().filter(call => call.name === "create_group")
                                   .map(call => call.arguments), [["peer-a", "Группа"]]) },
        ]
    }

    function test_the_press_action_does_what_a_click_does(data) {
        openPicker(kContacts)
        toggle("Анна Смирнова")
        part("contactTitle").text = "Группа"
        newChat().step = data.step
        settle()
        backend.clear_calls()
        const target = data.target()
        compare(a11y.role(target), "Button")
        verify(a11y.press(target))
        data.check()
    }

    function test_the_row_name_follows_the_selection_and_the_language() {
        openPicker(kContacts)
        const area = mouseOf(row("Boris"))
        compare(a11y.name(area), "Выбрать Boris")
        toggle("Boris")
        compare(a11y.name(area), "Убрать Boris")
        backend.language = "en"
        compare(a11y.name(area), "Remove Boris")
        toggle("Boris")
        compare(a11y.name(area), "Select Boris")
        compare(a11y.name(part("groupBackButton")), "Back to member selection")
    }

    function test_the_row_shows_its_contact() {
        openPicker([["мария", "", "peer-m"], ["", "", "peer-n"]])
        const [named, untitled] = rows()
        compare(named.children[1].initials, "МА")
        compare(untitled.children[1].initials, "", "no title, no initials")
        const column = named.children[2]
        compare(column.children[0].text, "мария")
        compare(column.children[1].text, "Контакт")
        backend.language = "en"
        compare(column.children[1].text, "Contact")
    }

    function test_the_mark_and_the_fill_follow_the_selection_data() {
        return [{ tag: "full", reduced: false }, { tag: "reduced", reduced: true }]
    }

    // Under reduced motion the mark never scales and the colours are there at once.
    function test_the_mark_and_the_fill_follow_the_selection(data) {
        backend.reduced_motion = data.reduced
        openPicker(kContacts)
        const item = row("Boris")
        const mark = NewChat.named(item, "selectedMark")
        const fill = item.children[0]
        compare(mark.scale, data.reduced ? 1 : 0.9)
        verify(Qt.colorEqual(mark.border.color, window.textSecondary))
        verify(!mark.children[0].visible)
        toggle("Boris")
        verify(Qt.colorEqual(mark.color, window.accent))
        verify(Qt.colorEqual(mark.border.color, window.accent))
        verify(mark.children[0].visible, "the check shows")
        compare(mark.children[0].text, "\u2713")
        compare(mark.scale === 1 && Qt.colorEqual(fill.color, window.surface3), data.reduced,
                "settled at once")
        tryCompare(mark, "scale", 1, 1000)
        tryVerify(() => Qt.colorEqual(fill.color, window.surface3), 1000)
        toggle("Boris")
        tryCompare(mark, "scale", data.reduced ? 1 : 0.9, 1000)
    }

    function test_the_pointer_lights_an_unselected_row() {
        openPicker(kContacts)
        const item = row("Boris")
        mouseMove(item, 100, 30)
        verify(Qt.colorEqual(item.children[0].color, window.surface2))
        mouseMove(part("groupSearchField"), 10, 10)
        verify(Qt.colorEqual(item.children[0].color, "transparent"))
    }

    // A peer's last message shows as typed and fetches nothing.
    function test_peer_text_stays_plain() {
        const preview = "<i>x</i><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/a\">"
        openPicker([["<b>t</b>", preview, "peer-a"]])
        const column = rows()[0].children[2]
        compare(column.children[0].text, "<b>t</b>")
        compare(column.children[1].text, preview)
        compare(column.children[1].textFormat, Text.PlainText)
        toggle("<b>t</b>")
        mouseClick(part("groupNextButton"))
        settle()
        compare(part("groupMembersLine").text, "Участники: <b>t</b>")
        compare(part("groupMembersLine").textFormat, Text.PlainText)
        wait(200)
        compare(networkSpy.refused(), [])
        compare(networkSpy.connections(), 0)
    }
}
