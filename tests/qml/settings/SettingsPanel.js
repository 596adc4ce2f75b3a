.pragma library
.import "../support/MainWindow.js" as MainWindow
.import "../newchat/NewChat.js" as NewChat

// The settings popup of the window and its panel's parts as the tests reach them.

const kPageKeys = ["profile", "notifications", "privacy", "chats", "storage", "devices", "about"]

function popupOf(window) {
    return MainWindow.childOf(window, child => child.objectName === "settingsPopup")
}

// The named item under the panel, depth first (null when there is none).
function part(window, name) {
    return NewChat.named(popupOf(window).contentItem, name)
}

// Opens the settings on `page` as the window's ways in do.
function open(window, page) {
    const popup = popupOf(window)
    popup.contentItem.currentPage = page
    popup.open()
    return popup
}

// The item with the active focus, by its object name ("" for none).
function focusName(window) {
    const item = window.activeFocusItem
    return item === null ? "" : item.objectName
}

// The keys of the pages shown in the panel's content column.
function shownPages(window) {
    const pages = part(window, "settingsPages").children
    const shown = []
    for (let i = 0; i < pages.length; ++i) {
        if (pages[i].visible)
            shown.push(pages[i].key)
    }
    return shown
}
