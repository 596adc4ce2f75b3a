import QtQuick
import Zembrik.Spike

// A checkable button of a choice that is on exactly while `on` holds, whatever was clicked:
// the style's button would turn itself off on a second click.
PlainButton {
    id: choice

    required property bool on
    signal chosen()

    checkable: true
    checked: on
    onClicked: {
        choice.chosen()
        choice.checked = Qt.binding(() => choice.on)
    }
}
