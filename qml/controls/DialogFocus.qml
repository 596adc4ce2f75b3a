import QtQuick

// The keyboard focus of a popup, declared inside it: when the popup opens the focus goes to
// `first` (its first field or its default button; `focusFirst` when a popup finds it
// otherwise), and when it closes the focus goes back to the item that held it before the
// popup opened. When that item is gone or hidden by then (a menu's entry that opened this
// popup, for instance), `returnFocus` is asked to place it.
QtObject {
    id: dialogFocus

    // The main window, whose focused item is the one to come back to.
    required property var shell
    required property var popup
    property Item first: null
    property var focusFirst: () => {
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason)
    }
    // Places the focus when the item that held it cannot take it back; by default the main
    // view's start.
    property var returnFocus: () => shell.focusMainView()

    property Item previous: null

    function remember() {
        const item = shell.activeFocusItem
        // A popup that opens from another one returns to where that one came from.
        if (item && !insidePopup(item))
            previous = item
    }

    function giveBack() {
        const item = previous
        previous = null
        // Another popup opened meanwhile takes care of its own focus.
        const active = shell.activeFocusItem
        if (active && active.visible && insidePopup(active))
            return
        if (item && item.visible && item.enabled)
            item.forceActiveFocus(Qt.OtherFocusReason)
        else
            returnFocus()
    }

    // Whether the item lies in the window's popup layer, outside the window's own content.
    function insidePopup(item) {
        for (let node = item; node; node = node.parent) {
            if (node === shell.contentItem)
                return false
        }
        return item !== shell.contentItem.parent
    }

    readonly property Connections watcher: Connections {
        target: dialogFocus.popup

        function onAboutToShow() {
            dialogFocus.remember()
        }

        function onOpened() {
            dialogFocus.focusFirst()
            // Content made in this opening may not take the focus until it is laid out.
            const holder = dialogFocus.shell.activeFocusItem
            if (!holder || !dialogFocus.insidePopup(holder)) {
                Qt.callLater(() => {
                    if (dialogFocus.popup.opened)
                        dialogFocus.focusFirst()
                })
            }
        }

        function onClosed() {
            dialogFocus.giveBack()
        }
    }
}
