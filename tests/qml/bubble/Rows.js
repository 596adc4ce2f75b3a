.pragma library

// Scripted message rows for the backend double, one builder per kind of row: the flags the
// readers report follow from the content kind as the real readers derive them.

const ownDevice = "5d0c8a3e-7b21-4f6a-9e3d-1a2b3c4d5e6f"
const peerDevice = "c3a1f2e4-8d7b-4a6c-b5e9-0f1e2d3c4b5a"
const minute = 60000
const day = 24 * 60 * minute

let counter = 0

// A row of `kind` at `at` (ms), own or the peer's, with further reader fields.
function row(kind, at, own, fields) {
    counter += 1
    const record = {
        event_id: "00000000-0000-4000-8000-" + String(counter).padStart(12, "0"),
        content_kind: kind,
        created_at_ms: at,
        is_own: own,
        sender_id: own ? ownDevice : peerDevice,
        is_voice: kind === "voice",
        is_attachment: kind === "attachment",
        is_call_event: kind.length >= 5 && kind.startsWith("call_"),
        is_call_offer: kind === "call_offer",
        has_reply: kind === "reply",
        body: "",
        plain_text: "",
        markdown_html: "",
    }
    for (const key in fields)
        record[key] = fields[key]
    return record
}

function escaped(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
}

function text(at, own, plain, fields) {
    return row("text", at, own, Object.assign({ body: plain, plain_text: plain,
                                                markdown_html: "<p>" + escaped(plain) + "</p>" },
                                              fields || {}))
}

function reply(at, own, plain, excerpt, fields) {
    return row("reply", at, own, Object.assign({ body: plain, plain_text: plain,
                                                 markdown_html: escaped(plain),
                                                 reply_excerpt: excerpt }, fields || {}))
}

function voice(at, own, fields) {
    const plain = "▶ Голосовое сообщение · 00:07"
    return row("voice", at, own, Object.assign({ body: plain, plain_text: plain,
                                                 markdown_html: plain }, fields || {}))
}

// An attachment: a media kind "image", "video" or "" and a thumbnail data URL or "".
function attachment(at, own, name, size, mediaKind, thumbnail, fields) {
    const plain = "📎 " + name
    return row("attachment", at, own, Object.assign({
        body: plain, plain_text: plain, markdown_html: escaped(plain), attachment_name: name,
        attachment_size: size, attachment_media_kind: mediaKind,
        attachment_thumbnail_data_url: thumbnail }, fields || {}))
}

function call(kind, at, own, fields) {
    return row(kind, at, own, Object.assign({ body: kind, plain_text: kind,
                                              markdown_html: kind }, fields || {}))
}

// The texts the message list passes, in Russian or English.
function labels(english) {
    const tr = (russian, englishText) => english ? englishText : russian
    return {
        voiceMessageLabel: tr("Голосовое сообщение", "Voice message"),
        playLabel: tr("Воспроизвести", "Play"),
        pauseLabel: tr("Приостановить", "Pause"),
        seekLabel: tr("Позиция воспроизведения", "Playback position"),
        speedLabel: tr("Скорость воспроизведения", "Playback speed"),
        failedLabel: tr("не отправлено", "not sent"),
        editedLabel: tr("изменено", "edited"),
        incomingCallLabel: tr("Входящий аудиозвонок", "Incoming audio call"),
        outgoingCallLabel: tr("Исходящий аудиозвонок", "Outgoing audio call"),
        answerLabel: tr("Ответить", "Answer"),
        waitingLabel: tr("Ожидаем ответа", "Waiting for answer"),
        acceptedLabel: tr("Звонок принят", "Call accepted"),
        declinedLabel: tr("Звонок отклонён", "Call declined"),
        endedLabel: tr("Звонок завершён", "Call ended"),
        callEventLabel: tr("Событие звонка", "Call event"),
        noAnswerLabel: tr("Нет ответа", "No answer"),
        cancelledLabel: tr("Отменён", "Cancelled"),
        missedCallLabel: tr("Пропущенный звонок", "Missed call"),
        callDurationLabel: tr("Длительность", "Duration"),
        moreLabel: tr("Действия с сообщением", "Message actions"),
        attachmentActionLabel: tr("Сохранить файл", "Save file"),
    }
}

// The colours the message list passes in the dark or the light theme, with the window's
// palette for the line and the texts.
function colours(dark) {
    const pick = (darkColour, lightColour) => dark ? darkColour : lightColour
    return {
        incomingColor: pick("#182438", "#FFFFFF"),
        outgoingColor: pick("#244A73", "#DCEEFF"),
        lineColor: pick("#2A3952", "#D8E0EC"),
        raisedColor: pick("#18253A", "#FFFFFF"),
        primaryColor: pick("#F4F6FB", "#172033"),
        secondaryColor: pick("#9EABC0", "#5E6B80"),
        outgoingMetadataColor: pick("#BED4E8", "#465D72"),
        accentForegroundColor: pick("#0A1020", "#FFFFFF"),
        accentColor: pick("#4DA3FF", "#147DD1"),
        successColor: pick("#76C7A2", "#177A55"),
        errorColor: pick("#FF6B78", "#C6283D"),
        mediaOutlineColor: pick("#1AFFFFFF", "#1A000000"),
        background: pick("#0C1220", "#F5F7FB"),
    }
}
