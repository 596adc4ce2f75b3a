.pragma library
.import "../../bubble/Rows.js" as Rows
.import "Pictures.js" as Pictures

// A conversation with a row of every kind, grouped runs on both sides and three days, laid
// over the main window as the message list will stand there.

function rows(now, english) {
    const tr = (russian, englishText) => english ? englishText : russian
    const minute = Rows.minute
    const today = new Date(new Date(now).setHours(9, 30, 0, 0)).getTime()
    const yesterday = today - Rows.day
    const earlier = today - 40 * Rows.day
    return [
        Rows.text(earlier, false, tr("Привет! Как продвигается проект?",
                                     "Hi! How is the project going?")),
        Rows.text(earlier + 2 * minute, true, tr("Почти готово, пришлю вечером.",
                                                 "Nearly done, I'll send it tonight.")),
        Rows.call("call_offer", yesterday, false),
        Rows.call("call_answer", yesterday + minute, true),
        Rows.call("call_hangup", yesterday + 14 * minute, false),
        Rows.text(yesterday + 20 * minute, false, tr("Спасибо за звонок.", "Thanks for the call."),
                  { markdown_html: tr("<p>Спасибо за <b>звонок</b>.</p>",
                                      "<p>Thanks for the <b>call</b>.</p>") }),
        Rows.text(yesterday + 21 * minute, false,
                  tr("Отправь, пожалуйста, план и фото с площадки.",
                     "Please send the plan and the photos from the site."), { is_edited: true }),
        Rows.attachment(yesterday + 22 * minute, false, "construction-plan-final-v3.pdf",
                        "2.4 MB", "", ""),
        Rows.text(today, true, tr("Доброе утро! Вот фото.", "Good morning! Here are the photos.")),
        Rows.attachment(today + minute, true, "IMG_2041.jpg", "812.3 KB", "image",
                        Pictures.landscape),
        Rows.attachment(today + 2 * minute, true, "walkthrough.mp4", "24.8 MB", "video",
                        Pictures.videoFrame),
        Rows.reply(today + 10 * minute, false,
                   tr("Отлично, свет очень красивый.\nВечером обсудим?",
                      "Great, the light is lovely.\nShall we talk tonight?"),
                   tr("Доброе утро! Вот фото.", "Good morning! Here are the photos.")),
        Rows.voice(today + 12 * minute, true),
        Rows.call("call_offer", today + 13 * minute, true),
        Rows.text(today + 14 * minute, true, tr("Набери, когда освободишься.",
                                                "Call me when you're free."),
                  { is_pending: true }),
        Rows.text(today + 15 * minute, true, tr("Это сообщение не ушло.",
                                                "This message did not go out."),
                  { is_pending: true, is_failed: true, send_error: "network unreachable" }),
    ]
}

// The list over the main window; `scripted` replaces the conversation's rows when given.
function build(backend, window, compact, scripted) {
    const english = backend.language === "en"
    backend.activated = true
    backend.status = ""
    backend.script_conversations([{ id: "c1", title: "Anna" }])
    if (scripted === undefined)
        scripted = rows(Date.now(), english)
    backend.script_messages(scripted, scripted.length)
    backend.reload()
    if (compact)
        window.width = 900
    const background = Qt.createQmlObject("import QtQuick; Rectangle { anchors.fill: parent; z: 5 }",
                                          window.contentItem)
    background.color = window.surface1
    const component = Qt.createComponent("../../bubble/BubbleHost.qml")
    const host = component.createObject(background, {
        backend: backend, darkTheme: Qt.binding(() => window.darkTheme),
        compactLayout: Qt.binding(() => window.compactLayout), stickToEnd: true })
    host.anchors.fill = background
    host.load()
    return host
}
