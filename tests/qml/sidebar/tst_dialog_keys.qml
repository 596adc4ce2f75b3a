import QtQuick
import QtTest

// Every dialog and popup of the window from the keyboard: what holds the focus once it opens,
// Escape closing it, and the focus coming back to where it was.
SidebarCase {
    name: "DialogKeys"

    function focusName() {
        const item = window.activeFocusItem
        return item ? item.objectName : ""
    }

    function test_open_and_escape_data() {
        return [
            { tag: "rename", popup: "renameDialog", open: p => p.openWith("Анна"),
              first: "renameInput" },
            { tag: "safety code", popup: "safetyCodePopup", open: p => p.open(),
              first: "safetyCodeCopyButton" },
            { tag: "settings", popup: "settingsPopup", open: p => p.openPage("privacy"),
              first: "settingsNav_privacy" },
            { tag: "devices", popup: "devicesPopup", open: p => p.open(),
              first: "linkDeviceName" },
            { tag: "app menu", popup: "appMenu", open: p => p.open(),
              first: "profileEntryMouse" },
            { tag: "chat menu", popup: "chatMenu", open: p => p.open(),
              first: "searchEntryMouse" },
            // The message dialogs give the focus back to the message; without its row, to the
            // message list.
            { tag: "edit", popup: "editMessagePopup", open: p => p.edit("текст"),
              first: "editMessageInput", back: "messages" },
            { tag: "delete", popup: "deleteMessagePopup", open: p => p.open(),
              first: "deleteCancelButton", back: "messages" },
        ]
    }

    function test_open_and_escape(data) {
        selectChat({})
        settle()
        const opener = part("menuMouse")
        opener.forceActiveFocus(Qt.TabFocusReason)
        const popup = part(data.popup)
        data.open(popup)
        tryVerify(() => popup.opened)
        focusLandsOn(data.first)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !popup.visible)
        focusLandsOn(data.back !== undefined ? data.back : "menuMouse")
    }

    // A dialog opened from a menu entry gives the focus back to the button that opened the
    // menu; the menu's rows take Down.
    function test_rename_from_the_chat_menu_returns_to_the_menu_button() {
        selectChat({})
        settle()
        part("menuMouse").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        const menu = part("chatMenu")
        tryVerify(() => menu.opened)
        focusLandsOn("searchEntryMouse")
        keyClick(Qt.Key_Down)
        focusLandsOn("renameEntryMouse")
        keyClick(Qt.Key_Return)
        const dialog = part("renameDialog")
        tryVerify(() => dialog.opened && !menu.visible)
        focusLandsOn("renameInput")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        focusLandsOn("menuMouse")
    }

    function focusLandsOn(name) {
        tryVerify(() => focusName() === name, 3000, "focus on " + name + ", not " + focusName())
    }

    // A popup opened from another popup gives the focus back to where the first one came
    // from: the devices, asked for by the settings, return to the settings button.
    function test_devices_from_the_settings_return_to_the_opener() {
        const opener = part("settingsMouse")
        opener.forceActiveFocus(Qt.TabFocusReason)
        const settings = part("settingsPopup")
        settings.openPage("devices")
        tryVerify(() => settings.opened)
        part("manageDevicesButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        const devices = part("devicesPopup")
        tryVerify(() => devices.opened && !settings.visible)
        focusLandsOn("linkDeviceName")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !devices.visible)
        focusLandsOn("settingsMouse")
    }

    function test_delete_keys_data() {
        return [
            { tag: "Return on Cancel", tabs: 0, key: Qt.Key_Return, deleted: [] },
            { tag: "Space on Cancel", tabs: 0, key: Qt.Key_Space, deleted: [] },
            { tag: "Return on Delete", tabs: 1, key: Qt.Key_Return, deleted: [["evt-1"]] },
            { tag: "Enter on Delete", tabs: 1, key: Qt.Key_Enter, deleted: [["evt-1"]] },
        ]
    }

    function test_delete_keys(data) {
        selectChat({})
        window.deleteMessageEventId = "evt-1"
        const popup = part("deleteMessagePopup")
        popup.open()
        focusLandsOn("deleteCancelButton")
        for (let i = 0; i < data.tabs; ++i)
            keyClick(Qt.Key_Tab)
        keyClick(data.key)
        tryVerify(() => !popup.visible)
        compare(calls("delete_message_by_id"), data.deleted)
    }

    function test_return_in_the_device_name_data() {
        return [
            { tag: "verified", trust: "verified", calls: [["Ноутбук", "linux"]] },
            { tag: "not verified", trust: "error", calls: [] },
        ]
    }

    function test_return_in_the_device_name(data) {
        backend.device_trust_state = data.trust
        const popup = part("devicesPopup")
        popup.open()
        focusLandsOn("linkDeviceName")
        backend.device_trust_state = data.trust
        backend.clear_calls()
        part("linkDeviceName").text = "Ноутбук"
        part("linkDevicePlatform").text = "linux"
        keyClick(Qt.Key_Return)
        compare(calls("begin_device_link"), data.calls)
        verify(popup.visible)
    }
}
