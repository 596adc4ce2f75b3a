import QtQuick

// A 44-pixel row of a menu, closing its menu before it acts. Tab, Up and Down go from row to
// row.
Rectangle {
    id: entry

    // The main window: its palette.
    required property var shell
    required property string areaName
    required property string label
    readonly property alias area: entryMouse
    signal activated()

    width: parent ? parent.width : 0
    height: 44
    radius: 8
    color: entryMouse.containsMouse || entryMouse.activeFocus ? shell.surface3 : "transparent"

    Text {
        x: 12
        width: parent.width - 24
        anchors.verticalCenter: parent.verticalCenter
        text: entry.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: entry.shell.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 13
    }

    AccessibleMouseArea {
        id: entryMouse
        objectName: entry.areaName
        anchors.fill: parent
        accessibleName: entry.label
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onActivated: entry.activated()
        Keys.onDownPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        Keys.onUpPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
    }
}
