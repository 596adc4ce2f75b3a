import QtQml
import "Settings.js" as Settings

// The chats page at the minimum window size.
QtObject {
    function prepare(backend, window) {
        Settings.open(backend, window, "chats", true)
    }
}
