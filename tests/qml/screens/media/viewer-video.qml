import QtQml

// The media viewer over the window with a video whose picture has not arrived yet.
QtObject {
    function prepare(backend, window) {
        backend.activated = true
        backend.status = "E2EE-синхронизация активна"
        backend.media_viewer_source = ""
        backend.media_viewer_kind = "video"
        backend.media_viewer_name = "clip.mp4"
        backend.media_viewer_open = true
    }
}
