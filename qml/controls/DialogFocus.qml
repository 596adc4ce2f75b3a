import QtQuick

// The keyboard focus of a popup, declared inside it: when the popup opens the focus goes to
// `first` (its first field or its default button; `focusFirst` when a popup finds it
// otherwise), and when it closes the focus goes back to the item of the window that held it
// last, also when the popup was opened from another popup, or to the main view's start when
// that item is gone or hidden. A popup that always belongs to one place gives `returnFocus`.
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
    // Places the focus on closing instead of the item that held it.
    property var returnFocus: null

    property Item previous: null

    function remember() {
        // A popup opened from another one returns to where that one came from.
        previous = shell.focusMemory.last
    }

    function giveBack() {
        const item = previous
        previous = null
        // Another popup opened meanwhile takes care of its own focus.
        const active = shell.activeFocusItem
        if (active && active.visible && active !== shell.contentItem
                && active !== shell.contentItem.parent && !shell.focusMemory.inContent(active))
            return
        if (returnFocus)
            returnFocus()
        else if (item && item.visible && item.enabled)
            item.forceActiveFocus(Qt.OtherFocusReason)
        else
            shell.focusMainView()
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
            if (!holder || dialogFocus.shell.focusMemory.inContent(holder)
                    || holder === dialogFocus.shell.contentItem.parent) {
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
