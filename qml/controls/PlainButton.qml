import QtQuick
import QtQuick.Controls.Basic

// The window's ordinary button: rounded and drawn in the palette it inherits, which the main
// window sets from its theme, so it is dark in the dark theme wherever it stands. A highlighted
// or checked button is filled with the accent, a flat one shows its fill only under the
// pointer. Return and Enter press it as Space does, the accessibility press action as a click
// does, and a label too long for the button ends in an ellipsis with the whole text as a
// tooltip.
Button {
    id: button

    hoverEnabled: true
    padding: 10
    leftPadding: 16
    rightPadding: 16
    font.pixelSize: 13

    Accessible.onPressAction: {
        if (button.enabled)
            button.clicked()
    }
    Keys.onReturnPressed: event => button.pressFromKey(event)
    Keys.onEnterPressed: event => button.pressFromKey(event)

    function pressFromKey(event) {
        event.accepted = true
        if (button.enabled)
            button.clicked()
    }

    readonly property bool filled: checked || highlighted

    ToolTip.visible: hovered && label.truncated
    ToolTip.text: text
    ToolTip.delay: 450

    contentItem: Text {
        id: label
        text: button.text
        textFormat: Text.PlainText
        font: button.font
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: !button.enabled ? button.palette.placeholderText
             : button.filled ? button.palette.highlightedText : button.palette.buttonText
    }

    background: Rectangle {
        objectName: "plainButtonBackground"
        implicitWidth: 96
        implicitHeight: 38
        radius: 11
        color: {
            if (button.filled)
                return button.down || button.hovered ? button.palette.dark
                                                     : button.palette.highlight
            if (button.down)
                return button.palette.mid
            if (button.hovered)
                return button.palette.light
            return button.flat ? "transparent" : button.palette.button
        }
        border.width: button.visualFocus ? 2 : button.flat || button.filled ? 0 : 1
        border.color: button.visualFocus ? (button.filled ? button.palette.windowText
                                                          : button.palette.highlight)
                                         : button.palette.mid
    }
}
