.pragma library

// The program's main document and the one ChatBackend it creates.
const kMainDocument = "qrc:/qt/qml/Zembrik/Spike/qml/Main.qml"

function childOf(window, matches) {
    const children = window.contentData !== undefined ? window.contentData : window.data
    for (let i = 0; i < children.length; ++i) {
        const child = children[i]
        if (child && matches(child))
            return child
    }
    return null
}

// A popup or dialog of the window (or a popup's own child) by its object name.
function popupNamed(window, name) {
    return childOf(window, child => child.objectName === name)
}

// The first item named `name` under `item`, the item itself included, depth first, shown or not.
function named(item, name) {
    if (item.objectName === name)
        return item
    for (let i = 0; i < item.children.length; ++i) {
        const found = named(item.children[i], name)
        if (found !== null)
            return found
    }
    return null
}

function backendOf(window) {
    return childOf(window, child => child.check_server !== undefined
                                    && child.conversation_revision !== undefined)
}

// The window's motion policy.
function motionOf(window) {
    return childOf(window, child => child.popover !== undefined && child.reduced !== undefined)
}

// A layer or area of the window by its object name.
function itemNamed(window, name) {
    const children = window.contentItem.children
    for (let i = 0; i < children.length; ++i) {
        if (children[i].objectName === name)
            return children[i]
    }
    return null
}

// The new chat dialog's layer, which holds the dialog's mode and the group picker's state.
function newChatOf(window) {
    return itemNamed(window, "newChatLayer")
}

// The chat pane's message search bar, which holds whether it is open and its mode.
function messageSearchOf(window) {
    return named(window.contentItem, "messageSearchBar")
}
