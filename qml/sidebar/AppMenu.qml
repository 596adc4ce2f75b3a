import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The menu under the sidebar's menu button: the profile page of the settings and the devices.
// The footer's settings button and the settings' devices page reach both by keyboard, so the
// entries are no Tab stops.
Popup {
    id: appMenu

    // The main window: its palette and texts.
    required property var shell

    signal profileRequested()
    signal devicesRequested()

    x: 14
    y: 54
    width: 248
    padding: 8
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    PopupName {
        popup: appMenu
        name: appMenu.shell.tr("Меню приложения", "App menu")
    }

    background: Rectangle {
        color: appMenu.shell.surface1
        border.width: 1
        border.color: appMenu.shell.line
        radius: 12
    }

    DialogFocus {
        shell: appMenu.shell
        popup: appMenu
        first: profileEntry.area
    }

    contentItem: Column {
        MenuEntry {
            id: profileEntry
            shell: appMenu.shell
            areaName: "profileEntryMouse"
            label: appMenu.shell.tr("Мой профиль", "My profile")
            onActivated: {
                appMenu.close()
                appMenu.profileRequested()
            }
        }

        MenuEntry {
            shell: appMenu.shell
            areaName: "devicesEntryMouse"
            label: appMenu.shell.tr("Устройства", "Devices")
            onActivated: {
                appMenu.close()
                appMenu.devicesRequested()
            }
        }
    }
}
