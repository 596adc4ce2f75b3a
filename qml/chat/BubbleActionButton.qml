import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The three-dot button beside a bubble that asks for the message's actions: shown while the
// row is hovered or the button itself is pointed at or focused, never in the Tab chain.
Rectangle {
    id: actionButton
    objectName: "actionButton"

    // Whether the row under the pointer shows it.
    property bool shown: false
    required property BubbleStyle style

    signal activated()

    // The activation keys of the button: Return, Space, the keypad Enter, and the menu keys.
    function activates(event) {
        return event.key === Qt.Key_Return || event.key === Qt.Key_Space
               || event.key === Qt.Key_Enter || event.key === Qt.Key_Menu
               || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
    }

    visible: true
    // Shown by opacity alone: at 0 it still takes clicks where it stands.
    opacity: shown || actionMouse.containsMouse || actionMouse.activeFocus ? 1 : 0
    width: 36
    height: 36
    radius: 12
    color: actionMouse.containsMouse ? style.incomingColor : style.raisedColor
    border.color: style.lineColor
    border.width: 1

    // The icon and, while the pointer is on the button, its tool tip: made while the button
    // shows, which it does whenever the pointer is on it.
    Loader {
        anchors.fill: parent
        active: actionButton.opacity > 0
        sourceComponent: Item {
            Image {
                anchors.centerIn: parent
                width: 18
                height: 18
                sourceSize: Qt.size(18, 18)
                source: "qrc:/qt/qml/Zembrik/Spike/assets/icons/more-vertical.svg"
            }

            // Made while the pointer is over the button.
            Loader {
                active: actionMouse.containsMouse
                sourceComponent: Item {
                    width: actionButton.width
                    height: actionButton.height

                    ToolTip {
                        id: actionTip
                        objectName: "actionTip"
                        visible: actionMouse.containsMouse
                        text: actionButton.style.moreLabel

                        contentItem: Text {
                            text: actionTip.text
                            textFormat: Text.PlainText
                            font: actionTip.font
                            color: actionTip.palette.toolTipText
                        }
                    }
                }
            }
        }
    }

    MouseArea {
        id: actionMouse
        objectName: "actionMouse"

        signal activated()

        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        activeFocusOnTab: false
        Accessible.role: Accessible.Button
        Accessible.name: actionButton.style.moreLabel
        Accessible.focusable: true
        Accessible.onPressAction: activated()

        onClicked: activated()
        onActivated: actionButton.activated()
        Keys.onPressed: event => {
            if (actionButton.activates(event)) {
                event.accepted = true
                activated()
            }
        }
    }
}
