import QtQuick

// A full-window layer above the split view. While shown it takes every pointer and wheel
// event and the keyboard focus, and what lies beneath it is disabled, so neither a click nor
// Tab reaches it. When it hides while the focus was inside it, `dismissed` asks the window to put
// the focus back beneath.
FocusScope {
    id: layer

    signal dismissed()

    anchors.fill: parent
    // Nothing, or nothing shown, holds the focus: hiding took it from whatever inside held it.
    function focusLost() {
        const item = Window.activeFocusItem
        return !item || !item.visible || item === Window.contentItem
    }

    onVisibleChanged: {
        if (visible) {
            forceActiveFocus()
            return
        }
        // Once the window beneath is enabled again, and unless the focus has found another
        // place meanwhile (a popup that opened).
        if (layer.activeFocus || focusLost()) {
            Qt.callLater(() => {
                if (!layer.visible && layer.focusLost())
                    layer.dismissed()
            })
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }
}
