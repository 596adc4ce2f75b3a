import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The settings, centred over the window; only Escape and the panel's own requests close
// them. The panel keeps the page shown across closing and opening.
Popup {
    id: settingsPopup

    // The main window: its size, palette and texts.
    required property var shell
    required property var backend

    // The panel asks for the devices, which take the settings' place.
    signal devicesRequested()

    // Opens the settings on the panel's page `page`.
    function openPage(page) {
        settingsPanel.currentPage = page
        open()
    }

    anchors.centerIn: parent
    width: Math.min(900, shell.width - 36)
    height: Math.min(680, shell.height - 36)
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    enter: null
    exit: null

    // The settings open on the entry of the page they show.
    DialogFocus {
        shell: settingsPopup.shell
        popup: settingsPopup
        focusFirst: () => settingsPanel.focusCurrentEntry()
    }

    PopupName {
        popup: settingsPopup
        name: settingsPopup.shell.tr("Настройки", "Settings")
    }

    background: Rectangle {
        color: "transparent"
    }

    contentItem: SettingsPanel {
        id: settingsPanel
        backend: settingsPopup.backend
        surface0: settingsPopup.shell.surface0
        surface1: settingsPopup.shell.surface1
        surface2: settingsPopup.shell.surface2
        lineColor: settingsPopup.shell.line
        primaryColor: settingsPopup.shell.textPrimary
        secondaryColor: settingsPopup.shell.textSecondary
        accentColor: settingsPopup.shell.accent
        version: BuildInfo.version
        onCloseRequested: settingsPopup.close()
        // The devices take the settings' place; closing them does not bring these back.
        onDevicesRequested: {
            settingsPopup.close()
            settingsPopup.devicesRequested()
        }
    }
}
