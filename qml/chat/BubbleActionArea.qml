import QtQuick

// The pointer and key area over a file tile, a media preview or a call row: in the Tab chain
// while shown and enabled, a named button, activated by a click, Return, Space and the
// accessibility press action.
MouseArea {
    id: area

    required property string accessibleName
    signal activated()

    anchors.fill: parent
    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    activeFocusOnTab: visible && enabled
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.focusable: true
    Accessible.onPressAction: {
        if (area.enabled)
            area.activated()
    }

    onClicked: area.activated()
    Keys.onPressed: event => {
        if (area.enabled && (event.key === Qt.Key_Space || event.key === Qt.Key_Return)) {
            event.accepted = true
            area.activated()
        }
    }
}
