import QtQuick
import QtQuick.Controls.Basic

// A checkable button of a choice that is on exactly while `on` holds, whatever was clicked:
// the style's button would turn itself off on a second click.
Button {
    id: choice

    required property bool on
    signal chosen()

    checkable: true
    checked: on
    // The style's button offers the press action to assistive technology but ignores it.
    Accessible.onPressAction: choice.clicked()
    onClicked: {
        choice.chosen()
        choice.checked = Qt.binding(() => choice.on)
    }
}
