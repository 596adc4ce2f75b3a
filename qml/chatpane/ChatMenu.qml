import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The open chat's menu under the header's menu button: the message search, renaming the
// contact, copying the peer's device id and, for a direct chat whose peer identity is pinned,
// the safety code. Each entry closes the menu first.
Popup {
    id: chatMenu

    // The main window: its size, palette, texts and clipboard.
    required property var shell
    required property var backend
    required property var motion

    signal searchRequested()
    signal renameRequested()
    signal safetyCodeRequested()

    x: shell.width - 260 - 22
    y: 70
    width: 260
    padding: 8
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    transformOrigin: Popup.TopRight

    enter: Transition {
        NumberAnimation {
            property: "scale"
            from: chatMenu.motion.reduced ? 1 : 0.97
            to: 1
            duration: chatMenu.motion.popover
            easing.type: chatMenu.motion.enterEasing
        }
    }

    exit: Transition {
        NumberAnimation {
            property: "scale"
            from: 1
            to: chatMenu.motion.reduced ? 1 : 0.97
            duration: chatMenu.motion.reduced ? 0 : 100
            easing.type: chatMenu.motion.exitEasing
        }
    }

    PopupName {
        popup: chatMenu
        name: chatMenu.shell.tr("Меню чата", "Chat menu")
    }

    background: Rectangle {
        color: chatMenu.shell.surface1
        border.width: 1
        border.color: chatMenu.shell.line
        radius: 8
    }

    DialogFocus {
        shell: chatMenu.shell
        popup: chatMenu
        first: searchEntry.area
    }

    contentItem: Column {
        MenuEntry {
            id: searchEntry
            shell: chatMenu.shell
            areaName: "searchEntryMouse"
            label: chatMenu.shell.tr("Найти сообщения", "Search messages")
            onActivated: {
                chatMenu.close()
                chatMenu.searchRequested()
            }
        }

        MenuEntry {
            shell: chatMenu.shell
            areaName: "renameEntryMouse"
            label: chatMenu.shell.tr("Переименовать контакт", "Rename contact")
            onActivated: {
                chatMenu.close()
                chatMenu.renameRequested()
            }
        }

        MenuEntry {
            shell: chatMenu.shell
            areaName: "copyIdEntryMouse"
            label: chatMenu.shell.tr("Скопировать UUID", "Copy UUID")
            onActivated: {
                chatMenu.close()
                chatMenu.shell.copyText(chatMenu.backend.selected_peer_id)
            }
        }

        // Only a direct chat whose peer identity is pinned has a safety code.
        MenuEntry {
            shell: chatMenu.shell
            areaName: "safetyCodeEntryMouse"
            visible: chatMenu.backend.safety_code.length > 0
            label: chatMenu.shell.tr("Код безопасности", "Safety code")
            onActivated: {
                chatMenu.close()
                chatMenu.safetyCodeRequested()
            }
        }
    }
}
