import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/TextBody.js" as TextBody
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/ChatGrouping.js" as ChatGrouping
import "../support/MainWindow.js" as MainWindow
import "../bubble/Thumbnails.js" as Thumbnails
import "../bubble"

// The rows the message bubble reads, from the real backend on a seeded conversation with a
// row of every kind: the flags that choose a bubble's kind and size, the attachment texts and
// thumbnails as the preview loads them, voice peaks, content stamps and the grouping of what
// the readers report.
ZbTestCase {
    id: testCase
    name: "BubbleRowsOnTheBackend"
    when: windowShown

    Window {
        id: stage
        width: 700
        height: 400
        visible: true
    }

    Component {
        id: mediaComponent
        MediaAttachment {}
    }

    Component {
        id: fileComponent
        FileAttachment {}
    }

    Component {
        id: hostComponent
        BubbleHost {}
    }

    function ok(error) {
        compare(error, "", error)
    }

    function base64Of(dataUrl) {
        return dataUrl.substring(dataUrl.indexOf(",") + 1)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
    }

    // The readers' view of every row, read at once, before the sync loop can change them.
    function snapshot(backend) {
        const rows = []
        for (let i = 0; i < backend.message_count; ++i) {
            rows.push({
                kind: backend.message_content_kind(i), own: backend.message_is_own(i),
                pending: backend.message_is_pending(i), failed: backend.message_is_failed(i),
                sendError: backend.message_send_error(i), voice: backend.message_is_voice(i),
                attachment: backend.message_is_attachment(i),
                callEvent: backend.message_is_call_event(i),
                callOffer: backend.message_is_call_offer(i),
                hasReply: backend.message_has_reply(i),
                excerpt: backend.message_reply_excerpt(i), edited: backend.message_is_edited(i),
                mediaKind: backend.message_attachment_media_kind(i),
                thumbnail: backend.message_attachment_thumbnail_data_url(i),
                name: backend.message_attachment_name(i),
                size: backend.message_attachment_size(i),
                eventId: backend.message_event_id(i),
                record: { senderId: backend.message_sender_id(i), own: backend.message_is_own(i),
                          createdAtMs: backend.message_created_at_ms(i),
                          kind: backend.message_content_kind(i) },
                peaks: [0, 1, 31, 48, 50, -3].map(bar => backend.message_voice_peak(i, bar)),
            })
        }
        return rows
    }

    // A conversation with a row of every kind; gives the text row's id and the voice waveform.
    function seedEveryKind() {
        ok(fixture.seed_account("Анна"))
        ok(fixture.seed_conversation("Проект", 0))
        ok(fixture.seed_received("text", "**жирный** текст"))
        const textId = fixture.last_seeded_id()
        ok(fixture.seed_received("reply", JSON.stringify({ target: textId, text: "Ответ" })))
        const waveform = []
        for (let i = 0; i < 48; ++i)
            waveform.push(2 + (i * 7) % 30)
        ok(fixture.seed_received_voice(7000, waveform))
        ok(fixture.seed_received_attachment("sunset.png", "image/png", 1280, "image/png",
                                            base64Of(Thumbnails.wideImage)))
        ok(fixture.seed_received_attachment("clip.mp4", "video/mp4", 2500000, "image/jpeg",
                                            base64Of(Thumbnails.jpegImage)))
        ok(fixture.seed_received_attachment("plan.pdf", "application/pdf", 1048575, "", ""))
        for (const kind of ["call_offer", "call_answer", "call_reject", "call_hangup"])
            ok(fixture.seed_received(kind, "{}"))
        ok(fixture.seed_received("edit", JSON.stringify({ target: textId,
                                                          text: "**жирный** текст, исправлено" })))
        ok(fixture.seed_queued("Ждёт сеть", false))
        ok(fixture.seed_queued("Не ушло", true))

        return { textId: textId, waveform: waveform }
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        return component.createObject(testCase)
    }

    function test_every_kind_of_row_reads_as_the_bubble_needs_it() {
        const seeded = seedEveryKind()
        const textId = seeded.textId
        const waveform = seeded.waveform
        const window = openWindow()
        const backend = MainWindow.backendOf(window)
        compare(backend.message_count, 12)
        const rows = snapshot(backend)
        const keys = JSON.parse(backend.message_row_keys())
        const keysAgain = JSON.parse(backend.message_row_keys())

        const kinds = rows.map(row => row.kind)
        compare(kinds, ["text", "reply", "voice", "attachment", "attachment", "attachment",
                        "call_offer", "call_answer", "call_reject", "call_hangup", "text", "text"])
        const [text, reply, voice, image, video, file] = rows
        compare([text.own, text.edited, text.hasReply, text.voice, text.attachment],
                [false, true, false, false, false])
        // The quote is the plain form of the edited Markdown.
        compare([reply.hasReply, reply.excerpt], [true, "жирный текст, исправлено"])
        compare([voice.voice, voice.attachment, voice.callEvent], [true, false, false])
        compare(voice.peaks, [waveform[0], waveform[1], waveform[31], waveform[0], waveform[2],
                              waveform[0]])
        compare([image.mediaKind, image.thumbnail, image.name, image.size],
                ["image", Thumbnails.wideImage, "sunset.png", "1.2 KB"])
        compare([video.mediaKind, video.thumbnail, video.size],
                ["video", Thumbnails.jpegImage, "2.4 MB"])
        compare([file.mediaKind, file.thumbnail, file.name, file.size],
                ["", "", "plan.pdf", "1024.0 KB"])
        // Only attachments carry attachment texts; the readers of other rows answer empty.
        for (const row of [text, reply, voice])
            compare([row.mediaKind, row.thumbnail, row.name], ["", "", ""])
        for (const row of rows.slice(6, 10)) {
            compare(row.callEvent, true, row.kind)
            compare(row.callOffer, row.kind === "call_offer", row.kind)
        }
        const [waiting, failed] = rows.slice(10)
        compare([waiting.own, waiting.pending, waiting.failed, waiting.sendError],
                [true, true, false, ""])
        compare([failed.own, failed.pending, failed.failed, failed.sendError],
                [true, true, true, "network unreachable"])

        // One stamp per row, keyed by its event, the same on every read.
        compare(keys.length, rows.length)
        compare(keys.map(key => key.eventId), rows.map(row => row.eventId))
        compare(keysAgain, keys)
        verify(keys.every(key => key.contentStamp.length > 0))

        // The peer's rows of one second group until the call row; the call rows never do; the
        // two queued rows group with each other.
        const joins = []
        for (let i = 1; i < rows.length; ++i)
            joins.push(ChatGrouping.sameGroup(rows[i - 1].record, rows[i].record))
        compare(joins, [true, true, true, true, true, false, false, false, false, false, true])

        // The thumbnails load as the preview asks for them, the file texts show as they are.
        for (const row of [image, video]) {
            const box = createTemporaryObject(mediaComponent, stage.contentItem,
                                              { width: 412, mediaKind: row.mediaKind,
                                                thumbnailSource: row.thumbnail })
            tryCompare(findChild(box, "preview"), "status", Image.Ready)
        }
        const tile = createTemporaryObject(fileComponent, stage.contentItem,
                                           { fileName: file.name, fileSize: file.size })
        compare(findChild(tile, "nameText").text, "plan.pdf")
        compare(findChild(tile, "sizeText").text, "1024.0 KB")
        window.destroy()
        wait(0)
    }

    function part(row, name) {
        const found = findChild(row, name)
        verify(found !== null, "no " + name)
        return found
    }

    // The bubble over the real backend's rows: each kind at its size, the rendered Markdown of
    // the text row, and the times, day label and accessible name from the backend's own texts.
    function test_the_bubble_lays_out_every_row_of_the_real_backend() {
        seedEveryKind()
        const window = openWindow()
        const backend = MainWindow.backendOf(window)
        compare(backend.message_count, 12)
        tryVerify(() => backend.message_markdown_html(0).indexOf("<strong>") >= 0, 5000,
                  "the text row's Markdown is rendered")
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 1000, height: 400 })
        host.load()
        const rows = []
        for (let i = 0; i < 12; ++i) {
            verify(host.row(i) !== null, "row " + i + " was not created")
            rows.push(host.row(i))
        }
        const bubble = at => part(rows[at], "bubble")

        // The text row shows the rendered Markdown: bold without its asterisks.
        const body = TextBody.editable(testCase, rows[0])
        compare(body.textFormat, TextEdit.RichText)
        compare(body.getText(0, body.length).trim(), "жирный текст, исправлено")
        compare(backend.message_plain_text(0), "жирный текст, исправлено")
        compare(bubble(0).Accessible.name.indexOf("жирный текст, исправлено") >= 0, true,
                bubble(0).Accessible.name)

        // The reply's quote adds 39 to a one-line body; the other kinds have fixed sizes.
        const replyBody = TextBody.editable(testCase, rows[1])
        compare(replyBody.textFormat, TextEdit.PlainText)
        compare(replyBody.text, "Ответ")
        compare(part(rows[1], "replyText").text, "жирный текст, исправлено")
        compare(bubble(1).height, 10 + replyBody.implicitHeight + 4 + 14 + 7 + 39)
        compare([bubble(2).width, bubble(2).height], [360, 74])
        const preview = part(rows[3], "mediaPreview")
        compare(preview.visible, true)
        compare(bubble(3).height, preview.height + 28)
        compare([bubble(5).width, bubble(5).height], [420, 82])
        compare(part(rows[5], "fileTile").visible, true)
        for (let i = 6; i < 10; ++i)
            compare([bubble(i).width, bubble(i).height], [310, 68], backend.message_content_kind(i))

        // Times and the day chip come from the backend's readers.
        for (let i = 0; i < 12; ++i) {
            const time = part(rows[i], "timeText")
            compare(time.text, backend.message_time(i))
            verify(/^\d\d:\d\d$/.test(time.text), time.text)
        }
        compare(part(rows[0], "dayChip").visible, true)
        compare(part(rows[0], "dateText").text, backend.message_day_label(0))
        verify(backend.message_day_label(0).length > 0)
        compare(findChild(rows[1], "dayChip"), null, "no chip where no day starts")
        window.destroy()
        wait(0)
    }

    SignalSpy { id: navigations; signalName: "replyNavigateRequested" }
    SignalSpy { id: calls; signalName: "callRequested" }

    // The voice strip and the row input over the real backend: the waveform's first 32 values
    // as bar heights, the stored transcript under the strip, the reply quote and the answer
    // area of a peer's call offer.
    function test_the_voice_strip_and_the_row_input_on_the_real_backend() {
        ok(fixture.seed_account("Анна"))
        ok(fixture.seed_conversation("Проект", 0))
        ok(fixture.seed_received("text", "вопрос"))
        const textId = fixture.last_seeded_id()
        ok(fixture.seed_received("reply", JSON.stringify({ target: textId, text: "Ответ" })))
        const peaks = []
        for (let i = 0; i < 48; ++i)
            peaks.push(2 + (i * 11) % 40)
        ok(fixture.seed_received_voice(7000, peaks))
        ok(fixture.seed_transcript("раз два три"))
        ok(fixture.seed_received("call_offer", "{}"))
        const window = openWindow()
        const backend = MainWindow.backendOf(window)
        compare(backend.message_count, 4)
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 1000, height: 400 })
        host.load()

        const voiceRow = host.row(2)
        const strip = part(voiceRow, "voiceNote")
        verify(strip.visible)
        const waveform = part(strip, "waveform")
        compare(waveform.barCount, 32)
        for (let k = 0; k < 32; ++k)
            fuzzyCompare(waveform.barRect(k).height,
                         Math.min(24, Math.max(3, peaks[k] * 0.74)), 1e-9, "bar " + k)
        const transcript = part(voiceRow, "transcriptView")
        verify(transcript.visible)
        compare(transcript.text, "раз два три")
        compare(part(voiceRow, "voiceNote").durationLabel, "Голосовое сообщение · 00:07")

        navigations.target = host.row(1)
        mouseClick(part(host.row(1), "replyQuote"))
        compare(navigations.count, 1)
        compare(navigations.signalArguments[0][0], 1)

        calls.target = host.row(3)
        verify(part(host.row(3), "callAction").enabled)
        mouseClick(part(host.row(3), "callAction"))
        compare(calls.count, 1)
        compare(calls.signalArguments[0][0], 3)
        window.destroy()
        wait(0)
    }
}
