.pragma library

// The settings popup over the window, on one page, for review.

function popupOf(window) {
    const children = window.contentData
    for (let i = 0; i < children.length; ++i) {
        if (children[i] && children[i].objectName === "settingsPopup")
            return children[i]
    }
    return null
}

// A named item under `item`, depth first.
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

function open(backend, window, page, minimum) {
    backend.activated = true
    backend.status = "E2EE-синхронизация активна"
    if (minimum) {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
    }
    const popup = popupOf(window)
    popup.contentItem.currentPage = page
    popup.open()
    return popup
}
