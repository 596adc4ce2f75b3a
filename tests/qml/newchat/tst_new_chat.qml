import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow
import "NewChat.js" as NewChat

// The new chat dialog as a user meets it: how it opens and closes, what it hands the backend,
// its busy state, its sizes, its fields across closing and modes, its opening motion, its keys
// and what assistive technology sees.
ZbTestCase {
    id: testCase
    name: "NewChatDialog"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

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

    // Lets the card's layouts place what was just shown.
    function settle() {
        for (const name of ["newChatColumn", "newChatHeader"]) {
            const layout = part(name)
            if (isPolishScheduled(layout))
                verify(waitForItemPolished(layout))
        }
    }

    function open() {
        NewChat.openDirect(window)
        settle()
    }

    function typeText(text) {
        for (const character of text)
            keyClick(character)
    }

    function layerShown() {
        return part("newChatLayer").visible
    }

    function calls(name) {
        return backend.calls().filter(call => call.name === name).map(call => call.arguments)
    }

    // Fields with texts, the dialog open in direct mode.
    function openWithTexts(name, id) {
        open()
        part("contactTitle").text = name
        part("peerDeviceId").text = id
        backend.clear_calls()
    }

    function test_the_ways_out_data() {
        return [
            { tag: "backdrop", act: () => mouseClick(window.contentItem, 20, 20), open: false },
            { tag: "card corner", act: () => {
                const card = part("newChatCard")
                mouseClick(card, 12, card.height - 12)
            }, open: true },
            { tag: "hint", act: () => mouseClick(part("newChatHint")), open: true },
            { tag: "Escape", act: () => keyClick(Qt.Key_Escape), open: false },
            { tag: "Escape in a field", act: () => {
                part("peerDeviceId").forceActiveFocus()
                keyClick(Qt.Key_Escape)
            }, open: false },
            { tag: "Escape on Create chat", act: () => {
                part("createChatButton").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Escape)
            }, open: false },
            { tag: "close", act: () => mouseClick(part("closeChatButton")), open: false },
            { tag: "cancel", act: () => mouseClick(part("cancelChatButton")), open: false },
            { tag: "create", act: () => mouseClick(part("createChatButton")), open: false },
        ]
    }

    function test_the_ways_out(data) {
        openWithTexts("Анна", "id")
        verify(layerShown())
        data.act()
        compare(newChat().shown, data.open)
        compare(layerShown(), data.open)
        // Closing changes nothing else.
        compare(newChat().group, false)
        compare(newChat().step, 0)
        compare(part("contactTitle").text, "Анна")
        compare(part("peerDeviceId").text, "id")
    }

    function test_create_hands_over_the_texts_as_typed() {
        open()
        mouseClick(part("peerDeviceId"))
        typeText(" X ")
        mouseClick(part("contactTitle"))
        typeText(" Bob ")
        backend.clear_calls()
        mouseClick(part("createChatButton"))
        compare(calls("create_direct"), [[" X ", " Bob "]])
        compare(calls("create_group"), [])
        verify(!layerShown())
    }

    function test_create_checks_nothing_data() {
        return [
            { tag: "both empty", name: "", id: "" },
            { tag: "blank name", name: "   ", id: "not a uuid" },
        ]
    }

    function test_create_checks_nothing(data) {
        openWithTexts(data.name, data.id)
        verify(part("createChatButton").enabled)
        mouseClick(part("createChatButton"))
        compare(calls("create_direct"), [[data.id, data.name]])
    }

    // Return in a field creates the chat once a device ID is there, with the texts as typed;
    // before that it takes the user to the device ID.
    function test_return_in_a_field_data() {
        return [
            { tag: "name, with an ID", field: "contactTitle", name: "Анна", id: "id",
              key: Qt.Key_Return, calls: [["id", "Анна"]], open: false },
            { tag: "device ID", field: "peerDeviceId", name: "Анна", id: "id",
              key: Qt.Key_Return, calls: [["id", "Анна"]], open: false },
            { tag: "keypad Enter", field: "peerDeviceId", name: "", id: "id",
              key: Qt.Key_Enter, calls: [["id", ""]], open: false },
            { tag: "name, no ID yet", field: "contactTitle", name: "Анна", id: " ",
              key: Qt.Key_Return, calls: [], open: true, focused: "peerDeviceId" },
        ]
    }

    function test_return_in_a_field(data) {
        openWithTexts(data.name, data.id)
        part(data.field).forceActiveFocus()
        keyClick(data.key, data.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
        compare(calls("create_direct"), data.calls)
        compare(layerShown(), data.open)
        if (data.focused)
            verify(part(data.focused).activeFocus)
    }

    // Closed, the dialog gives the focus back to the new chat button that opened it.
    function test_closing_returns_the_focus_to_the_opener() {
        const opener = MainWindow.named(window.contentItem, "addChatMouse")
        // After activation the start of the sidebar has the focus.
        tryVerify(() => opener.activeFocus)
        keyClick(Qt.Key_Return)
        tryVerify(() => layerShown())
        tryVerify(() => part("contactTitle").activeFocus)
        keyClick(Qt.Key_Escape)
        verify(!layerShown())
        tryVerify(() => opener.activeFocus)
    }

    function test_busy_disables_the_fields_and_create_data() {
        return [
            { tag: "direct", group: false, idle: "Создать чат" },
            { tag: "group naming", group: true, idle: "Создать группу" },
        ]
    }

    // Busy for any reason: the backend's flag alone decides.
    function test_busy_disables_the_fields_and_create(data) {
        backend.busy = true
        NewChat.conversations(backend, [["Анна", "", "peer-a"]])
        if (data.group) {
            newChat().openGroupCreation()
            newChat().contacts.setProperty(0, "selected", true)
            newChat().selectionRevision += 1
            newChat().step = 1
            settle()
        } else {
            open()
        }
        part("contactTitle").text = "Команда"
        const create = part("createChatButton")
        compare(create.text, "Создание…")
        verify(!create.enabled)
        verify(!part("contactTitle").enabled)
        if (!data.group)
            verify(!part("peerDeviceId").enabled)
        backend.clear_calls()
        mouseClick(create)
        compare(backend.calls(), [])
        verify(layerShown())

        backend.busy = false
        compare(create.text, data.idle)
        verify(create.enabled)
        verify(part("contactTitle").enabled)
        verify(part("peerDeviceId").enabled)
    }

    function test_the_card_size_data() {
        return [
            { tag: "default direct", w: 1180, h: 760, group: false, card: [460, 390], margin: 34 },
            { tag: "default group", w: 1180, h: 760, group: true, card: [500, 680], margin: 22 },
            { tag: "minimum direct", w: 780, h: 520, group: false, card: [460, 390], margin: 34 },
            { tag: "minimum group", w: 780, h: 520, group: true, card: [500, 480], margin: 22 },
        ]
    }

    // Every shown item of the card lies within its margins, in both languages.
    function test_the_card_size(data) {
        window.width = data.w
        window.height = data.h
        NewChat.conversations(backend, [["Анна", "", "peer-a"]])
        open()
        if (data.group)
            newChat().openGroupCreation()
        const card = part("newChatCard")
        compare([card.width, card.height], data.card)
        compare(card.x, (data.w - data.card[0]) / 2)
        compare(card.y, (data.h - data.card[1]) / 2)
        for (const language of ["ru", "en"]) {
            backend.language = language
            for (const step of data.group ? [0, 1] : [0]) {
                newChat().step = step
                settle()
                const column = part("newChatColumn")
                compare(column.x, data.margin)
                const shown = []
                for (let i = 0; i < column.children.length; ++i) {
                    if (column.children[i].visible)
                        shown.push(column.children[i])
                }
                const where = language + " step " + step + ": "
                // The items follow each other at the spacing, none pushed apart.
                for (let i = 1; i < shown.length; ++i) {
                    compare(shown[i].y - shown[i - 1].y - shown[i - 1].height, 12,
                            where + shown[i - 1].objectName + " to " + shown[i].objectName)
                }
                const last = shown[shown.length - 1]
                verify(last.y + last.height <= column.height,
                       where + last.objectName + " ends at " + (last.y + last.height) + " of "
                       + column.height)
            }
        }
    }

    function test_the_card_follows_the_palette_data() {
        return [{ tag: "light", theme: "light" }, { tag: "dark", theme: "dark" }]
    }

    function test_the_card_follows_the_palette(data) {
        backend.theme = data.theme
        open()
        verify(Qt.colorEqual(part("newChatBackdrop").color, "#b80a0f16"))
        const card = part("newChatCard")
        verify(Qt.colorEqual(card.color, window.surface1))
        verify(Qt.colorEqual(card.border.color, window.line))
        compare(card.border.width, 1)
        compare(card.radius, 22)
        verify(Qt.colorEqual(part("newChatTitle").color, window.textPrimary))
        verify(Qt.colorEqual(part("newChatHint").color, window.textSecondary))
        // The flat buttons' labels are drawn in the window's text colour, not the style's.
        verify(Qt.colorEqual(part("closeChatButton").contentItem.color, window.textPrimary))
        verify(Qt.colorEqual(part("openGroupButton").contentItem.color, window.textPrimary))
    }

    function test_a_pending_dialog_waits_for_activation_data() {
        return [
            { tag: "kept", withdrawn: false },
            { tag: "withdrawn", withdrawn: true },
        ]
    }

    function test_a_pending_dialog_waits_for_activation(data) {
        backend.activated = false
        NewChat.openDirect(window)
        verify(!layerShown())
        if (data.withdrawn)
            newChat().shown = false
        backend.activated = true
        compare(layerShown(), !data.withdrawn)
    }

    // Every opening starts from empty fields with the focus in the first one, so that nothing
    // typed for one chat is sent for another.
    function test_each_opening_starts_empty_data() {
        return [
            { tag: "after closing", leave: () => mouseClick(part("closeChatButton")) },
            { tag: "after cancelling", leave: () => mouseClick(part("cancelChatButton")) },
            { tag: "after a creation", leave: () => mouseClick(part("createChatButton")) },
            { tag: "after the backdrop", leave: () => mouseClick(window.contentItem, 20, 20) },
        ]
    }

    function test_each_opening_starts_empty(data) {
        openWithTexts("Команда мечты", "1234")
        data.leave()
        compare(newChat().shown, false)
        open()
        compare(part("contactTitle").text, "")
        compare(part("peerDeviceId").text, "")
        verify(part("contactTitle").activeFocus, "the focus is in the first field")
    }

    function test_the_group_steps_start_empty() {
        NewChat.conversations(backend, [["Анна", "", "peer-a"], ["Борис", "", "peer-b"]])
        openWithTexts("Анна", "1234")
        mouseClick(part("openGroupButton"))
        settle()
        compare(newChat().group, true)
        verify(part("groupSearchField").activeFocus, "the search field has the focus")
        part("groupSearchField").text = "ан"
        mouseClick(NewChat.rows(part("groupContactList"))[0])
        mouseClick(part("groupNextButton"))
        settle()
        compare(part("contactTitle").text, "", "the group's name does not come from the contact")
        verify(part("contactTitle").activeFocus, "the name field has the focus")
        verify(!part("createChatButton").enabled)
        part("contactTitle").text = "Команда"
        mouseClick(part("cancelChatButton"))
        NewChat.openDirect(window)
        settle()
        compare(part("contactTitle").text, "")
        mouseClick(part("openGroupButton"))
        settle()
        compare(part("groupSearchField").text, "")
        compare(newChat().step, 0)
        compare(newChat().selectedCount(), 0)
    }

    function test_the_opening_motion_data() {
        return [{ tag: "full", reduced: false }, { tag: "reduced", reduced: true }]
    }

    // The first opening makes the card; it grows then as on every later opening.
    function test_the_opening_motion(data) {
        backend.reduced_motion = data.reduced
        for (const opening of ["first", "second"]) {
            open()
            const card = part("newChatCard")
            if (data.reduced) {
                compare(card.scale, 1, opening)
            } else {
                verify(card.scale < 1, opening + " opening grows from " + card.scale)
                tryCompare(card, "scale", 1, 1000)
            }
            newChat().shown = false
            verify(!layerShown(), "closing hides at once")
            tryCompare(card, "scale", data.reduced ? 1 : 0.96, 1000, "closed")
        }
    }

    function test_tab_reaches_every_control() {
        open()
        tryVerify(() => part("contactTitle").activeFocus, 1000, "opening focuses the first field")
        const order = []
        for (let i = 0; i < 5; ++i) {
            keyClick(Qt.Key_Tab)
            order.push(window.activeFocusItem.objectName)
        }
        compare(order, ["peerDeviceId", "createChatButton", "openGroupButton",
                        "cancelChatButton", "closeChatButton"])
        keyClick(Qt.Key_Tab)
        compare(window.activeFocusItem.objectName, "contactTitle", "Tab stays in the dialog")
    }

    function test_the_keys_act_on_the_buttons_data() {
        return [
            { tag: "close by Space", button: "closeChatButton", key: Qt.Key_Space, open: false },
            { tag: "cancel by Space", button: "cancelChatButton", key: Qt.Key_Space, open: false },
            { tag: "create by Space", button: "createChatButton", key: Qt.Key_Space, open: false,
              created: 1 },
            { tag: "group by Space", button: "openGroupButton", key: Qt.Key_Space, open: true,
              group: true },
        ]
    }

    function test_the_keys_act_on_the_buttons(data) {
        openWithTexts("Анна", "id")
        part(data.button).forceActiveFocus()
        keyClick(data.key)
        compare(newChat().shown, data.open)
        compare(calls("create_direct").length, data.created || 0)
        compare(newChat().group, data.group || false)
    }

    function test_the_press_action_does_what_a_click_does_data() {
        return [
            { tag: "close", button: "closeChatButton", name: "Закрыть", open: false },
            { tag: "cancel", button: "cancelChatButton", name: "Отмена", open: false },
            { tag: "create", button: "createChatButton", name: "Создать чат", open: false,
              created: 1 },
            { tag: "group", button: "openGroupButton", name: "Создать группу", open: true,
              group: true },
        ]
    }

    function test_the_press_action_does_what_a_click_does(data) {
        openWithTexts("Анна", "id")
        const button = part(data.button)
        compare(a11y.role(button), "Button")
        compare(a11y.name(button), data.name)
        verify(a11y.press(button))
        compare(newChat().shown, data.open)
        compare(calls("create_direct").length, data.created || 0)
        compare(newChat().group, data.group || false)
    }

    function test_every_text_follows_the_language() {
        open()
        backend.language = "en"
        compare(part("newChatTitle").text, "New direct chat")
        compare(part("newChatHint").text,
                "Ask the contact to copy their full device ID from the profile.")
        compare(part("contactTitle").placeholderText, "Contact name")
        compare(part("peerDeviceId").placeholderText, "Device ID (UUID)")
        compare(part("createChatButton").text, "Create chat")
        compare(part("openGroupButton").text, "Create group")
        compare(part("cancelChatButton").text, "Cancel")
        compare(a11y.name(part("closeChatButton")), "Close")
        compare(part("closeChatButton").text, "\u00D7")
        backend.busy = true
        compare(part("createChatButton").text, "Creating…")
    }

    function test_the_cancel_button_shows_the_pointer_at_once() {
        open()
        const cancel = part("cancelChatButton")
        verify(Qt.colorEqual(cancel.background.color, "transparent"))
        verify(Qt.colorEqual(cancel.contentItem.color, window.textSecondary))
        mouseMove(cancel, 20, cancel.height / 2)
        verify(Qt.colorEqual(cancel.background.color, window.surface2))
        verify(Qt.colorEqual(cancel.contentItem.color, window.textPrimary))
    }

    function test_the_walkers_pass_data() {
        return [
            { tag: "direct", group: false, step: 0 },
            { tag: "picking", group: true, step: 0 },
            { tag: "naming", group: true, step: 1 },
        ]
    }

    function test_the_walkers_pass(data) {
        const mark = "<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">"
        NewChat.conversations(backend, [[mark, mark, "peer-a"], ["", "", "peer-b"]])
        open()
        if (data.group) {
            newChat().openGroupCreation()
            newChat().contacts.setProperty(0, "selected", true)
            newChat().selectionRevision += 1
            newChat().step = data.step
            part("contactTitle").text = "42"
        }
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, []),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
        wait(200)
        compare(networkSpy.refused(), [])
    }
}
