import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// The confirmation before a message is deleted for every participant. It deletes the message
// the window's `deleteMessageEventId` names and clears that id; every other way out keeps it.
Popup {
    id: popup

    // The main window: its texts, palette and the id of the message to delete.
    required property var shell
    required property var backend

    PopupName {
        popup: popup
        name: popup.shell.tr("Удалить сообщение?", "Delete message?")
    }

    // Cancel is the default button: Return alone never deletes. Closed, the popup gives the
    // focus back to the message, or to the list once the message is gone.
    DialogFocus {
        shell: popup.shell
        popup: popup
        first: cancelButton
        returnFocus: () => popup.shell.restoreMessageFocus(popup.shell.deleteMessageEventId)
    }

    function confirm() {
        backend.delete_message_by_id(shell.deleteMessageEventId)
        shell.deleteMessageEventId = ""
        close()
    }

    // Centred on whole pixels, so its texts stay sharp.
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: 360
    height: 178
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: popup.shell.surface1
        border.width: 1
        border.color: popup.shell.line
        radius: 14
    }

    contentItem: ColumnLayout {
        spacing: 14

        Text {
            Layout.fillWidth: true
            text: popup.shell.tr("Удалить сообщение?", "Delete message?")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: popup.shell.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 17
            font.weight: Font.DemiBold
        }

        Text {
            Layout.fillWidth: true
            text: popup.shell.tr("Оно исчезнет из чата у всех участников.",
                                 "It will disappear from the chat for every participant.")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: popup.shell.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 12
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignBottom
            spacing: 10

            Item {
                Layout.fillWidth: true
            }

            PlainButton {
                id: cancelButton
                objectName: "deleteCancelButton"
                text: popup.shell.tr("Отмена", "Cancel")
                onClicked: popup.close()
            }

            // Red in both themes; a 2 px ring shows the keyboard focus.
            PlainButton {
                id: deleteButton
                objectName: "deleteConfirmButton"
                text: popup.shell.tr("Удалить", "Delete")
                onClicked: popup.confirm()

                contentItem: Text {
                    text: deleteButton.text
                    textFormat: Text.PlainText
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }

                background: Rectangle {
                    objectName: "deleteConfirmBackground"
                    implicitWidth: 100
                    implicitHeight: 40
                    radius: 8
                    color: deleteButton.down ? "#b73f4e" : "#d95361"
                    border.width: deleteButton.visualFocus ? 2 : 0
                    border.color: popup.shell.textPrimary
                }
            }
        }
    }
}
