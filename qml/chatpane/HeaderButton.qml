import QtQuick
import Zembrik.Spike

// A square button of the chat header: its colours follow the pointer only, never the focus.
Rectangle {
    id: headerButton

    // The main window: its palette and icon folder.
    required property var shell
    required property string areaName
    required property string accessibleName
    required property string icon
    required property int iconSize
    property bool active: true
    property bool ending: false
    signal activated()

    width: 44
    height: 44
    radius: 12
    color: ending ? "#783840"
                  : area.containsMouse ? headerButton.shell.surface3 : headerButton.shell.surface2
    border.width: 1
    border.color: ending ? "#ba626c" : headerButton.shell.line

    Image {
        anchors.centerIn: parent
        width: headerButton.iconSize
        height: headerButton.iconSize
        sourceSize: Qt.size(headerButton.iconSize, headerButton.iconSize)
        source: headerButton.shell.iconRoot + headerButton.icon
    }

    AccessibleMouseArea {
        id: area
        objectName: headerButton.areaName
        anchors.fill: parent
        accessibleName: headerButton.accessibleName
        enabled: headerButton.active
        hoverEnabled: true
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onActivated: headerButton.activated()
    }
}
