import QtQuick
import QtQuick.Controls
import QtTest
import "../support/MainWindow.js" as MainWindow

// The application menu, the chat menu, the rename dialog and the safety-code popup.
SidebarCase {
    name: "ChatMenus"

    TextEdit {
        id: pasteTarget
        visible: false
    }

    function clipboardText() {
        pasteTarget.clear()
        pasteTarget.paste()
        return pasteTarget.text
    }

    function putOnClipboard(text) {
        pasteTarget.text = text
        pasteTarget.selectAll()
        pasteTarget.copy()
    }

    function openPopup(name) {
        const popup = part(name)
        popup.open()
        tryVerify(() => popup.opened)
        polished(popup)
        return popup
    }

    // Waits until the popup's rows have their places.
    function polished(popup) {
        if (isPolishScheduled(popup.contentItem))
            verify(waitForItemPolished(popup.contentItem))
    }

    function openChatMenu() {
        mouseClick(part("menuMouse"))
        const menu = part("chatMenu")
        tryVerify(() => menu.opened)
        polished(menu)
        return menu
    }

    function test_chat_menu_right_edge_data() {
        return [780, 1039, 1180, 1600].map(width => ({ tag: String(width), width: width }))
    }

    function test_chat_menu_right_edge(data) {
        resize(data.width)
        const menu = openChatMenu()
        compare(menu.x + menu.width, data.width - 22)
        compare(menu.y, 70)
        compare(menu.width, 260)
    }

    function test_chat_menu_entries_by_keyboard_data() {
        return [
            { tag: "Space", key: Qt.Key_Space },
            { tag: "Return", key: Qt.Key_Return },
        ]
    }

    function test_chat_menu_entries_by_keyboard(data) {
        selectChat({})
        openChatMenu()
        // The menu opens on its first entry.
        tryVerify(() => part("searchEntryMouse").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(part("renameEntryMouse").activeFocus)
        keyClick(data.key)
        tryVerify(() => part("renameDialog").opened)
        verify(!part("chatMenu").visible)
    }

    // The app menu opens on its first entry; Tab, Down and Up go between the two.
    function test_app_menu_entries_by_keyboard() {
        const menu = openPopup("appMenu")
        tryVerify(() => part("profileEntryMouse").activeFocus)
        keyClick(Qt.Key_Down)
        verify(part("devicesEntryMouse").activeFocus)
        keyClick(Qt.Key_Up)
        verify(part("profileEntryMouse").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(part("devicesEntryMouse").activeFocus)
        compare(menu.enter, null)
        compare(menu.exit, null)
    }

    function test_app_menu_entries_data() {
        return [
            { tag: "My profile", entry: "profileEntryMouse", opens: "settingsPopup" },
            { tag: "Devices", entry: "devicesEntryMouse", opens: "devicesPopup" },
        ]
    }

    function test_app_menu_entries(data) {
        const panel = part("settingsPopup").contentItem
        panel.currentPage = "about"
        openPopup("appMenu")
        mouseClick(part(data.entry))
        tryVerify(() => part(data.opens).opened)
        verify(!part("appMenu").visible)
        if (data.opens === "settingsPopup")
            compare(panel.currentPage, "profile")
    }

    function test_search_entry_opens_the_bar_and_focuses_the_field() {
        selectChat({})
        openChatMenu()
        mouseClick(part("searchEntryMouse"))
        verify(MainWindow.messageSearchOf(window).shown)
        tryVerify(() => !part("chatMenu").visible)
        tryVerify(() => part("messageSearchInput").activeFocus)
    }

    function test_copy_uuid_data() {
        return [
            { tag: "direct chat", peer: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
              copied: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455" },
            { tag: "no peer", peer: "", copied: "before" },
        ]
    }

    function test_copy_uuid(data) {
        putOnClipboard("before")
        selectChat({ peer_id: data.peer })
        openChatMenu()
        mouseClick(part("copyIdEntryMouse"))
        tryVerify(() => !part("chatMenu").visible)
        compare(clipboardText(), data.copied)
    }

    function test_rename_opens_with_the_title_in_the_focused_field() {
        selectChat({ title: "Анна" })
        openChatMenu()
        mouseClick(part("renameEntryMouse"))
        const dialog = part("renameDialog")
        tryVerify(() => dialog.opened)
        compare(part("renameInput").text, "Анна")
        verify(part("renameInput").activeFocus)
        compare(dialog.width, 400)
        compare(dialog.height, 222)
        verify(dialog.modal)
    }

    function test_rename_data() {
        return [
            { tag: "trimmed", typed: "  Аня \t", saved: true, sent: "Аня" },
            { tag: "blanks", typed: "   ", saved: false },
            { tag: "empty", typed: "", saved: false },
        ]
    }

    function test_rename(data) {
        const submits = [
            { how: "Save", act: () => mouseClick(part("renameSaveButton")) },
            { how: "Return", act: () => { part("renameInput").forceActiveFocus()
                                          keyClick(Qt.Key_Return) } },
        ]
        for (const submit of submits) {
            backend.clear_calls()
            const dialog = openPopup("renameDialog")
            part("renameInput").text = data.typed
            compare(part("renameSaveButton").enabled, data.saved)
            submit.act()
            compare(calls("rename_selected_conversation"), data.saved ? [[data.sent]] : [],
                    submit.how)
            tryCompare(dialog, "visible", !data.saved)
            dialog.close()
            tryVerify(() => !dialog.visible)
        }
    }

    function test_rename_buttons_answer_the_press_action() {
        openPopup("renameDialog")
        part("renameInput").text = "Аня"
        part("renameSaveButton").Accessible.pressAction()
        compare(calls("rename_selected_conversation"), [["Аня"]])
        const dialog = openPopup("renameDialog")
        part("renameCancelButton").Accessible.pressAction()
        tryVerify(() => !dialog.visible)
        compare(calls("rename_selected_conversation").length, 1)
    }

    function test_scaling_by_motion_data() {
        return [
            { tag: "chat menu", popup: "chatMenu", reduced: false, smallest: 0.97, exit: 100 },
            { tag: "chat menu, reduced", popup: "chatMenu", reduced: true, smallest: 1, exit: 0 },
            { tag: "rename", popup: "renameDialog", reduced: false, smallest: 0.96, exit: 120 },
            { tag: "rename, reduced", popup: "renameDialog", reduced: true, smallest: 1,
              exit: 0 },
        ]
    }

    function test_scaling_by_motion(data) {
        backend.reduced_motion = data.reduced
        const popup = part(data.popup)
        let smallest = 1
        const record = () => { smallest = Math.min(smallest, popup.scale) }
        popup.scaleChanged.connect(record)
        popup.open()
        tryVerify(() => popup.opened)
        compare(popup.scale, 1)
        fuzzyCompare(smallest, data.smallest, 0.001)
        popup.close()
        wait(30)
        compare(popup.visible, data.exit > 0, "closing lasts " + data.exit + " ms")
        tryVerify(() => !popup.visible)
        popup.scaleChanged.disconnect(record)
        fuzzyCompare(smallest, data.smallest, 0.001)
    }

    function test_safety_code_entry_data() {
        return [
            { tag: "pinned direct chat", code: "12345 67890 11121 31415", shown: true },
            { tag: "group, saved messages or unpinned peer", code: "", shown: false },
        ]
    }

    function test_safety_code_entry(data) {
        selectChat({ safety_code: data.code })
        openChatMenu()
        compare(part("safetyCodeEntryMouse").parent.visible, data.shown)
    }

    function test_safety_code_popup_shows_and_copies_the_code() {
        const code = "12345 67890 11121 31415\n16171 81920"
        selectChat({ safety_code: code })
        openChatMenu()
        mouseClick(part("safetyCodeEntryMouse"))
        const popup = part("safetyCodePopup")
        tryVerify(() => popup.opened)
        verify(popup.modal)
        const text = part("safetyCodeText")
        compare(text.text, code)
        verify(text.readOnly)
        verify(text.selectByMouse)
        compare(text.textFormat, TextEdit.PlainText)
        compare(text.font.family, "Cascadia Mono")
        mouseClick(part("safetyCodeCopyButton"))
        compare(clipboardText(), code)
        verify(popup.visible, "copying leaves the popup open")
    }

    function test_safety_code_popup_ways_out_data() {
        return [
            { tag: "Escape", act: () => keyClick(Qt.Key_Escape) },
            { tag: "outside", act: () => mouseClick(window.contentItem, 5, 5) },
            { tag: "close button", act: () => mouseClick(part("safetyCodeCloseButton")) },
            { tag: "close by Space", act: () => { part("safetyCodeCloseButton").forceActiveFocus()
                                                 keyClick(Qt.Key_Space) } },
            { tag: "close by Return", act: () => { part("safetyCodeCloseButton").forceActiveFocus()
                                                  keyClick(Qt.Key_Return) } },
            { tag: "close by press action",
              act: () => part("safetyCodeCloseButton").Accessible.pressAction() },
        ]
    }

    function test_safety_code_popup_ways_out(data) {
        selectChat({ safety_code: "1234" })
        const popup = openPopup("safetyCodePopup")
        data.act()
        tryVerify(() => !popup.visible)
    }

    function test_safety_code_copy_by_keyboard_data() {
        return [
            { tag: "Tab and Space", act: () => keyClick(Qt.Key_Space) },
            { tag: "Tab and Return", act: () => keyClick(Qt.Key_Return) },
            { tag: "press action",
              act: () => part("safetyCodeCopyButton").Accessible.pressAction() },
        ]
    }

    function test_safety_code_copy_by_keyboard(data) {
        putOnClipboard("before")
        selectChat({ safety_code: "4321 8765" })
        openPopup("safetyCodePopup")
        let steps = 0
        while (!part("safetyCodeCopyButton").activeFocus && steps++ < 4)
            keyClick(Qt.Key_Tab)
        verify(part("safetyCodeCopyButton").activeFocus, "Tab reaches the copy button")
        data.act()
        compare(clipboardText(), "4321 8765")
    }

    function test_safety_code_texts_data() {
        return [
            { tag: "ru", language: "ru", entry: "Код безопасности",
              sentence: "Сравните этот код с кодом в этом же чате на устройстве собеседника." },
            { tag: "en", language: "en", entry: "Safety code",
              sentence: "Compare this code with the one shown in this chat on your contact's device." },
        ]
    }

    function test_safety_code_texts(data) {
        backend.language = data.language
        selectChat({ safety_code: "1" })
        compare(part("safetyCodeEntryMouse").Accessible.name, data.entry)
        openPopup("safetyCodePopup")
        const texts = []
        const walk = item => {
            if (item.text !== undefined && item.textFormat !== undefined)
                texts.push(item.text)
            for (let i = 0; i < item.children.length; ++i)
                walk(item.children[i])
        }
        walk(part("safetyCodePopup").contentItem)
        verify(texts.indexOf(data.entry) >= 0, texts.join(" | "))
        verify(texts.indexOf(data.sentence) >= 0, texts.join(" | "))
    }
}
