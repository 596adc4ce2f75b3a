import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "Thumbnails.js" as Thumbnails

// The passive parts a bubble places: the metadata line, the media preview, the file tile and
// the call row, each on its own as the bubble feeds it.
ZbTestCase {
    id: testCase
    name: "BubbleParts"
    when: windowShown

    // The parts stand in a window of their own, where they are visible and can be grabbed.
    Window {
        id: stage
        width: 900
        height: 700
        visible: true
        color: "#0c1220"
    }

    Component {
        id: metadataComponent
        MessageMetadata {}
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
        id: callComponent
        CallEvent {}
    }

    function make(component, properties) {
        return createTemporaryObject(component, stage.contentItem, properties || {})
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found !== null, "no " + name)
        return found
    }

    // Metadata line.

    function test_the_status_glyph_follows_failed_and_pending_data() {
        return [
            { tag: "failed, not pending", failed: true, pending: false, glyph: "!",
              colour: "#ff6b78", family: "Segoe UI Variable", size: 10, weight: Font.Bold },
            { tag: "failed and pending", failed: true, pending: true, glyph: "!",
              colour: "#ff6b78", family: "Segoe UI Variable", size: 11, weight: Font.Bold },
            { tag: "pending", failed: false, pending: true, glyph: "◷",
              colour: "#91a5bd", family: "Segoe UI Symbol", size: 11, weight: Font.Normal },
            { tag: "accepted", failed: false, pending: false, glyph: "✓",
              colour: "#76c7a2", family: "Segoe UI Symbol", size: 10, weight: Font.Normal },
        ]
    }

    function test_the_status_glyph_follows_failed_and_pending(data) {
        const line = make(metadataComponent, { own: true, sentTime: "12:40", failed: data.failed,
                                               pending: data.pending })
        const glyph = child(line, "statusGlyph")
        compare(glyph.text, data.glyph)
        compare(String(glyph.color), data.colour)
        compare(glyph.font.family, data.family)
        compare(glyph.font.pixelSize, data.size)
        compare(glyph.font.weight, data.weight)
        compare(glyph.textFormat, Text.PlainText)
        // Centred in its 18 × 12 cell.
        const cell = child(line, "statusCell")
        compare(cell.width, 18)
        compare(cell.height, 12)
        // Anchors place on whole pixels, so a centre may sit half a pixel off.
        fuzzyCompare(glyph.x + glyph.width / 2, 9, 0.5)
        fuzzyCompare(glyph.y + glyph.height / 2, 6, 0.5)
        compare(line.height, 14)
    }

    function test_the_line_width_counts_what_it_shows_data() {
        return [
            { tag: "own, accepted", props: { own: true, sentTime: "12:40" },
              parts: ["timeText", 18] },
            { tag: "own, failed and edited",
              props: { own: true, failed: true, pending: true, edited: true, sentTime: "12:40" },
              parts: ["timeText", "failedText", "editedText", 18] },
            { tag: "other, edited", props: { edited: true, sentTime: "09:05" },
              parts: ["timeText", "editedText"] },
            { tag: "other with failed set", props: { failed: true, sentTime: "09:05" },
              parts: ["timeText", "failedText"] },
            { tag: "own without a time", props: { own: true }, parts: [18] },
            { tag: "nothing", props: {}, parts: [] },
        ]
    }

    function test_the_line_width_counts_what_it_shows(data) {
        const line = make(metadataComponent, data.props)
        let expected = 0
        for (const part of data.parts)
            expected += typeof part === "number" ? part : child(line, part).implicitWidth
        expected += 4 * Math.max(0, data.parts.length - 1)
        compare(line.implicitWidth, expected)
        compare(line.height, 14)
        if (data.parts.length > 0)
            verify(line.implicitWidth > 0)
    }

    // The labels and the glyph come and go with their flags on a line already shown, and the
    // line's width follows them each time.
    function test_the_labels_follow_their_flags_on_a_shown_line_data() {
        return [
            { tag: "failed", flag: "failed", part: "failedText" },
            { tag: "edited", flag: "edited", part: "editedText" },
            { tag: "own", flag: "own", part: "statusCell" },
        ]
    }

    function test_the_labels_follow_their_flags_on_a_shown_line(data) {
        const line = make(metadataComponent, { sentTime: "12:40" })
        const alone = line.implicitWidth
        compare(findChild(line, data.part), null, "not made before its flag")
        for (let turn = 0; turn < 2; ++turn) {
            line[data.flag] = true
            const shown = child(line, data.part)
            verify(shown.visible)
            // The row places its children again on its next polish.
            tryCompare(line, "implicitWidth", alone + 4 + shown.width)
            compare(shown.mapToItem(line, 0, 0).x, alone + 4)
            line[data.flag] = false
            tryVerify(() => findChild(line, data.part) === null, 5000, "gone again in turn " + turn)
            tryCompare(line, "implicitWidth", alone)
        }
    }

    function test_the_labels_stand_in_order_with_their_colours() {
        const line = make(metadataComponent, { own: true, failed: true, pending: true,
                                               edited: true, sentTime: "12:40",
                                               failedLabel: "не отправлено",
                                               editedLabel: "изменено" })
        const order = ["timeText", "failedText", "editedText", "statusCell"].map(
                          name => child(line, name))
        const left = item => item.mapToItem(line, 0, 0).x
        for (let i = 1; i < order.length; ++i)
            compare(left(order[i]), left(order[i - 1]) + order[i - 1].width + 4)
        compare(order[1].text, "не отправлено")
        compare(String(order[1].color), "#ff6b78")
        compare(order[1].font.weight, Font.DemiBold)
        compare(order[2].text, "изменено")
        compare(String(order[2].color), "#91a5bd")
        compare(order[0].font.weight, Font.Medium)
        for (const text of order.slice(0, 3))
            compare(text.textFormat, Text.PlainText)
    }

    // Media preview.

    function test_the_box_height_and_decode_size_follow_the_width_data() {
        return [
            { tag: "alone", width: undefined, height: 238, decode: [760, 476] },
            { tag: "412", width: 412, height: 258, decode: [824, 516] },
            { tag: "600", width: 600, height: 375, decode: [1024, 750] },
            { tag: "700", width: 700, height: 438, decode: [1024, 876] },
            { tag: "0", width: 0, height: 0, decode: [1, 1] },
        ]
    }

    function test_the_box_height_and_decode_size_follow_the_width(data) {
        const box = make(mediaComponent, data.width === undefined ? {} : { width: data.width })
        compare(box.width, data.width === undefined ? 380 : data.width)
        compare(box.height, data.height)
        const preview = child(box, "preview")
        compare(preview.sourceSize.width, data.decode[0])
        compare(preview.sourceSize.height, data.decode[1])
        compare(preview.asynchronous, true)
        compare(preview.fillMode, Image.PreserveAspectFit)
    }

    function test_only_a_video_gets_the_play_badge_data() {
        return ["video", "image", "", "Video"].map(kind => ({ tag: kind || "empty", kind: kind }))
    }

    function test_only_a_video_gets_the_play_badge(data) {
        const box = make(mediaComponent, { mediaKind: data.kind })
        const badge = findChild(box, "playBadge")
        compare(badge !== null && badge.visible, data.kind === "video")
        if (badge !== null) {
            compare(badge.mapToItem(box, 0, 0), Qt.point((box.width - 48) / 2, (box.height - 48) / 2))
            compare([badge.width, badge.height, badge.radius], [48, 48, 24])
        }
        compare(box.video, data.kind === "video")
    }

    function test_a_thumbnail_fits_inside_the_box_data() {
        return [
            { tag: "16:9", source: Thumbnails.wideImage, painted: [412, 231.75] },
            { tag: "square", source: Thumbnails.squareImage, painted: [258, 258] },
        ]
    }

    function test_a_thumbnail_fits_inside_the_box(data) {
        const box = make(mediaComponent, { width: 412, thumbnailSource: data.source })
        const preview = child(box, "preview")
        tryCompare(preview, "status", Image.Ready)
        compare(box.height, 258)
        // The decode size is whole pixels, which moves a painted side by a fraction.
        fuzzyCompare(preview.paintedWidth, data.painted[0], 0.5)
        fuzzyCompare(preview.paintedHeight, data.painted[1], 0.5)
    }

    function test_unpadded_thumbnails_decode_data() {
        return [
            { tag: "PNG", source: Thumbnails.wideImage },
            { tag: "JPEG", source: Thumbnails.jpegImage },
            { tag: "WebP", source: Thumbnails.webpImage },
        ]
    }

    function test_unpadded_thumbnails_decode(data) {
        verify(!data.source.endsWith("="))
        const box = make(mediaComponent, { width: 300, thumbnailSource: data.source })
        const preview = child(box, "preview")
        tryCompare(preview, "status", Image.Ready)
        verify(preview.implicitWidth > 0)
    }

    function test_a_broken_thumbnail_leaves_the_placeholder() {
        ignoreWarning(/Error decoding: data:image\/png;base64,/)
        const box = make(mediaComponent, { width: 412, mediaKind: "video",
                                           thumbnailSource: Thumbnails.brokenImage })
        const preview = child(box, "preview")
        tryCompare(preview, "status", Image.Error)
        compare(box.height, 258)
        compare(child(box, "playBadge").visible, true)
        const picture = grabImage(box)
        verify(picture.pixel(200, 40) === Qt.color("#18253a"), "placeholder " + picture.pixel(200, 40))
    }

    // File tile.

    function test_a_long_name_is_elided_in_the_middle_and_the_size_never() {
        const tile = make(fileComponent, { width: 240,
            fileName: "quarterly-report-with-a-very-long-name-for-the-board-2026.pdf",
            fileSize: "1024.0 KB of a size text far wider than the line it stands on" })
        const name = child(tile, "nameText")
        const size = child(tile, "sizeText")
        compare(name.elide, Text.ElideMiddle)
        verify(name.truncated)
        compare(name.lineCount, 1)
        compare(size.elide, Text.ElideNone)
        verify(!size.truncated)
        compare(size.lineCount, 1)
        compare(name.x, 50)
        compare(name.y, 5)
        compare(size.y + size.height, tile.height - 5)
        compare(name.textFormat, Text.PlainText)
        compare(size.textFormat, Text.PlainText)
    }

    function test_the_tiles_tint_ignores_the_accents_alpha_data() {
        return [
            { tag: "opaque accent", accent: "#4DA3FF" },
            { tag: "translucent accent", accent: "#804DA3FF" },
        ]
    }

    function test_the_tiles_tint_ignores_the_accents_alpha(data) {
        const accent = Qt.color(data.accent)
        const file = make(fileComponent, { accentColor: accent })
        const tint = child(file, "tile").color
        fuzzyCompare(tint.a, 0.14, 0.003)
        fuzzyCompare(tint.r, accent.r, 0.003)
        fuzzyCompare(tint.b, accent.b, 0.003)
        compare(child(file, "tileArrow").color, accent)
        const call = make(callComponent, { accentColor: accent })
        fuzzyCompare(child(call, "icon").color.a, 0.18, 0.003)
        fuzzyCompare(child(call, "icon").color.g, accent.g, 0.003)
    }

    function test_the_parts_alone_keep_their_own_size_and_defaults() {
        const file = make(fileComponent)
        compare([file.width, file.height], [300, 48])
        compare(String(child(file, "nameText").color), "#ffffff")
        compare(String(child(file, "sizeText").color), "#a9b7cb")
        const call = make(callComponent)
        compare([call.width, call.height], [280, 48])
        compare(child(call, "callArrow").text, "↙")
        compare(child(call, "subtitleText").visible, false)
        const title = child(call, "titleText")
        fuzzyCompare(title.y + title.height / 2, 24, 0.5)
    }

    // Call row.

    function test_the_title_sits_centred_or_at_the_top_data() {
        return [
            { tag: "no subtitle", subtitle: "", top: false },
            { tag: "a subtitle", subtitle: "Answer", top: true },
            { tag: "a subtitle of blanks", subtitle: "   ", top: true },
        ]
    }

    function test_the_title_sits_centred_or_at_the_top(data) {
        const call = make(callComponent, { own: true, width: 290, title: "Call ended",
                                           subtitle: data.subtitle })
        const title = child(call, "titleText")
        const subtitle = child(call, "subtitleText")
        compare(child(call, "callArrow").text, "↗")
        compare(title.x, 46)
        compare(subtitle.visible, data.top)
        if (data.top) {
            compare(title.y, 4)
            compare(subtitle.y + subtitle.height, call.height - 4)
        } else {
            fuzzyCompare(title.y + title.height / 2, call.height / 2, 0.5)
        }
        compare(title.elide, Text.ElideNone)
        compare(title.wrapMode, Text.NoWrap)
        compare(title.textFormat, Text.PlainText)
        compare(subtitle.textFormat, Text.PlainText)
    }
}
