import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/TextBody.js" as TextBody
import "../support/Walkers.js" as Walkers
import "Rows.js" as Rows
import "Thumbnails.js" as Thumbnails

// The message row as a user meets it, over the backend double's scripted rows: the sizes of
// every kind, grouping gaps and corners, the day chip, the metadata and the border, the
// failure tooltip, accessibility, the reads it makes and how it shows a peer's text.
ZbTestCase {
    id: testCase
    name: "MessageBubble"
    when: windowShown

    property var backend: null
    readonly property double now: Date.now()
    // Two minutes past the start of today, so rows a few minutes apart stay on one day.
    readonly property double today: new Date(new Date(now).setHours(0, 2, 0, 0)).getTime()

    Window {
        id: stage
        width: 1100
        height: 900
        visible: true
        color: "#0c1220"
    }

    Component {
        id: backendComponent
        ChatBackend {}
    }

    Component {
        id: hostComponent
        BubbleHost {}
    }

    Component {
        id: looseComponent
        MessageDelegate { style: BubbleStyle {} }
    }

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
        backend.language = "en"
        networkSpy.clear()
        // Focus reaches items only in the active window.
        stage.requestActivate()
        tryCompare(stage, "active", true)
    }

    // A list of `width` over the scripted `rows`, every row laid out.
    function show(rows, width, extra) {
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages(rows, rows.length)
        backend.reload()
        const host = createTemporaryObject(hostComponent, stage.contentItem,
            Object.assign({ backend: backend, width: width || 1000, height: stage.height }, extra || {}))
        host.load()
        for (let i = 0; i < rows.length; ++i)
            verify(host.row(i) !== null, "row " + i + " was not created")
        return host
    }

    function part(row, name) {
        const found = findChild(row, name)
        verify(found !== null, "no " + name)
        return found
    }

    function bubbleOf(row) {
        return part(row, "bubble")
    }

    // Whether the row shows the part `name`; a row makes the parts of other kinds not at all.
    function shows(row, name) {
        const found = findChild(row, name)
        return found !== null && found.visible
    }

    readonly property string longText: "A long message that keeps going well past the width cap of "
        + "the bubble, so that it has to wrap onto a second and a third line of text at least."

    // Widths and heights.

    function test_bubble_sizes_per_kind_data() {
        const t = 1767225600000
        const wide = [1000, false, 700]
        const compactWide = [1000, true, 820]
        const narrow = [641, false, 448.7]
        const narrowCompact = [641, true, 525.62]
        const cases = []
        const kinds = [
            ["call", () => Rows.call("call_hangup", t, false), 310, 68],
            ["voice", () => Rows.voice(t, true), 360, 74],
            ["file", () => Rows.attachment(t, true, "plan.pdf", "1.2 KB", "", ""), 420, 82],
            ["image without thumbnail",
             () => Rows.attachment(t, false, "cat.png", "12.0 KB", "image", ""), 420, 82],
            ["thumbnail without media kind",
             () => Rows.attachment(t, false, "cat.png", "12.0 KB", "", Thumbnails.wideImage), 420, 82],
            ["previewable image",
             () => Rows.attachment(t, false, "cat.png", "12.0 KB", "image", Thumbnails.wideImage),
             420, 258 + 28],
        ]
        for (const [name, make, width, height] of kinds) {
            for (const [rowWidth, compact, cap] of [wide, compactWide, narrow, narrowCompact]) {
                cases.push({ tag: name + " at " + rowWidth + (compact ? " compact" : ""),
                             make: make, rowWidth: rowWidth, compact: compact,
                             width: Math.min(cap, width), height: height })
            }
        }
        for (const [rowWidth, compact, cap] of [wide, compactWide, narrow, narrowCompact]) {
            cases.push({ tag: "long text at " + rowWidth + (compact ? " compact" : ""),
                         make: () => Rows.text(t, true, testCase.longText), rowWidth: rowWidth,
                         compact: compact, width: cap, height: undefined })
        }
        return cases
    }

    function test_bubble_sizes_per_kind(data) {
        const host = show([data.make()], data.rowWidth, { compactLayout: data.compact })
        const row = host.row(0)
        const bubble = bubbleOf(row)
        compare(row.width, data.rowWidth)
        fuzzyCompare(bubble.width, data.width, 1e-9)
        if (data.height !== undefined)
            compare(bubble.height, data.height)
        else
            verify(TextBody.editable(testCase, row).lineCount >= 2, "the long text wraps")
        compare(row.height, row.beforeGap + bubble.height + 2)
        compare(shows(row, "mediaPreview"), row.previewableMedia)
        compare(shows(row, "fileTile"), row.attachment && !row.previewableMedia)
    }

    function test_a_text_bubble_measures_its_plain_text() {
        const t = 1767225600000
        const host = show([Rows.text(t, false, "Да"), Rows.text(t + 10 * Rows.minute, true, ""),
                           Rows.text(t + 20 * Rows.minute, true, "Hello there, Anna")])
        const word = host.row(0)
        const empty = host.row(1)
        const phrase = host.row(2)
        verify(bubbleOf(word).width >= 48)
        compare(bubbleOf(empty).width, Math.max(48, part(empty, "metadata").implicitWidth + 24))
        // The phrase is wider than its metadata: the text decides.
        verify(bubbleOf(phrase).width > part(phrase, "metadata").implicitWidth + 24)
        compare(bubbleOf(phrase).width, Math.ceil(phrase.textDesired))
        // Its one line: 10 + the body + 4 + the line's 14 + 7.
        const body = TextBody.editable(testCase, phrase)
        compare(body.lineCount, 1)
        compare(bubbleOf(phrase).height, 10 + body.implicitHeight + 4 + 14 + 7)
        compare(body.y, 9)
        const metadata = part(phrase, "metadata")
        compare(metadata.height, 14)
        compare(metadata.x + metadata.width, bubbleOf(phrase).width - 10)
        compare(metadata.y + metadata.height, bubbleOf(phrase).height - 5)
    }

    function test_a_reply_adds_its_quote_and_counts_its_excerpt() {
        const t = 1767225600000
        const excerpt = "The message this one answers, long enough to be wider than the reply"
        const host = show([Rows.text(t, true, "Sure"),
                           Rows.reply(t + 10 * Rows.minute, true, "Sure", excerpt)])
        const plain = host.row(0)
        const reply = host.row(1)
        const replyText = part(reply, "replyText")
        compare(replyText.text, excerpt)
        compare(part(reply, "replyQuote").visible, true)
        compare(part(reply, "replyQuote").y, 9)
        compare(TextBody.editable(testCase, reply).y, 48)
        compare(bubbleOf(reply).height, bubbleOf(plain).height + 39)
        compare(bubbleOf(reply).width, replyText.implicitWidth + 42)
        verify(!shows(plain, "replyQuote"))
    }

    function test_a_reply_on_a_media_or_call_row_draws_no_quote() {
        const t = 1767225600000
        const host = show([Rows.voice(t, true, { has_reply: true, reply_excerpt: "earlier" }),
                           Rows.call("call_answer", t + 10 * Rows.minute, false,
                                     { has_reply: true, reply_excerpt: "earlier" })])
        for (const [at, height] of [[0, 74], [1, 68]]) {
            verify(!shows(host.row(at), "replyQuote"))
            compare(bubbleOf(host.row(at)).height, height)
        }
    }

    function test_a_row_outside_a_view_is_640_wide() {
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages([Rows.text(1767225600000, false, testCase.longText)], 1)
        backend.reload()
        const row = createTemporaryObject(looseComponent, stage.contentItem,
                                          { index: 0, contentStamp: "a", backend: backend })
        compare(row.width, 640)
        compare(bubbleOf(row).width, 448)
        compare(bubbleOf(row).x, 4)
    }

    function test_a_row_past_the_end_draws_an_empty_single_bubble() {
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages([], 0)
        backend.reload()
        const row = createTemporaryObject(looseComponent, stage.contentItem,
                                          { index: 3, contentStamp: "a", backend: backend })
        compare(row.groupPosition, "single")
        compare(row.currentItem, null)
        compare(TextBody.editable(testCase, row).text, "")
        compare(bubbleOf(row).width, 48)
    }

    // Sides, gaps and the day chip.

    function test_sides_gaps_and_the_day_chip() {
        const yesterday = today - Rows.day
        const host = show([Rows.text(yesterday, false, "Evening"),
                           Rows.text(today, false, "Morning"),
                           Rows.text(today + Rows.minute, false, "Still me"),
                           Rows.text(today + 2 * Rows.minute, true, "Hi"),
                           Rows.text(today + 3 * Rows.minute, true, "Twice")], 1000)
        const gaps = [34, 34, 3, 12, 3]
        const positions = ["single", "first", "last", "first", "last"]
        for (let i = 0; i < gaps.length; ++i) {
            const row = host.row(i)
            compare(row.beforeGap, gaps[i], "gap of row " + i)
            compare(row.groupPosition, positions[i], "position of row " + i)
            compare(bubbleOf(row).y, gaps[i])
            compare(row.height, gaps[i] + bubbleOf(row).height + 2)
            const bubble = bubbleOf(row)
            compare(bubble.x, row.own ? 1000 - bubble.width - 4 : 4)
        }
        const chip = part(host.row(0), "dayChip")
        const date = part(host.row(0), "dateText")
        compare(date.text, "Yesterday")
        compare(part(host.row(1), "dateText").text, "Today")
        compare(chip.visible, true)
        compare(chip.mapToItem(host.row(0), 0, 0).y, 2)
        compare(chip.height, 24)
        compare(chip.radius, 12)
        compare(chip.width, date.implicitWidth + 16)
        fuzzyCompare(chip.mapToItem(host.row(0), 0, 0).x + chip.width / 2, 500, 0.5)
        compare(date.textFormat, Text.PlainText)
        compare(date.font.pixelSize, 11)
        compare(date.font.weight, Font.DemiBold)
        verify(!shows(host.row(2), "dayChip"))
        // The chip's text follows the language when the row reads it again.
        backend.language = "ru"
        host.restamp(1, "again")
        compare(part(host.row(1), "dateText").text, "Сегодня")
    }

    // Corners, by pixels: just inside each corner, between the 6 and the 16 px arc, the bubble's
    // fill shows exactly where the corner's radius is 6.

    function test_group_corners_by_pixels() {
        const t = 1767225600000
        const far = 20 * Rows.minute
        const rows = []
        for (const own of [true, false]) {
            const start = t + (own ? 0 : 4 * far)
            for (let i = 0; i < 3; ++i)
                rows.push(Rows.text(start + i * Rows.minute, own, "Group row " + i))
            rows.push(Rows.text(start + far, own, "On its own"))
        }
        const host = show(rows, 1000)
        const expected = ["first", "middle", "last", "single"]
        const picture = grabImage(stage.contentItem)
        for (let i = 0; i < rows.length; ++i) {
            const row = host.row(i)
            compare(row.groupPosition, expected[i % 4], "row " + i)
            const bubble = bubbleOf(row)
            const origin = bubble.mapToItem(stage.contentItem, 0, 0)
            const left = Math.round(origin.x) + 3
            const right = Math.round(origin.x + bubble.width) - 4
            const top = Math.round(origin.y) + 3
            const bottom = Math.round(origin.y + bubble.height) - 4
            const corners = [[left, top], [right, top], [left, bottom], [right, bottom]]
            const fill = row.own ? Rows.colours(true).outgoingColor : Rows.colours(true).incomingColor
            for (let c = 0; c < 4; ++c) {
                const [x, y] = corners[c]
                const colour = picture.pixel(x, y)
                const inner = row.groupRadii[c] === 6
                const wanted = inner ? fill : stage.color
                verify(Qt.colorEqual(colour, wanted),
                       "row " + i + " corner " + c + " at " + x + "," + y + ": " + colour
                       + " instead of " + wanted)
            }
            compare([bubble.topLeftRadius, bubble.topRightRadius, bubble.bottomLeftRadius,
                     bubble.bottomRightRadius], row.groupRadii)
        }
    }

    // Metadata, border and the failure tooltip.

    function test_the_metadata_line_on_every_kind() {
        const t = 1767225600000
        const host = show([Rows.text(t, true, "Sent", { is_edited: true }),
                           Rows.voice(t + 10 * Rows.minute, true, { is_pending: true }),
                           Rows.attachment(t + 20 * Rows.minute, false, "a.pdf", "3 B", "", ""),
                           Rows.attachment(t + 30 * Rows.minute, true, "b.png", "1.0 KB", "image",
                                           Thumbnails.squareImage),
                           Rows.call("call_offer", t + 40 * Rows.minute, true,
                                     { is_pending: true, is_failed: true })])
        const colours = Rows.colours(true)
        for (let i = 0; i < 5; ++i) {
            const row = host.row(i)
            const metadata = part(row, "metadata")
            compare(metadata.height, 14)
            compare(metadata.visible, true)
            compare(metadata.y + 14, bubbleOf(row).height - 5)
            compare(metadata.sentTime, backend.message_time(i))
            compare(String(metadata.metadataColor),
                    (row.own ? colours.outgoingMetadataColor : colours.secondaryColor).toLowerCase())
        }
        compare(part(host.row(0), "editedText").text, "edited")
        compare(part(host.row(1), "statusGlyph").text, "◷")
        verify(!shows(host.row(2), "statusCell"))
        compare(part(host.row(3), "statusGlyph").text, "✓")
        compare(part(host.row(4), "statusGlyph").text, "!")
        compare(part(host.row(4), "failedText").text, "not sent")
    }

    function test_the_border_follows_failure_and_focus() {
        const t = 1767225600000
        const host = show([Rows.text(t, true, "Fine"),
                           Rows.text(t + 10 * Rows.minute, true, "Broken",
                                     { is_pending: true, is_failed: true }),
                           Rows.attachment(t + 20 * Rows.minute, false, "a.pdf", "3 B", "", ""),
                           Rows.attachment(t + 30 * Rows.minute, false, "c.png", "1 KB", "image",
                                           Thumbnails.squareImage),
                           Rows.call("call_offer", t + 40 * Rows.minute, false)])
        const colours = Rows.colours(true)
        const border = row => [String(bubbleOf(row).borderColor), bubbleOf(row).borderWidth]
        compare(border(host.row(0)), [colours.lineColor.toLowerCase(), 1])
        compare(border(host.row(1)), [colours.errorColor.toLowerCase(), 2])
        bubbleOf(host.row(0)).forceActiveFocus()
        compare(border(host.row(0)), [colours.accentColor.toLowerCase(), 2])
        bubbleOf(host.row(1)).forceActiveFocus()
        compare(border(host.row(1)), [colours.errorColor.toLowerCase(), 2])
        compare(border(host.row(0)), [colours.lineColor.toLowerCase(), 1])
        for (const [at, area] of [[2, "fileAction"], [3, "mediaAction"], [4, "callAction"]]) {
            part(host.row(at), area).forceActiveFocus()
            verify(part(host.row(at), area).activeFocus, area)
            compare(border(host.row(at)), [colours.accentColor.toLowerCase(), 2], area)
        }
        // By pixels too: the 2-px error border, not the fill, 1 px inside the failed bubble's
        // straight top edge.
        const bubble = bubbleOf(host.row(1))
        const origin = bubble.mapToItem(stage.contentItem, bubble.width / 2, 1)
        const picture = grabImage(stage.contentItem)
        verify(Qt.colorEqual(picture.pixel(Math.round(origin.x), Math.round(origin.y)),
                             colours.errorColor))
    }

    function test_the_failure_tooltip_data() {
        return [
            { tag: "with the send error", fields: { is_pending: true, is_failed: true,
                                                     send_error: "network unreachable" },
              shown: "network unreachable" },
            { tag: "without one", fields: { is_pending: true, is_failed: true },
              shown: "not sent" },
            { tag: "on a pending row", fields: { is_pending: true, send_error: "stale" },
              shown: null },
            { tag: "on a sent row", fields: {}, shown: null },
        ]
    }

    function test_the_failure_tooltip(data) {
        const host = show([Rows.text(1767225600000, true, "Broken", data.fields)])
        const row = host.row(0)
        const bubble = bubbleOf(row)
        mouseMove(bubble, bubble.width / 2, bubble.height / 2)
        wait(200)
        compare(shows(row, "failureTip"), false, "not before 350 ms")
        if (data.shown === null) {
            wait(400)
            compare(shows(row, "failureTip"), false)
            return
        }
        const tip = part(row, "failureTip")
        tryCompare(tip, "visible", true, 1000)
        compare(tip.text, data.shown)
        compare(tip.contentItem.textFormat, Text.PlainText)
        mouseMove(stage.contentItem, 1090, 890)
        tryCompare(tip, "visible", false)
    }

    // Accessibility in both languages.

    function test_accessible_names_data() {
        return [{ tag: "English", language: "en" }, { tag: "Russian", language: "ru" }]
    }

    function test_accessible_names(data) {
        backend.language = data.language
        const t = 1767225600000
        const host = show([Rows.voice(t, true),
                           Rows.attachment(t + 10 * Rows.minute, false, "a.pdf", "3 B", "", ""),
                           Rows.call("call_offer", t + 20 * Rows.minute, true),
                           Rows.call("call_offer", t + 30 * Rows.minute, false),
                           Rows.call("call_reject", t + 40 * Rows.minute, false),
                           Rows.text(t + 50 * Rows.minute, false, "Plain words")])
        const labels = Rows.labels(data.language === "en")
        const names = [labels.voiceMessageLabel, labels.attachmentActionLabel,
                       labels.outgoingCallLabel,
                       labels.incomingCallLabel, labels.callEventLabel, "Plain words"]
        for (let i = 0; i < names.length; ++i) {
            const bubble = bubbleOf(host.row(i))
            compare(a11y.role(bubble), "ListItem")
            compare(a11y.name(bubble), names[i], "row " + i)
        }
        compare(Walkers.accessibilityProblems(stage, backend, a11y, []), [])
    }

    // The row's texts by its kind, its side and what became of its call: an offer's line
    // follows the call, a hang-up's tells the call's length, and only an offer that still
    // rings can be answered.
    function test_call_rows_per_kind_and_side_data() {
        const table = [
            // kind, own, outcome, duration, title, subtitle (a label, or text after one)
            ["call_offer", true, "waiting", -1, "outgoingCallLabel", "waitingLabel"],
            ["call_offer", false, "waiting", -1, "incomingCallLabel", "answerLabel"],
            ["call_offer", true, "", -1, "outgoingCallLabel", "waitingLabel"],
            ["call_offer", false, "", -1, "incomingCallLabel", "answerLabel"],
            ["call_offer", true, "answered", -1, "outgoingCallLabel", "acceptedLabel"],
            ["call_offer", false, "answered", -1, "incomingCallLabel", "acceptedLabel"],
            ["call_offer", true, "declined", -1, "outgoingCallLabel", "declinedLabel"],
            ["call_offer", false, "declined", -1, "incomingCallLabel", "declinedLabel"],
            ["call_offer", true, "missed", -1, "outgoingCallLabel", "noAnswerLabel"],
            ["call_offer", false, "missed", -1, "incomingCallLabel", "missedCallLabel"],
            ["call_offer", true, "cancelled", -1, "outgoingCallLabel", "cancelledLabel"],
            ["call_offer", false, "cancelled", -1, "incomingCallLabel", "missedCallLabel"],
            ["call_answer", true, "", -1, "acceptedLabel", ""],
            ["call_answer", false, "", -1, "acceptedLabel", ""],
            ["call_reject", false, "", -1, "declinedLabel", ""],
            ["call_hangup", true, "", 21, "endedLabel", ["callDurationLabel", " 00:21"]],
            ["call_hangup", false, "", 3725, "endedLabel", ["callDurationLabel", " 62:05"]],
            ["call_hangup", false, "", 0, "endedLabel", ["callDurationLabel", " 00:00"]],
            ["call_hangup", true, "", -1, "endedLabel", ""],
            ["call_transfer", true, "", -1, "callEventLabel", ""],
        ]
        const cases = []
        for (const language of ["en", "ru"]) {
            for (const [kind, own, outcome, duration, title, subtitle] of table) {
                cases.push({ tag: kind + (own ? " own " : " received ") + outcome + " "
                                  + duration + " " + language,
                             kind: kind, own: own, outcome: outcome, duration: duration,
                             title: title, subtitle: subtitle, language: language })
            }
        }
        return cases
    }

    function test_call_rows_per_kind_and_side(data) {
        backend.language = data.language
        const fields = { call_outcome: data.outcome }
        if (data.duration >= 0)
            fields.call_duration = data.duration
        const host = show([Rows.call(data.kind, 1767225600000, data.own, fields)])
        const row = host.row(0)
        const texts = language => {
            const labels = Rows.labels(language === "en")
            const subtitle = data.subtitle === "" ? ""
                : Array.isArray(data.subtitle) ? labels[data.subtitle[0]] + data.subtitle[1]
                : labels[data.subtitle]
            return [labels[data.title], subtitle]
        }
        const shown = () => [part(row, "titleText").text, part(row, "subtitleText").text]
        compare(shown(), texts(data.language))
        compare(part(row, "subtitleText").visible, data.subtitle !== "")
        compare(part(row, "callArrow").text, data.own ? "↗" : "↙")
        compare(part(row, "callRow").width, bubbleOf(row).width - 20)
        compare(part(row, "callAction").enabled,
                data.kind === "call_offer" && !data.own
                && (data.outcome === "waiting" || data.outcome === ""))
        // Labels the host changes show at once, without a new stamp.
        const other = data.language === "en" ? "ru" : "en"
        backend.language = other
        compare(shown(), texts(other))
    }

    // What the row reads.

    function test_a_text_row_reads_nothing_of_other_kinds() {
        show([Rows.text(1767225600000, false, "Only text")])
        for (const reader of ["message_send_error", "message_attachment_thumbnail_data_url",
                              "message_attachment_media_kind", "message_reply_excerpt",
                              "message_transcript"])
            compare(backend.reads(reader), 0, reader)
        verify(backend.reads("message_markdown_html") > 0)
        verify(backend.reads("message_plain_text") > 0)
    }

    function test_a_voice_row_reads_its_transcript_again_on_the_revision() {
        const host = show([Rows.voice(1767225600000, true, { transcript: "first words" }),
                           Rows.text(1767225600000 + Rows.minute, true, "text")])
        compare(host.row(0).transcript, "first words")
        backend.clear_reads()
        backend.script_handler("message_transcript", at => "later words")
        backend.transcript_revision += 1
        compare(backend.reads("message_transcript"), 1)
        compare(backend.reads("message_is_own"), 0)
        compare(host.row(0).transcript, "later words")
    }

    function test_an_unchanged_row_reads_nothing_when_another_changes() {
        const t = 1767225600000
        const host = show([Rows.text(t, true, "a"), Rows.text(t + Rows.minute, true, "b"),
                           Rows.text(t + 2 * Rows.minute, true, "c"),
                           Rows.attachment(t + 3 * Rows.minute, true, "d.pdf", "1 B", "", "")])
        // Neither reader is one the grouping of the neighbours makes; the file name is read only
        // for the attachment.
        const readsOf = { message_is_pending: [], message_time: [], message_attachment_name: [] }
        for (const reader in readsOf)
            backend.script_handler(reader, at => { readsOf[reader].push(at) })
        host.restamp(2, "changed")
        compare(readsOf, { message_is_pending: [2], message_time: [2], message_attachment_name: [] })
        for (const reader in readsOf)
            readsOf[reader].length = 0
        host.restamp(3, "changed")
        compare(readsOf, { message_is_pending: [3], message_time: [3], message_attachment_name: [3] })
    }

    // A peer's text.

    function test_a_peers_markup_shows_literally() {
        const port = networkSpy.listen()
        const markup = "<b>x</b><img src=\"http://127.0.0.1:" + port + "/a.png\">"
        const t = 1767225600000
        const host = show([Rows.attachment(t, false, markup, "1 B", "", ""),
                           Rows.reply(t + 10 * Rows.minute, false, markup, markup),
                           Rows.text(t + 20 * Rows.minute, true, "failed",
                                     { is_pending: true, is_failed: true, send_error: markup }),
                           Rows.reply(t + 30 * Rows.minute, false, "a\nb", "quoted")])
        compare(part(host.row(0), "nameText").text, markup)
        compare(part(host.row(1), "replyText").text, markup)
        const replyBody = TextBody.editable(testCase, host.row(1))
        compare(replyBody.textFormat, TextEdit.PlainText)
        compare(replyBody.getText(0, replyBody.length), markup)
        const failedBubble = bubbleOf(host.row(2))
        mouseMove(failedBubble, 10, 10)
        const tip = part(host.row(2), "failureTip")
        tryCompare(tip, "visible", true, 1000)
        compare(tip.contentItem.text, markup)
        compare(tip.contentItem.textFormat, Text.PlainText)
        const twoLines = TextBody.editable(testCase, host.row(3))
        compare(twoLines.lineCount, 2)
        compare(twoLines.getText(0, twoLines.length), "a\nb")
        wait(50)
        compare(networkSpy.refused(), [])
        compare(networkSpy.connections(), 0)
    }

    function test_the_plain_text_walker_passes_over_every_kind() {
        const marker = "<i>mark</i>"
        const t = 1767225600000
        const all = { body: marker, plain_text: marker, reply_excerpt: marker,
                      attachment_name: marker, attachment_size: marker, send_error: marker,
                      transcript: marker }
        const host = show([Rows.text(t, true, marker, { markdown_html: "<p>&lt;i&gt;mark&lt;/i&gt;</p>" }),
                           Rows.reply(t + Rows.minute, false, marker, marker, all),
                           Rows.voice(t + 2 * Rows.minute, true, all),
                           Rows.attachment(t + 3 * Rows.minute, false, marker, marker, "", "", all),
                           Rows.attachment(t + 4 * Rows.minute, false, marker, marker, "video",
                                           Thumbnails.wideImage, all),
                           Rows.call("call_offer", t + 5 * Rows.minute, false, all),
                           Rows.text(t + 6 * Rows.minute, true, marker,
                                     Object.assign({ is_pending: true, is_failed: true }, all))])
        mouseMove(bubbleOf(host.row(6)), 10, 10)
        tryCompare(part(host.row(6), "failureTip"), "visible", true, 1000)
        compare(Walkers.plainTextProblems(stage, "mark"), [])
        // The rendered text row still shows its own HTML as rich text, its markup escaped.
        const body = TextBody.editable(testCase, host.row(0))
        compare(body.textFormat, TextEdit.RichText)
        compare(body.getText(0, body.length), marker)
    }
}
