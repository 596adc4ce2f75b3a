.pragma library

// The sidebar's, the chat pane's and their menus' parts as the tests reach them.

// The first item named `name` under `item`, depth first, shown or not.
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
    const inContent = named(window.contentItem, name)
    if (inContent !== null)
        return inContent
    const children = window.contentData
    for (let i = 0; i < children.length; ++i) {
        const child = children[i]
        if (child && child.opened !== undefined && child.contentItem) {
            const found = named(child.contentItem, name)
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
