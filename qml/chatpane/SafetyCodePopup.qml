import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// The code both sides of a direct chat show for its pinned identity keys, for the user to
// compare with the contact's.
Popup {
    id: safetyCodePopup

    // The main window: its size, palette, texts and clipboard.
    required property var shell
    required property var backend

    anchors.centerIn: parent
    width: Math.min(440, shell.width - 40)
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    DialogFocus {
        shell: safetyCodePopup.shell
        popup: safetyCodePopup
        first: copyButton
    }

    PopupName {
        popup: safetyCodePopup
        name: safetyCodePopup.shell.tr("Код безопасности", "Safety code")
    }

    background: Rectangle {
        color: safetyCodePopup.shell.surface1
        border.width: 1
        border.color: safetyCodePopup.shell.line
        radius: 10
    }

    contentItem: ColumnLayout {
        spacing: 14

        Text {
            Layout.fillWidth: true
            text: safetyCodePopup.shell.tr("Код безопасности", "Safety code")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: safetyCodePopup.shell.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 17
            font.weight: Font.DemiBold
        }

        TextEdit {
            objectName: "safetyCodeText"
            Layout.fillWidth: true
            text: safetyCodePopup.backend.safety_code
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: safetyCodePopup.shell.textPrimary
            selectionColor: safetyCodePopup.shell.accent
            selectedTextColor: safetyCodePopup.shell.surface0
            font.family: "Cascadia Mono"
            font.pixelSize: 15
        }

        Text {
            Layout.fillWidth: true
            text: safetyCodePopup.shell.tr(
                "Сравните этот код с кодом в этом же чате на устройстве собеседника.",
                "Compare this code with the one shown in this chat on your contact's device.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: safetyCodePopup.shell.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Item {
                Layout.fillWidth: true
            }

            PlainButton {
                id: copyButton
                flat: true
                objectName: "safetyCodeCopyButton"
                text: safetyCodePopup.shell.tr("Скопировать", "Copy")
                Accessible.name: text
                onClicked: safetyCodePopup.shell.copyText(safetyCodePopup.backend.safety_code)
            }

            PlainButton {
                flat: true
                objectName: "safetyCodeCloseButton"
                text: safetyCodePopup.shell.tr("Закрыть", "Close")
                Accessible.name: text
                onClicked: safetyCodePopup.close()
            }
        }
    }
}
