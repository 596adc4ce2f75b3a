.pragma library
.import "../support/MainWindow.js" as MainWindow

// The sidebar's, the chat pane's and their menus' parts as the tests reach them.

// A popup, timer or other object of the window by its object name.
function windowObject(window, name) {
    const children = window.contentData
    for (let i = 0; i < children.length; ++i) {
        if (children[i] && children[i].objectName === name)
            return children[i]
    }
    return null
}

// A name anywhere in the window: its content first, then the content of its popups.
function find(window, name) {
    const inContent = MainWindow.named(window.contentItem, name)
    if (inContent !== null)
        return inContent
    const children = window.contentData
    for (let i = 0; i < children.length; ++i) {
        const child = children[i]
        if (child && child.opened !== undefined && child.contentItem) {
            const found = MainWindow.named(child.contentItem, name)
            if (found !== null)
                return found
        }
    }
    return windowObject(window, name)
}

// The arguments of the backend's logged calls of `name`.
function calls(backend, name) {
    return backend.calls().filter(call => call.name === name).map(call => call.arguments)
}
