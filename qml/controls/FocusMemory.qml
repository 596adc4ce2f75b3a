import QtQuick

// Which item of a window's own content, not of its popup layer, last held the keyboard focus:
// where a popup gives the focus back when it closes, also one opened from another popup.
QtObject {
    id: memory

    required property var window
    property Item last: null

    // Whether the item lies in the window's content.
    function inContent(item) {
        for (let node = item; node; node = node.parent) {
            if (node === window.contentItem)
                return true
        }
        return false
    }

    readonly property Connections watcher: Connections {
        target: memory.window

        function onActiveFocusItemChanged() {
            const item = memory.window.activeFocusItem
            if (item && item !== memory.window.contentItem && memory.inContent(item))
                memory.last = item
        }
    }
}
