.pragma library
.import "../../support/MainWindow.js" as MainWindow

// The settings popup over the window, on one page, for review.

// The window's settingsPopup.
function popupOf(window) {
    return MainWindow.popupNamed(window, "settingsPopup")
}

// Shared with every window test.
var named = MainWindow.named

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
