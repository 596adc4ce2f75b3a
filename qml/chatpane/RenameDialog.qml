import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// Renames the open conversation's contact: the field starts with the current title, and a
// name that is blank after trimming cannot be saved.
Popup {
    id: renameDialog

    // The main window: its palette, texts and trimming.
    required property var shell
    required property var backend
    required property var motion

    readonly property string newName: shell.trimmedText(renameInput.text)

    // Opens with `name` in the field.
    function openWith(name) {
        renameInput.text = name
        open()
    }

    function save() {
        if (newName.length === 0)
            return
        backend.rename_selected_conversation(newName)
        close()
    }

    anchors.centerIn: parent
    width: 400
    height: 222
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition {
        NumberAnimation {
            property: "scale"
            from: renameDialog.motion.reduced ? 1 : 0.96
            to: 1
            duration: renameDialog.motion.dialog
            easing.type: renameDialog.motion.enterEasing
        }
    }

    exit: Transition {
        NumberAnimation {
            property: "scale"
            from: 1
            to: renameDialog.motion.reduced ? 1 : 0.96
            duration: renameDialog.motion.reduced ? 0 : 120
            easing.type: renameDialog.motion.exitEasing
        }
    }

    DialogFocus {
        shell: renameDialog.shell
        popup: renameDialog
        first: renameInput
    }

    PopupName {
        popup: renameDialog
        name: renameDialog.shell.tr("Переименовать контакт", "Rename contact")
    }

    background: Rectangle {
        color: renameDialog.shell.surface1
        border.width: 1
        border.color: renameDialog.shell.line
        radius: 10
    }

    contentItem: ColumnLayout {
        spacing: 14

        Text {
            Layout.fillWidth: true
            text: renameDialog.shell.tr("Имя контакта", "Contact name")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: renameDialog.shell.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 17
            font.weight: Font.DemiBold
        }

        StyledField {
            id: renameInput
            shell: renameDialog.shell
            objectName: "renameInput"
            Layout.fillWidth: true
            placeholderText: renameDialog.shell.tr("Новое имя", "New name")
            onAccepted: renameDialog.save()
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Item {
                Layout.fillWidth: true
            }

            PlainButton {
                flat: true
                objectName: "renameCancelButton"
                text: renameDialog.shell.tr("Отмена", "Cancel")
                Accessible.name: text
                onClicked: renameDialog.close()
            }

            PrimaryButton {
                shell: renameDialog.shell
                objectName: "renameSaveButton"
                Layout.preferredWidth: 130
                text: renameDialog.shell.tr("Сохранить", "Save")
                enabled: renameDialog.newName.length > 0
                onClicked: renameDialog.save()
            }
        }
    }
}
