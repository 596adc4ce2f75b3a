import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers

// The delete confirmation and the edit dialog: what they hand the backend, every way out,
// Save and Return on blank texts, a source of several lines, their sizes, and the walkers.
ZbTestCase {
    id: testCase
    name: "MessageDialogs"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var deletePopup: null
    property var editPopup: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase, { width: 801, height: 601 })
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        deletePopup = MainWindow.popupNamed(window, "deleteMessagePopup")
        editPopup = MainWindow.popupNamed(window, "editMessagePopup")
        window.requestActivate()
        tryVerify(() => window.active)
        backend.clear_calls()
    }

    function part(popup, name) {
        const item = MainWindow.named(popup.contentItem, name)
        verify(item !== null, name)
        return item
    }

    // What the dialogs asked of the backend; the window reports its visibility itself.
    function calls() {
        return backend.calls().filter(call => call.name !== "set_app_visible")
                              .map(call => [call.name, call.arguments])
    }

    function openDelete() {
        window.deleteMessageEventId = "e1"
        deletePopup.open()
        tryVerify(() => deletePopup.opened)
    }

    function openEdit(source) {
        window.editMessageEventId = "e2"
        editPopup.edit(source)
        tryVerify(() => editPopup.opened)
    }

    function field() {
        return part(editPopup, "editMessageInput")
    }

    function test_delete_deletes_once_and_clears_the_id() {
        openDelete()
        verify(deletePopup.activeFocus)
        mouseClick(part(deletePopup, "deleteConfirmButton"))
        tryVerify(() => !deletePopup.visible)
        compare(calls(), [["delete_message_by_id", ["e1"]]])
        compare(window.deleteMessageEventId, "")
    }

    function test_the_ways_out_of_the_delete_dialog_data() {
        return [
            { tag: "Cancel", close: () => mouseClick(part(deletePopup, "deleteCancelButton")) },
            { tag: "Escape", close: () => keyClick(Qt.Key_Escape) },
            { tag: "outside", close: () => mouseClick(window.contentItem, 10, 10) },
        ]
    }

    function test_the_ways_out_of_the_delete_dialog(data) {
        openDelete()
        data.close()
        tryVerify(() => !deletePopup.visible)
        compare(calls(), [])
        compare(window.deleteMessageEventId, "e1")
    }

    function test_the_delete_dialog_sits_on_whole_pixels() {
        openDelete()
        compare(deletePopup.width, 360)
        compare(deletePopup.height, 178)
        compare(deletePopup.padding, 22)
        verify(deletePopup.modal)
        compare(deletePopup.x, Math.round((801 - 360) / 2))
        compare(deletePopup.y, Math.round((601 - 178) / 2))
    }

    function test_the_delete_button_is_red_in_both_themes_data() {
        return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
    }

    function test_the_delete_button_is_red_in_both_themes(data) {
        SystemColorScheme.override_dark(data.dark)
        openDelete()
        const button = part(deletePopup, "deleteConfirmButton")
        compare(String(button.background.color), "#d95361")
        compare(String(button.contentItem.color), "#ffffff")
        mousePress(button)
        compare(String(button.background.color), "#b73f4e")
        mouseRelease(button)
    }

    function test_save_hands_over_the_text_as_typed_data() {
        return [
            { tag: "changed", source: "old", typed: "  new text  ", sent: "  new text  " },
            { tag: "unchanged", source: "**bold** text", sent: "**bold** text" },
            // The lines of a multi-line source are never joined.
            { tag: "several lines unchanged", source: "a\nb", sent: "a\nb" },
        ]
    }

    function test_save_hands_over_the_text_as_typed(data) {
        openEdit(data.source)
        compare(field().text, data.source)
        if (data.typed !== undefined)
            field().text = data.typed
        mouseClick(part(editPopup, "editSaveButton"))
        tryVerify(() => !editPopup.visible)
        compare(calls(), [["edit_message_by_id", ["e2", data.sent]]])
        compare(window.editMessageEventId, "e2")
    }

    function test_return_saves_as_save_does_data() {
        return [
            { tag: "typed blanks kept", source: "x", typed: " y ", sent: " y " },
            { tag: "several lines", source: "a\nb", sent: "a\nb" },
        ]
    }

    function test_return_saves_as_save_does(data) {
        openEdit(data.source)
        verify(field().activeFocus)
        if (data.typed !== undefined) {
            field().selectAll()
            for (const character of data.typed)
                keyClick(character)
        }
        keyClick(Qt.Key_Return)
        tryVerify(() => !editPopup.visible)
        compare(calls(), [["edit_message_by_id", ["e2", data.sent]]])
    }

    function test_a_blank_text_cannot_be_saved_data() {
        return [{ tag: "empty", text: "" }, { tag: "spaces", text: "   " },
                { tag: "tab and no-break space", text: "\t\u00a0" }]
    }

    function test_a_blank_text_cannot_be_saved(data) {
        openEdit("x")
        field().text = data.text
        verify(!part(editPopup, "editSaveButton").enabled)
        keyClick(Qt.Key_Return)
        mouseClick(part(editPopup, "editSaveButton"))
        verify(editPopup.visible)
        compare(calls(), [])
    }

    function test_keypad_enter_is_not_bound() {
        openEdit("x")
        keyClick(Qt.Key_Enter, Qt.KeypadModifier)
        verify(editPopup.visible)
        compare(calls(), [])
    }

    function test_the_ways_out_of_the_edit_dialog_data() {
        return [
            { tag: "Cancel", close: () => mouseClick(part(editPopup, "editCancelButton")) },
            { tag: "Escape", close: () => keyClick(Qt.Key_Escape) },
            { tag: "outside", close: () => mouseClick(window.contentItem, 10, 10) },
        ]
    }

    function test_the_ways_out_of_the_edit_dialog(data) {
        openEdit("source")
        field().text = "changed"
        data.close()
        tryVerify(() => !editPopup.visible)
        compare(calls(), [])
        compare(window.editMessageEventId, "e2")
        compare(field().text, "changed")
    }

    function test_the_edit_dialog_size_data() {
        return [{ tag: "default", width: 1180, expected: 420 },
                { tag: "minimum", width: 780, expected: 420 }]
    }

    function test_the_edit_dialog_size(data) {
        window.width = data.width
        openEdit("x")
        compare(editPopup.width, data.expected)
        compare(editPopup.height, 188)
        compare(editPopup.padding, 20)
        verify(editPopup.modal)
        compare(field().placeholderText, "")
        compare(field().width, editPopup.availableWidth)
    }

    function test_the_walkers_pass_data() {
        return [{ tag: "delete", open: () => openDelete() },
                { tag: "edit", open: () => openEdit("<b>MARK</b>") }]
    }

    // The field's text is the message's own, the same in both languages.
    function test_the_walkers_pass(data) {
        data.open()
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, ["<b>MARK</b>"]),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
    }
}
