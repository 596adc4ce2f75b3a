import QtQuick
import QtQuick.Controls.Basic

// A flat button of the style in the window's colours; the style's button offers the press
// action to assistive technology but ignores it.
Button {
    id: flatButton

    // The main window: its palette.
    required property var shell

    flat: true
    hoverEnabled: true
    // As high as its label: the style's 40-pixel minimum would not leave the direct card
    // room for its content.
    topPadding: 4
    bottomPadding: 4
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    // A glyph's button is square rather than the style's 100 pixels wide.
    implicitWidth: Math.max(implicitHeight, implicitContentWidth + leftPadding + rightPadding)
    palette.windowText: shell.textPrimary
    palette.buttonText: shell.textPrimary
    palette.button: shell.surface2
    palette.mid: shell.line
    palette.highlight: shell.accent
    Accessible.onPressAction: {
        if (flatButton.enabled)
            flatButton.clicked()
    }
    // The style's button takes only Space; Return and Enter press it too.
    Keys.onReturnPressed: event => flatButton.pressFromKey(event)
    Keys.onEnterPressed: event => flatButton.pressFromKey(event)

    function pressFromKey(event) {
        event.accepted = true
        if (flatButton.enabled)
            flatButton.clicked()
    }
}
