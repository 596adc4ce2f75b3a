import QtQuick
import QtQuick.Controls.Basic

// The themed main action button.
Button {
    id: button

    // The main window: its palette and the backend's motion preference.
    required property var shell

    height: 48
    implicitHeight: 48
    hoverEnabled: true
    font.family: "Segoe UI Variable"
    font.pixelSize: 14
    font.weight: Font.DemiBold
    palette.buttonText: enabled ? shell.accentForeground : shell.textSecondary

    // The style's button offers the press action to assistive technology but ignores it, and
    // it takes only Space: Return and Enter press it too.
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: event => button.pressFromKey(event)
    Keys.onEnterPressed: event => button.pressFromKey(event)

    function pressFromKey(event) {
        event.accepted = true
        if (button.enabled)
            button.clicked()
    }

    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        color: button.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 11
        color: !button.enabled ? button.shell.surface2
                               : button.down || button.hovered ? button.shell.accentDark
                                                               : button.shell.accent
        border.width: button.visualFocus ? 2 : 0
        border.color: button.shell.textPrimary

        Behavior on color {
            enabled: !button.shell.chatBackend.reduced_motion
            ColorAnimation { duration: 120 }
        }
    }
}
