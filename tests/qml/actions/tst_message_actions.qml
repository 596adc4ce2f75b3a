import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers
import "Actions.js" as Actions

// The message action menu opened through the window's openMessageActions with rows of the
// double: which items each message offers and in which order, what each item does with the
// snapshot, where the menu is placed, and the walkers over it.
ZbTestCase {
    id: testCase
    name: "MessageActions"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var menu: null
    property var anchor: null

    // Reads what the system clipboard holds.
    TextEdit {
        id: pasteProbe
        visible: false
        textFormat: TextEdit.PlainText
    }

    Component {
        id: anchorComponent
        Item {
            objectName: "anchorBubble"
        }
    }

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase, { width: 800, height: 600 })
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        menu = MainWindow.popupNamed(window, "messageActionMenu")
        verify(menu !== null)
        anchor = createTemporaryObject(anchorComponent, window.contentItem,
                                       { x: 100, y: 100, width: 300, height: 60 })
        window.requestActivate()
        tryVerify(() => window.active)
    }

    // The rows are listed and the list's read mark is given before the calls are counted.
    function script(rows) {
        Actions.script(backend, rows)
        const tailRead = MainWindow.popupNamed(window, "initialTailReadTimer")
        tryVerify(() => !tailRead.running)
        backend.clear_calls()
    }

    function openAt(index, selection) {
        window.openMessageActions(index, selection, anchor)
        tryVerify(() => menu.opened)
        if (isPolishScheduled(menu.contentItem))
            verify(waitForItemPolished(menu.contentItem))
    }

    function clipboard() {
        pasteProbe.clear()
        pasteProbe.paste()
        return pasteProbe.text
    }

    // What the menu asked of the backend; the window reports its visibility and asks for the
    // peer's presence itself.
    function calls() {
        return backend.calls().filter(call => ["refresh_presence", "set_app_visible"]
                                              .indexOf(call.name) < 0)
                              .map(call => [call.name, call.arguments])
    }

    function test_the_items_each_message_offers_data() {
        const own = { is_own: true }
        const other = { markdown_source: "", content_kind: "reply", plain_text: "a reply" }
        return [
            { tag: "incoming text", fields: {}, selection: "",
              items: ["Копировать текст", "Копировать Markdown", "Ответить"] },
            { tag: "own text", fields: own, selection: "",
              items: ["Копировать текст", "Копировать Markdown", "Ответить", "Редактировать",
                      "Удалить"] },
            { tag: "incoming reply", fields: other, selection: "",
              items: ["Копировать текст", "Ответить"] },
            { tag: "own reply", fields: Object.assign({ is_own: true }, other), selection: "",
              items: ["Копировать текст", "Ответить", "Удалить"] },
            { tag: "own voice note with a transcript selection",
              fields: { is_own: true, content_kind: "voice", is_voice: true,
                        markdown_source: "", plain_text: "Голосовое сообщение" },
              selection: "часть расшифровки",
              items: ["Копировать выделенное", "Копировать текст", "Ответить", "Удалить"] },
            { tag: "own attachment", fields: { is_own: true, content_kind: "attachment",
                                               is_attachment: true, markdown_source: "" },
              selection: "", items: ["Копировать текст", "Сохранить файл", "Ответить",
                                     "Удалить"] },
            { tag: "own call event", fields: { is_own: true, content_kind: "call_event",
                                               is_call_event: true, markdown_source: "" },
              selection: "", items: ["Копировать текст", "Ответить", "Удалить"] },
            { tag: "own failed text with a selection",
              fields: { is_own: true, is_failed: true }, selection: "bold",
              items: ["Копировать выделенное", "Копировать текст", "Копировать Markdown",
                      "Повторить отправку", "Ответить", "Редактировать", "Удалить"] },
            { tag: "own failed reply", fields: Object.assign({ is_own: true, is_failed: true },
                                                             other),
              selection: "", items: ["Копировать текст", "Повторить отправку", "Ответить",
                                     "Удалить"] },
            { tag: "incoming text with a selection", fields: {}, selection: "text",
              items: ["Копировать выделенное", "Копировать текст", "Копировать Markdown",
                      "Ответить"] },
            { tag: "own text with an empty source", fields: { is_own: true, markdown_source: "" },
              selection: "", items: ["Копировать текст", "Ответить", "Удалить"] },
        ]
    }

    function test_the_items_each_message_offers(data) {
        script([Actions.row("e0"), Actions.row("e1", data.fields)])
        openAt(1, data.selection)
        compare(Actions.shownTexts(menu), data.items)
        // Shown items follow one another without a gap; hidden ones have no height.
        let bottom = 0
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            if (!item.visible) {
                compare(item.height, 0, item.text)
                continue
            }
            compare(item.y, bottom, item.text)
            bottom += item.height
        }
        compare(menu.shownHeight(), bottom + 16)
        compare(menu.width, 240)
        compare(menu.padding, 8)
    }

    function test_an_index_past_the_end_offers_an_empty_copy() {
        script([Actions.row("e0", { is_own: true })])
        window.copyText("kept")
        openAt(5, "")
        compare(Actions.shownTexts(menu), ["Копировать текст"])
        menu.itemAt(1).triggered()
        compare(clipboard(), "kept")
        compare(calls(), [])
    }

    function test_the_copy_items_data() {
        return [
            { tag: "selection", item: "Копировать выделенное", copied: "bold" },
            { tag: "text", item: "Копировать текст", copied: "bold text" },
            { tag: "markdown", item: "Копировать Markdown", copied: "**bold** text" },
        ]
    }

    function test_the_copy_items(data) {
        script([Actions.row("e0")])
        openAt(0, "bold")
        mouseClick(Actions.item(menu, data.item))
        tryVerify(() => !menu.visible)
        compare(clipboard(), data.copied)
        compare(MainWindow.popupNamed(window, "clipboardHelper").text, "")
        compare(calls(), [])
        verify(menu.restoreOnClose)
    }

    // The snapshot stays: rows that arrive while the menu is open change nothing it acts on.
    function test_retry_names_the_message_by_its_event_id() {
        script([Actions.row("e0"), Actions.row("e1", { is_own: true, is_failed: true })])
        openAt(1, "")
        script([Actions.row("new"), Actions.row("e0"), Actions.row("e1", { is_own: true })])
        mouseClick(Actions.item(menu, "Повторить отправку"))
        tryVerify(() => !menu.visible)
        compare(calls(), [["retry_message_by_id", ["e1"]]])
        verify(menu.restoreOnClose)
    }

    // The composer takes the focus, and the reply its plain text rather than the selection.
    function test_reply_fills_the_reply_with_the_plain_text() {
        script([Actions.row("e0")])
        openAt(0, "bold")
        mouseClick(Actions.item(menu, "Ответить"))
        tryVerify(() => !menu.visible)
        compare(window.replyEventId, "e0")
        compare(window.replyPreview, "bold text")
        tryVerify(() => window.composer.activeFocus)
        compare(calls(), [])
        verify(menu.restoreOnClose)
    }

    function test_edit_opens_the_field_with_the_markdown_source() {
        script([Actions.row("e0", { is_own: true })])
        openAt(0, "")
        mouseClick(Actions.item(menu, "Редактировать"))
        const popup = MainWindow.popupNamed(window, "editMessagePopup")
        tryVerify(() => popup.opened && !menu.visible)
        compare(window.editMessageEventId, "e0")
        const field = MainWindow.named(popup.contentItem, "editMessageInput")
        compare(field.text, "**bold** text")
        tryVerify(() => field.activeFocus)
        compare(calls(), [])
        verify(menu.restoreOnClose)
    }

    function test_delete_asks_for_confirmation() {
        script([Actions.row("e0", { is_own: true })])
        openAt(0, "")
        mouseClick(Actions.item(menu, "Удалить"))
        const popup = MainWindow.popupNamed(window, "deleteMessagePopup")
        tryVerify(() => popup.opened && !menu.visible)
        compare(window.deleteMessageEventId, "e0")
        tryVerify(() => popup.activeFocus)
        compare(calls(), [])
        verify(menu.restoreOnClose)
    }

    // Edit and Delete leave the menu for their dialog; Escape there brings the focus back to
    // the message's bubble.
    function test_escape_from_a_message_dialog_returns_to_the_message_data() {
        return [
            { tag: "edit", item: "Редактировать", popup: "editMessagePopup",
              first: "editMessageInput" },
            { tag: "delete", item: "Удалить", popup: "deleteMessagePopup",
              first: "deleteCancelButton" },
        ]
    }

    function test_escape_from_a_message_dialog_returns_to_the_message(data) {
        script([Actions.row("e0", { is_own: true })])
        openAt(0, "")
        mouseClick(Actions.item(menu, data.item))
        const popup = MainWindow.popupNamed(window, data.popup)
        tryVerify(() => popup.opened && !menu.visible)
        tryVerify(() => window.activeFocusItem.objectName === data.first)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !popup.visible)
        tryVerify(() => window.activeFocusItem && window.activeFocusItem.objectName === "bubble")
    }

    // Qt's menu keys skip only disabled items, so a hidden item must never be reached: Down and
    // Up walk the shown items alone, and Return runs only what is shown.
    function test_the_menu_keys_reach_only_shown_items_data() {
        const own = { is_own: true }
        return [
            { tag: "someone else's text", fields: {}, selection: "",
              items: ["Копировать текст", "Копировать Markdown", "Ответить"] },
            { tag: "someone else's reply", fields: { markdown_source: "", content_kind: "reply" },
              selection: "", items: ["Копировать текст", "Ответить"] },
            { tag: "someone else's text with a selection", fields: {}, selection: "bold",
              items: ["Копировать выделенное", "Копировать текст", "Копировать Markdown",
                      "Ответить"] },
            { tag: "own text", fields: own, selection: "",
              items: ["Копировать текст", "Копировать Markdown", "Ответить", "Редактировать",
                      "Удалить"] },
            { tag: "own failed text with a selection", fields: { is_own: true, is_failed: true },
              selection: "bold",
              items: ["Копировать выделенное", "Копировать текст", "Копировать Markdown",
                      "Повторить отправку", "Ответить", "Редактировать", "Удалить"] },
        ]
    }

    function test_the_menu_keys_reach_only_shown_items(data) {
        script([Actions.row("e0", data.fields)])
        openAt(0, data.selection)
        tryVerify(() => menu.activeFocus)
        const highlighted = () => menu.currentIndex < 0 ? "" : menu.itemAt(menu.currentIndex).text
        const walk = key => {
            const seen = []
            for (let i = 0; i < menu.count + 1; ++i) {
                keyClick(key)
                seen.push(highlighted())
            }
            return seen
        }
        const last = data.items[data.items.length - 1]
        // One press more than there are items: the highlight stays on the last shown one.
        compare(walk(Qt.Key_Down), data.items.concat(
            new Array(menu.count + 1 - data.items.length).fill(last)))
        compare(walk(Qt.Key_Up).slice(0, data.items.length - 1),
                data.items.slice(0, -1).reverse())
        compare(highlighted(), data.items[0])
        // Return on the last item does what that item does, and nothing hidden runs.
        for (let i = 1; i < data.items.length; ++i)
            keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryVerify(() => !menu.visible)
        const deletePopup = MainWindow.popupNamed(window, "deleteMessagePopup")
        const editPopup = MainWindow.popupNamed(window, "editMessagePopup")
        compare(deletePopup.visible, last === "Удалить")
        compare(editPopup.visible, false)
        compare(window.deleteMessageEventId, last === "Удалить" ? "e0" : "")
        compare(window.editMessageEventId, "")
        compare(window.replyEventId, last === "Ответить" ? "e0" : "")
        compare(calls(), [])
    }

    function test_escape_and_a_press_outside_close_the_menu_data() {
        return [
            { tag: "Escape", close: () => keyClick(Qt.Key_Escape) },
            { tag: "outside", close: () => mouseClick(window.contentItem, 700, 40) },
        ]
    }

    function test_escape_and_a_press_outside_close_the_menu(data) {
        script([Actions.row("e0", { is_own: true, is_failed: true })])
        openAt(0, "bold")
        data.close()
        tryVerify(() => !menu.visible)
        compare(calls(), [])
        verify(menu.restoreOnClose)
        // The snapshot stays until the next opening.
        compare(menu.eventId, "e0")
        compare(menu.selectedValue, "bold")
    }

    function test_the_menu_opens_under_the_bubble_inside_the_window_data() {
        return [
            { tag: "elsewhere", x: 100, y: 100, width: 300, height: 60, menuX: 120, menuY: 160 },
            // The anchor's point at (700, 500).
            { tag: "bottom right", x: 680, y: 440, width: 100, height: 60, menuX: 552,
              bottom: true },
            { tag: "right edge", x: 600, y: 100, width: 180, height: 40, menuX: 552, menuY: 140 },
            { tag: "bottom edge", x: 40, y: 520, width: 200, height: 60, menuX: 60,
              bottom: true },
        ]
    }

    function test_the_menu_opens_under_the_bubble_inside_the_window(data) {
        script([Actions.row("e0", { is_own: true })])
        anchor.x = data.x
        anchor.y = data.y
        anchor.width = data.width
        anchor.height = data.height
        openAt(0, "")
        const height = menu.shownHeight()
        compare(menu.height, height)
        compare(menu.x, data.menuX)
        compare(menu.y, data.bottom ? 600 - height - 8 : data.menuY)
    }

    // Placement measures the items of the message it opens for, not the last one's.
    function test_placement_uses_the_height_of_this_message() {
        script([Actions.row("e0"), Actions.row("e1", { is_own: true, is_failed: true })])
        anchor.x = 40
        anchor.y = 560
        anchor.height = 40
        openAt(0, "")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu.visible)
        openAt(1, "bold")
        compare(menu.y, 600 - menu.height - 8)
    }

    function test_every_item_is_named_and_pressable_data() {
        return [
            { tag: "copy selection", ru: "Копировать выделенное", en: "Copy selection" },
            { tag: "copy text", ru: "Копировать текст", en: "Copy text" },
            { tag: "copy markdown", ru: "Копировать Markdown", en: "Copy Markdown" },
            { tag: "retry", ru: "Повторить отправку", en: "Retry sending" },
            { tag: "reply", ru: "Ответить", en: "Reply" },
            { tag: "edit", ru: "Редактировать", en: "Edit" },
            { tag: "delete", ru: "Удалить", en: "Delete" },
        ]
    }

    function test_every_item_is_named_and_pressable(data) {
        script([Actions.row("e0", { is_own: true, is_failed: true })])
        openAt(0, "bold")
        const item = Actions.item(menu, data.ru)
        compare(a11y.name(item), data.ru)
        backend.language = "en"
        compare(a11y.name(item), data.en)
        let triggered = 0
        item.triggered.connect(() => triggered += 1)
        verify(a11y.press(item))
        compare(triggered, 1)
        tryVerify(() => !menu.visible)
    }

    function test_the_walkers_pass() {
        const mark = "<b>MARK</b>"
        script([Actions.row("e0", { is_own: true, is_failed: true, plain_text: mark,
                                    markdown_source: mark, body: mark })])
        openAt(0, mark)
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, []),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
    }
}
