import QtQml
import "../settings/Settings.js" as Settings

// The storage page, media download off.
QtObject {
    function prepare(backend, window) {
        backend.auto_download_media = false
        Settings.open(backend, window, "storage", false)
    }
}
