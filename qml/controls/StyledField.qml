import QtQuick
import QtQuick.Controls.Basic

// The themed single-line text field. Its placeholder, which says what it holds, is also its
// accessible name, which stays once something is typed.
TextField {
    id: field

    // The main window: its palette and the backend's motion preference.
    required property var shell

    Accessible.name: placeholderText

    color: shell.textPrimary
    placeholderTextColor: shell.textSecondary
    selectionColor: shell.accent
    selectedTextColor: shell.surface0
    selectByMouse: true
    font.family: "Segoe UI Variable"
    font.pixelSize: 14
    leftPadding: 16
    rightPadding: 16
    topPadding: 13
    bottomPadding: 13

    background: Rectangle {
        radius: 11
        color: field.shell.surface1
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? field.shell.accent : field.shell.line

        Behavior on border.color {
            enabled: !field.shell.chatBackend.reduced_motion
            ColorAnimation { duration: 140 }
        }
    }
}
