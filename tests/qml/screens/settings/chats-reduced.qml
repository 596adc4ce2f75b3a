import QtQml
import "Settings.js" as Settings

// The chats page with other choices on: reduced motion and the loudest volume.
QtObject {
    function prepare(backend, window) {
        backend.motion_mode = "reduced"
        backend.voice_volume = 200
        Settings.open(backend, window, "chats", false)
    }
}
