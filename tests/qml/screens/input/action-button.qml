import QtQml
import "Input.js" as Input

// The action buttons: one under the pointer (hover fill and tool tip), one holding focus.
QtObject {
    property var host

    function prepare(backend, window) {
        host = Input.build(backend, window)
    }

    function pointer(window) {
        window.requestActivate()
        const focused = findNamed(host.row(3), "actionMouse")
        focused.forceActiveFocus()
        const hovered = Input.pointOf(findNamed(host.row(1), "actionMouse"), window)
        return [hovered]
    }

    function findNamed(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findNamed(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
}
