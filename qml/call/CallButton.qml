import QtQuick
import Zembrik.Spike

// One column of the call controls: a round face with its icon and, under it, its label. The
// face's pointer and keyboard area is the shared clickable area; `activated` is the one event
// the column passes on. The face shrinks while pressed and grows under the pointer.
Column {
    id: column

    required property var window
    required property var motion
    // The names by which tools find the face and its area.
    required property string faceName
    required property string areaName
    required property color faceColor
    required property string icon
    required property string label
    required property string accessibleName
    required property real hoverScale
    property bool animatesFill: false

    signal activated()

    readonly property bool reducedMotion: window.chatBackend.reduced_motion

    spacing: 8

    Rectangle {
        id: face

        objectName: column.faceName
        width: 62
        height: 62
        radius: 31
        color: column.faceColor
        scale: column.reducedMotion ? 1
               : mouseArea.pressed ? 0.9
               : mouseArea.containsMouse ? column.hoverScale : 1

        Behavior on scale {
            enabled: !column.reducedMotion
            NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
        }

        Behavior on color {
            enabled: column.animatesFill
            ColorAnimation { duration: column.motion.hover }
        }

        Image {
            objectName: column.faceName + "Icon"
            anchors.centerIn: parent
            width: 24
            height: 24
            sourceSize.width: 24
            sourceSize.height: 24
            source: column.window.iconRoot + column.icon
        }

        AccessibleMouseArea {
            id: mouseArea
            objectName: column.areaName
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            accessibleName: column.accessibleName
            onActivated: column.activated()
        }
    }

    Text {
        objectName: column.faceName + "Label"
        anchors.horizontalCenter: parent.horizontalCenter
        text: column.label
        textFormat: Text.PlainText
        color: "#b8c4cf"
        font.pixelSize: 11
    }
}
