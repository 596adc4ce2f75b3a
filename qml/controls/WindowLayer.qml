import QtQuick

// A full-window layer above the split view. While shown it takes every pointer and wheel
// event, and what lies beneath it is disabled, so neither a click nor Tab reaches it.
FocusScope {
    anchors.fill: parent
    onVisibleChanged: {
        if (visible)
            forceActiveFocus()
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }
}
