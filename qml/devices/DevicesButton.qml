import QtQuick
import QtQuick.Controls.Basic

// The style's plain button as the devices popup uses it: the accessibility press action clicks
// it as the pointer does, and Return activates it as Space does.
Button {
    id: button

    Accessible.onPressAction: {
        if (button.enabled)
            button.clicked()
    }
    Keys.onReturnPressed: event => {
        event.accepted = true
        if (button.enabled)
            button.clicked()
    }
}
