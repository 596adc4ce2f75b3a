pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import QtQuick.Layouts
import Zembrik.Spike

// The account's devices as the backend last verified them, the state of the trust chain,
// deactivation of another active device, and below them the linking section, where this
// trusted device issues a one-time code, shows the comparison words and approves or cancels.
// Everything shown is derived from the backend's properties; the popup keeps only the two
// field texts. Its list and linking section are made on the first opening and kept; opening
// and closing after that only show and hide them.
Popup {
    id: popup

    // The main window: its texts, palette, icon folder and shared controls.
    required property var shell
    required property var backend

    PopupName {
        popup: popup
        name: popup.tr("Устройства", "Devices")
    }

    // The link states in which the link waits on the server and its status is polled; while
    // the words are compared, so that the new device going back ends the comparison here too.
    readonly property var polledLinkStates: ["pending", "sas_pending", "claimed", "approved",
                                             "key_setup"]

    function tr(russian, english) {
        return shell.tr(russian, english)
    }

    readonly property string trustText: {
        const state = backend.device_trust_state
        if (state === "verified")
            return tr("Цепочка доверия подтверждена ✓", "Device trust chain verified ✓")
        if (state === "loading")
            return tr("Проверяем цепочку доверия…", "Verifying device trust chain…")
        if (state === "fork" || state === "rollback")
            return tr("Обнаружен конфликт цепочки доверия", "Device trust chain conflict")
        return tr("Показаны последние проверенные данные", "Showing last verified data")
    }

    readonly property color trustColor: {
        const state = backend.device_trust_state
        if (state === "verified")
            return "#62d5a7"
        if (state === "fork" || state === "rollback")
            return "#ff6b7a"
        return shell.textSecondary
    }

    anchors.centerIn: parent
    width: Math.min(shell.width - 40, 760)
    height: Math.min(shell.height - 40, 640)
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    enter: null
    exit: null

    onOpened: backend.refresh_account_devices()

    // The popup opens in the linking section's first field.
    DialogFocus {
        shell: popup.shell
        popup: popup
        focusFirst: () => {
            if (devicesFace.item)
                devicesFace.item.focusFirstField()
        }
    }

    // The link's server status, asked for while the popup is open and the link waits on the
    // server; each run starts with a full interval.
    Timer {
        objectName: "linkPoll"
        interval: 1500
        repeat: true
        running: popup.opened
                 && popup.polledLinkStates.indexOf(popup.backend.device_link_state) >= 0
        onTriggered: popup.backend.refresh_device_link()
    }

    background: Rectangle {
        color: popup.shell.surface1
        border.width: 1
        border.color: popup.shell.line
        radius: 12
    }

    // The list and the linking section are made when the popup first opens.
    contentItem: Item {
        LazyContent {
            id: devicesFace
            anchors.margins: 22
            content: Component {
                ColumnLayout {
                    id: devicesLayout
                    objectName: "devicesColumn"
                    anchors.fill: parent
                    spacing: 14

                    function focusFirstField() {
                        linkSection.focusFirstField()
                    }

                    // Scrolls the list the least that shows a control of it whole.
                    function reveal(item) {
                        const flick = deviceScroll.contentItem
                        const top = item.mapToItem(deviceColumn, 0, 0).y
                        if (top < flick.contentY)
                            flick.contentY = top
                        else if (top + item.height > flick.contentY + flick.height)
                            flick.contentY = top + item.height - flick.height
                    }

                    // A control that takes the keyboard focus comes into view, so what is
                    // typed is seen.
                    Connections {
                        target: popup.shell
                        function onActiveFocusItemChanged() {
                            const item = popup.shell.activeFocusItem
                            for (let node = item; node; node = node.parent) {
                                if (node === deviceColumn) {
                                    devicesLayout.reveal(item)
                                    return
                                }
                            }
                        }
                    }

                    RowLayout {
                        objectName: "devicesHeader"
                        Layout.fillWidth: true

                        Text {
                            objectName: "devicesTitle"
                            text: popup.tr("Устройства", "Devices")
                            textFormat: Text.PlainText
                            color: popup.shell.textPrimary
                            font.pixelSize: 22
                            font.weight: Font.DemiBold
                        }

                        Item {
                            Layout.fillWidth: true
                        }

                        Text {
                            objectName: "trustLine"
                            text: popup.trustText
                            textFormat: Text.PlainText
                            color: popup.trustColor
                            font.pixelSize: 12
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }

                        Rectangle {
                            id: closeButton
                            objectName: "devicesCloseButton"
                            Layout.preferredWidth: 44
                            Layout.preferredHeight: 44
                            radius: 12
                            color: closeMouse.containsMouse ? popup.shell.surface3 : "transparent"

                            // The drawing's own stroke is white, which the light palette's surface
                            // would hide: it is drawn in the palette's text colour instead.
                            IconImage {
                                objectName: "devicesCloseIcon"
                                anchors.centerIn: parent
                                width: 18
                                height: 18
                                sourceSize: Qt.size(18, 18)
                                source: popup.shell.iconRoot + "x.svg"
                                color: popup.shell.textPrimary
                            }

                            AccessibleMouseArea {
                                id: closeMouse
                                objectName: "devicesCloseMouse"
                                anchors.fill: parent
                                hoverEnabled: true
                                accessibleName: popup.tr("Закрыть устройства", "Close devices")
                                onActivated: popup.close()
                            }
                        }
                    }

                    Rectangle {
                        objectName: "devicesDivider"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 1
                        color: popup.shell.line
                    }

                    ScrollView {
                        id: deviceScroll
                        objectName: "deviceScroll"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        contentWidth: availableWidth

                        ColumnLayout {
                            id: deviceColumn
                            objectName: "deviceColumn"
                            width: popup.availableWidth - 44
                            spacing: 10

                            Text {
                                objectName: "emptyDevicesText"
                                Layout.fillWidth: true
                                visible: popup.backend.account_device_count === 0
                                text: popup.backend.device_trust_state === "loading"
                                      ? popup.tr("Загружаем устройства…", "Loading devices…")
                                      : popup.tr("Нет проверенных данных об устройствах.",
                                                 "No verified device data.")
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                                color: popup.shell.textSecondary
                            }

                            // Built anew whenever the number of devices changes.
                            Repeater {
                                objectName: "deviceRows"
                                model: popup.backend.account_device_count
                                delegate: DeviceRow {
                                    shell: popup.shell
                                    backend: popup.backend
                                }
                            }

                            LinkSection {
                                id: linkSection
                                Layout.fillWidth: true
                                shell: popup.shell
                                backend: popup.backend
                            }
                        }
                    }
                }
            }
        }
    }
}
