.pragma library
.import "../../bubble/Rows.js" as Rows
.import "../bubble/Conversation.js" as Conversation

// Voice rows of both senders, one with a transcript, between two texts, for the scenes of a
// row's input: at rest, playing and with the action buttons shown.

function peaks(seed) {
    const values = []
    for (let i = 0; i < 32; ++i)
        values.push(6 + Math.round(12 * Math.abs(Math.sin(seed + i * 0.45)) + (i * seed) % 9))
    return values
}

function rows(now, english) {
    const tr = (russian, englishText) => english ? englishText : russian
    const minute = Rows.minute
    const today = new Date(new Date(now).setHours(9, 30, 0, 0)).getTime()
    return [
        Rows.text(today, false, tr("Записала голосовое, послушай.", "I recorded a voice note, have a listen.")),
        Rows.voice(today + minute, false, { voice_peaks: peaks(1) }),
        Rows.voice(today + 2 * minute, false, { voice_peaks: peaks(2),
            transcript: tr("Встречаемся у входа в десять, я возьму ключи.",
                           "We meet at the entrance at ten, I'll bring the keys.") }),
        Rows.voice(today + 4 * minute, true, { voice_peaks: peaks(3) }),
        Rows.text(today + 5 * minute, true, tr("Договорились!", "Deal!")),
    ]
}

function build(backend, window) {
    return Conversation.build(backend, window, false, rows(Date.now(), backend.language === "en"))
}

// The centre of `item` in window coordinates, moved by (dx, dy).
function pointOf(item, window, dx, dy) {
    const at = item.mapToItem(window.contentItem, item.width / 2 + (dx || 0),
                              item.height / 2 + (dy || 0))
    return { x: at.x, y: at.y }
}
