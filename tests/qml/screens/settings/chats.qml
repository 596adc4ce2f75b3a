import QtQml
import "Settings.js" as Settings

// The chats page.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "chats", false)
    }
}
