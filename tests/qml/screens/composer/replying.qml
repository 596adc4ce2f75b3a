import QtQml
import "Composer.js" as Composer

// The reply strip over an empty composer with the focus; the preview is cut.
QtObject {
    function prepare(backend, window) {
        Composer.show(backend, window)
        window.replyEventId = "evt-1"
        window.replyPreview = window.tr(
            "Записала голосовое, послушай: там про завтрашнюю встречу у входа и про ключи от офиса, которые я оставила на ресепшене.",
            "I recorded a voice note, have a listen: it is about tomorrow's meeting at the entrance and the office keys I left at the reception.")
        Composer.type(window, "")
    }
}
