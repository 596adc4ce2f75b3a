import QtQuick

// A full-window layer above the split view. While shown it takes every pointer and wheel
// event and the keyboard focus, and what lies beneath it is disabled, so neither a click nor
// Tab reaches it. When it hides while the focus was inside it, the focus goes back to the
// control that held it before the layer showed, or, when there was none or it is gone,
// `dismissed` asks the window to place it.
FocusScope {
    id: layer

    signal dismissed()

    // The control that last held the focus while the layer was hidden, followed as it moves:
    // by the time the layer reports itself shown, the focus may already be inside it.
    property Item returnItem: null

    function holds(item) {
        for (let node = item; node; node = node.parent) {
            if (node === layer)
                return true
        }
        return false
    }

    readonly property Connections focusWatch: Connections {
        target: layer.Window.window

        function onActiveFocusItemChanged() {
            const item = layer.Window.activeFocusItem
            if (!layer.visible && item && item.visible && item !== layer.Window.contentItem
                    && !layer.holds(item))
                layer.returnItem = item
        }
    }

    // Nothing, or nothing shown, holds the focus: hiding took it from whatever inside held it.
    function focusLost() {
        const item = Window.activeFocusItem
        return !item || !item.visible || item === Window.contentItem
    }

    function giveBack() {
        const item = returnItem
        if (visible || !focusLost())
            return
        if (item && item.visible && item.enabled)
            item.forceActiveFocus(Qt.OtherFocusReason)
        else
            dismissed()
    }

    anchors.fill: parent
    onVisibleChanged: {
        if (visible) {
            forceActiveFocus()
            return
        }
        // Once the window beneath is enabled again, and unless the focus has found another
        // place meanwhile (a popup that opened).
        if (layer.activeFocus || focusLost())
            Qt.callLater(layer.giveBack)
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }
}
