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

    // A link that the server calls cancelled while its code is still held here was ended by
    // the new device: its code can no longer be used.
    readonly property bool endedByNewDevice: backend.device_link_state === "cancelled"
                                             && backend.device_link_code !== ""
    readonly property bool codeShown: backend.device_link_code !== "" && !endedByNewDevice
    readonly property bool comparing: backend.device_link_state === "sas_pending"

    // What the state means for the user and what to do next, for the states that end or
    // refuse a link; empty for the others.
    readonly property string notice: {
        const state = backend.device_link_state
        if (state === "device_limit_reached")
            return shell.tr("На аккаунте уже максимум активных устройств. Деактивируйте одно из "
                            + "устройств выше, затем создайте код снова.",
                            "This account already has its maximum of active devices. Deactivate "
                            + "one of the devices above, then create a code again.")
        if (endedByNewDevice)
            return shell.tr("Новое устройство отменило подключение. Создайте новый код, чтобы "
                            + "начать заново.",
                            "The new device cancelled the link. Create a new code to start again.")
        if (state === "cancelled")
            return shell.tr("Подключение отменено. Чтобы подключить устройство, создайте новый код.",
                            "The link was cancelled. Create a new code to connect a device.")
        if (state === "expired")
            return shell.tr("Срок действия кода истёк. Создайте новый код, чтобы начать заново.",
                            "The code has expired. Create a new code to start again.")
        return ""
    }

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

    Rectangle {
        objectName: "linkNotice"
        Layout.fillWidth: true
        Layout.preferredHeight: noticeText.implicitHeight + 20
        visible: section.notice !== ""
        radius: 10
        color: section.shell.surface2
        border.width: 1
        border.color: section.backend.device_link_state === "device_limit_reached"
                      ? "#ffbf69" : section.shell.line

        Text {
            id: noticeText
            objectName: "linkNoticeText"
            anchors.fill: parent
            anchors.margins: 10
            verticalAlignment: Text.AlignVCenter
            text: section.notice
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: section.shell.textPrimary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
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

            LinkWords {
                objectName: "comparisonWords"
                Layout.fillWidth: true
                shell: section.shell
                text: section.backend.device_link_sas
            }

            PlainButton {
                objectName: "codesMatchButton"
                text: section.shell.tr("Коды совпадают", "Codes match")
                onClicked: section.backend.approve_device_link()
            }
        }
    }
}
