import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// Linking a new device from this trusted one: the two labels typed for it, the one-time code
// with the link's raw state and its cancellation, and the comparison of the eight words with
// their approval. What shows is a function of the backend's link and trust properties; the
// section keeps only the field texts, which survive closing the popup.
ColumnLayout {
    id: section
    objectName: "linkSection"

    required property var shell
    required property var backend

    readonly property bool codeShown: backend.device_link_code !== ""
    readonly property bool comparing: backend.device_link_state === "sas_pending"

    function focusFirstField() {
        linkDeviceName.forceActiveFocus(Qt.TabFocusReason)
    }

    // The create button's action, which Return in either field takes too while the button
    // can be pressed. Both labels go exactly as typed: the backend decides what they may hold.
    function createCode() {
        if (createCodeButton.enabled)
            backend.begin_device_link(linkDeviceName.text, linkDevicePlatform.text)
    }

    spacing: 10

    Rectangle {
        objectName: "linkDivider"
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: section.shell.line
    }

    Text {
        objectName: "linkTitle"
        text: section.shell.tr("Подключить устройство", "Connect device")
        textFormat: Text.PlainText
        color: section.shell.textPrimary
        font.pixelSize: 16
        font.weight: Font.DemiBold
    }

    Text {
        objectName: "linkExplanation"
        Layout.fillWidth: true
        text: section.shell.tr(
            "Новое устройство получит доступ к аккаунту и будущим зашифрованным сообщениям. "
            + "Старые сообщения не переносятся. "
            + "Потеря всех доверенных устройств не восстанавливается.",
            "The new device joins this account and receives future encrypted messages. "
            + "Old messages are not transferred. Losing every trusted device is not recoverable.")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: section.shell.textSecondary
        font.pixelSize: 12
    }

    RowLayout {
        objectName: "linkForm"
        Layout.fillWidth: true

        TextField {
            id: linkDeviceName
            objectName: "linkDeviceName"
            onAccepted: section.createCode()
            Layout.fillWidth: true
            maximumLength: 80
            placeholderText: section.shell.tr("Название нового устройства", "New device name")
            Accessible.name: placeholderText
        }

        TextField {
            id: linkDevicePlatform
            objectName: "linkDevicePlatform"
            Layout.preferredWidth: 180
            maximumLength: 40
            text: Qt.platform.os
            onAccepted: section.createCode()
            Accessible.name: section.shell.tr("Платформа", "Platform")
        }

        PlainButton {
            id: createCodeButton
            objectName: "createCodeButton"
            enabled: section.backend.device_trust_state === "verified"
                     && section.backend.device_link_state !== "creating"
            text: section.shell.tr("Создать код", "Create code")
            onClicked: section.createCode()
        }
    }

    // Read-only and never selected, so the code is read here and typed on the new device,
    // never copied from this one.
    TextArea {
        objectName: "linkCode"
        Layout.fillWidth: true
        visible: section.codeShown
        text: section.backend.device_link_code
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: false
        selectByKeyboard: false
        wrapMode: TextEdit.WrapAnywhere
        // The style's area has no background of its own: its text takes the palette's colour,
        // which the dark surface behind it would hide.
        color: section.shell.textPrimary
        Accessible.name: section.shell.tr("Одноразовый код подключения",
                                          "One-time device link code")
        // Select-all and the shifted arrows still select in a read-only area; whatever they
        // select is dropped at once.
        onSelectedTextChanged: {
            if (selectedText.length > 0)
                deselect()
        }
    }

    RowLayout {
        objectName: "linkCancelRow"
        Layout.fillWidth: true
        visible: section.codeShown

        PlainButton {
            objectName: "cancelLinkButton"
            text: section.shell.tr("Отменить подключение", "Cancel link")
            onClicked: section.backend.cancel_device_link()
        }

        // The backend's key itself, in both languages.
        Text {
            objectName: "linkStateText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: section.backend.device_link_state
            textFormat: Text.PlainText
            color: section.shell.textSecondary
        }
    }

    Rectangle {
        objectName: "comparisonBox"
        Layout.fillWidth: true
        // Taller only where a narrow popup wraps the words.
        Layout.preferredHeight: Math.max(112, comparisonColumn.implicitHeight + 24)
        visible: section.comparing
        radius: 10
        color: section.shell.surface2
        border.width: 1
        border.color: section.shell.accent

        ColumnLayout {
            id: comparisonColumn
            objectName: "comparisonColumn"
            anchors.fill: parent
            anchors.margins: 12

            Text {
                objectName: "comparisonInstruction"
                Layout.fillWidth: true
                text: section.shell.tr(
                    "Сравните код на обоих устройствах. "
                    + "Подтверждайте только при полном совпадении.",
                    "Compare the code on both devices. Confirm only if every word matches.")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: section.shell.textPrimary
            }

            Text {
                objectName: "comparisonWords"
                Layout.fillWidth: true
                text: section.backend.device_link_sas
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                color: section.shell.accent
                font.bold: true
            }

            PlainButton {
                objectName: "codesMatchButton"
                text: section.shell.tr("Коды совпадают", "Codes match")
                onClicked: section.backend.approve_device_link()
            }
        }
    }
}
