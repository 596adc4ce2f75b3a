pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Zembrik.Spike

// The profile editor over the whole window, above the settings. Each opening copies the
// backend's values in; Save hands the fields over as they stand and closes, whatever the
// backend makes of them.
Popup {
    id: editor

    // The settings panel: its texts and palette.
    required property var panel
    required property var backend

    PopupName {
        popup: editor
        name: editor.tr("Редактировать профиль", "Edit profile")
    }

    property string selectedAccent: "#4DA3FF"

    // The profile colours the backend keeps, in the order the editor offers them.
    readonly property var profileColors: ["#4DA3FF", "#7C6CF2", "#24A887", "#E28A3B", "#D45D79",
                                          "#4E9AA8"]

    function tr(russian, english) {
        return panel.tr(russian, english)
    }

    // The text cut to `limit` UTF-16 units, one fewer where the last kept unit would be the
    // first half of a surrogate pair.
    function cutToUnits(text, limit) {
        if (text.length <= limit)
            return text
        const last = text.charCodeAt(limit - 1)
        return text.substring(0, last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit)
    }

    // Keeps a bio within 160 UTF-16 units; the cursor stays where it was, or goes to the cut
    // when it was past it.
    function cutBio(field) {
        const kept = cutToUnits(field.text, 160)
        if (kept.length === field.text.length)
            return
        const cursor = Math.min(field.cursorPosition, kept.length)
        field.text = kept
        field.cursorPosition = cursor
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: 440
    height: 510
    padding: 22
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    enter: null
    exit: null

    onAboutToShow: {
        // Within each field's limit, never half of a pair.
        nameField.text = editor.cutToUnits(editor.backend.display_name, nameField.maximumLength)
        usernameField.text = editor.cutToUnits(editor.backend.profile_username,
                                               usernameField.maximumLength)
        bioField.text = editor.backend.profile_bio
        emojiField.text = editor.cutToUnits(editor.backend.profile_status_emoji,
                                            emojiField.maximumLength)
        selectedAccent = editor.backend.profile_accent
    }
    // The editor itself holds the focus, so the first Tab reaches the name.
    onOpened: editorColumn.forceActiveFocus()

    background: Rectangle {
        radius: 16
        color: editor.panel.surface1
        border.width: 1
        border.color: editor.panel.lineColor
    }

    contentItem: Column {
        id: editorColumn
        spacing: 12

        Text {
            text: editor.tr("Редактировать профиль", "Edit profile")
            textFormat: Text.PlainText
            color: editor.panel.primaryColor
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }

        TextField {
            id: nameField
            objectName: "nameField"
            width: parent.width
            placeholderText: editor.tr("Имя", "Name")
            Accessible.name: placeholderText
            maximumLength: 80
        }

        TextField {
            id: usernameField
            objectName: "usernameField"
            width: parent.width
            placeholderText: "Username"
            Accessible.name: placeholderText
            maximumLength: 32
        }

        TextArea {
            id: bioField
            objectName: "bioField"
            width: parent.width
            height: 94
            placeholderText: editor.tr("О себе", "Bio")
            Accessible.name: placeholderText
            wrapMode: TextEdit.Wrap
            // Tab moves on through the editor rather than typing a tab.
            KeyNavigation.priority: KeyNavigation.BeforeItem
            KeyNavigation.tab: emojiField
            KeyNavigation.backtab: usernameField
            onTextChanged: editor.cutBio(bioField)

            // The style's text area has no frame, and its dark text would sit on the dark
            // surface: it gets the frame of the style's text field.
            background: Rectangle {
                color: bioField.palette.base
                border.width: bioField.activeFocus ? 2 : 1
                border.color: bioField.activeFocus ? bioField.palette.highlight
                                                   : bioField.palette.mid
            }
        }

        Row {
            width: parent.width
            spacing: 10

            TextField {
                id: emojiField
                objectName: "emojiField"
                width: 100
                placeholderText: "Emoji"
                Accessible.name: placeholderText
                maximumLength: 12
            }

            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: editor.tr("Цвет профиля", "Profile color")
                textFormat: Text.PlainText
                color: editor.panel.secondaryColor
            }
        }

        Row {
            spacing: 10

            Repeater {
                model: editor.profileColors

                RadioButton {
                    id: swatch
                    objectName: "swatch_" + modelData

                    required property string modelData
                    readonly property bool selected: editor.selectedAccent === modelData

                    function choose() {
                        editor.selectedAccent = modelData
                        checked = Qt.binding(() => swatch.selected)
                    }

                    width: 38
                    height: 38
                    padding: 0
                    autoExclusive: false
                    checked: selected
                    indicator: null
                    contentItem: null
                    Accessible.name: editor.tr("Цвет профиля ", "Profile color ") + modelData
                    Accessible.onPressAction: swatch.choose()
                    Keys.onReturnPressed: swatch.choose()
                    onClicked: swatch.choose()

                    background: Rectangle {
                        radius: 19
                        color: swatch.modelData
                        border.width: swatch.activeFocus || swatch.selected ? 3 : 1
                        border.color: swatch.activeFocus || swatch.selected
                                      ? editor.panel.primaryColor : editor.panel.lineColor
                    }

                    HoverHandler {
                        cursorShape: Qt.PointingHandCursor
                    }
                }
            }
        }

        Item {
            width: 1
            height: 8
        }

        Row {
            anchors.right: parent.right
            spacing: 10

            PlainButton {
                objectName: "cancelProfileButton"
                flat: true
                text: editor.tr("Отмена", "Cancel")
                onClicked: editor.close()
            }

            PlainButton {
                objectName: "saveProfileButton"
                highlighted: true
                text: editor.tr("Сохранить", "Save")
                onClicked: {
                    editor.backend.update_profile(nameField.text, usernameField.text,
                                                  bioField.text, emojiField.text,
                                                  editor.selectedAccent)
                    editor.close()
                }
            }
        }
    }
}
