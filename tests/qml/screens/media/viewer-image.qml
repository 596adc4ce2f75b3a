import QtQml
import "../bubble/Pictures.js" as Pictures

// The media viewer over the window: a large picture of a message, with a name too long for its
// bar beside the button that saves it.
QtObject {
    function prepare(backend, window) {
        backend.activated = true
        backend.status = "E2EE-синхронизация активна"
        backend.media_viewer_source = Pictures.landscape
        backend.media_viewer_kind = "image"
        backend.media_viewer_name = "Отпуск на побережье, закат над заливом, снято с холма у маяка "
            + "в последний вечер поездки, полный размер без сжатия, копия для семейного архива.jpeg"
        window.viewedAttachmentEventId = "00000000-0000-4000-8000-0000000000e1"
        backend.media_viewer_open = true
    }
}
