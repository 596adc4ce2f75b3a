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
