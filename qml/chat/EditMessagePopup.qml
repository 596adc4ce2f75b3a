import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// Rewrites the text of an own message: the field starts with its Markdown source, and saving
// hands the text as typed to the backend for the message the window's `editMessageEventId`
// names. A text that is blank after trimming cannot be saved.
Popup {
    id: popup

    // The main window: its texts, palette, trimming and the id of the message to edit.
    required property var shell
    required property var backend

    PopupName {
        popup: popup
        name: popup.shell.tr("Изменить сообщение", "Edit message")
    }

    readonly property bool canSave: shell.trimmedText(editMessageInput.text).length > 0

    // Opens with `source` in the field, which takes the keyboard focus.
    function edit(source) {
        editMessageInput.text = source
        open()
    }

    // Closed, it gives the focus back to the message it edits.
    DialogFocus {
        shell: popup.shell
        popup: popup
        first: editMessageInput
        returnFocus: () => popup.shell.restoreMessageFocus(popup.shell.editMessageEventId)
    }

    function save() {
        if (!canSave)
            return
        backend.edit_message_by_id(shell.editMessageEventId, editMessageInput.text)
        close()
    }

    anchors.centerIn: parent
    width: Math.min(420, shell.width - 40)
    height: 188
    padding: 20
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
            text: popup.shell.tr("Изменить сообщение", "Edit message")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: popup.shell.textPrimary
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }

        // One line: a source of several lines shows them run together, but the field keeps
        // its line breaks, so an unchanged save sends the source unchanged.
        StyledField {
            id: editMessageInput
            objectName: "editMessageInput"
            shell: popup.shell
            Accessible.name: popup.shell.tr("Текст сообщения", "Message text")
            Layout.fillWidth: true
            Keys.onReturnPressed: event => {
                event.accepted = true
                popup.save()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Item {
                Layout.fillWidth: true
            }

            PlainButton {
                objectName: "editCancelButton"
                flat: true
                text: popup.shell.tr("Отмена", "Cancel")
                onClicked: popup.close()
            }

            PlainButton {
                objectName: "editSaveButton"
                highlighted: true
                text: popup.shell.tr("Сохранить", "Save")
                enabled: popup.canSave
                onClicked: popup.save()
            }
        }
    }
}
