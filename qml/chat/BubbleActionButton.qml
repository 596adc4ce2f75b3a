import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The three-dot button beside a bubble that asks for the message's actions: shown while the
// row is hovered or the button itself is pointed at or focused, never in the Tab chain. Its
// area is always there, a named button that takes clicks, taps and the accessibility press
// action even while nothing is drawn; the drawing is made while it shows.
MouseArea {
    id: actionMouse
    objectName: "actionMouse"

    // Whether the row under the pointer shows it.
    property bool shown: false
    required property BubbleStyle style
    readonly property bool drawn: shown || containsMouse || activeFocus

    signal activated()

    // The activation keys of the button: Return, Space, the keypad Enter, and the menu keys.
    function activates(event) {
        return event.key === Qt.Key_Return || event.key === Qt.Key_Space
               || event.key === Qt.Key_Enter || event.key === Qt.Key_Menu
               || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
    }

    width: 36
    height: 36
    hoverEnabled: true
    cursorShape: Qt.PointingHandCursor
    activeFocusOnTab: false
    Accessible.role: Accessible.Button
    Accessible.name: style.moreLabel
    Accessible.focusable: true
    Accessible.onPressAction: activated()

    onClicked: activated()
    Keys.onPressed: event => {
        if (activates(event)) {
            event.accepted = true
            activated()
        }
    }

    Loader {
        anchors.fill: parent
        active: actionMouse.drawn
        sourceComponent: Rectangle {
            objectName: "actionButton"
            radius: 12
            color: actionMouse.containsMouse ? actionMouse.style.incomingColor
                                             : actionMouse.style.raisedColor
            border.color: actionMouse.style.lineColor
            border.width: 1

            Image {
                anchors.centerIn: parent
                width: 18
                height: 18
                sourceSize: Qt.size(18, 18)
                source: "qrc:/qt/qml/Zembrik/Spike/assets/icons/more-vertical.svg"
            }

            // Made while the pointer is over the button.
            Loader {
                anchors.fill: parent
                active: actionMouse.containsMouse
                sourceComponent: Item {
                    ToolTip {
                        id: actionTip
                        objectName: "actionTip"
                        visible: actionMouse.containsMouse
                        text: actionMouse.style.moreLabel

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
}
