import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/TextBody.js" as TextBody
import "Rows.js" as Rows

// The voice note strip on its own over the backend double's scripted voice row: played bars,
// bar heights and widths, seeking by pointer, keys and accessibility, the speed button, the
// play button, and the strip inside a bubble with its duration label and transcript.
ZbTestCase {
    id: testCase
    name: "VoiceNote"
    when: windowShown

    property var backend: null
    readonly property double t: 1767225600000

    Window {
        id: stage
        width: 900
        height: 600
        visible: true
        color: "#0c1220"
    }

    Component {
        id: backendComponent
        ChatBackend {}
    }

    Component {
        id: stripComponent
        VoiceNote {}
    }

    Component {
        id: hostComponent
        BubbleHost {}
    }

    Component {
        id: waveformComponent
        VoiceWaveform {}
    }

    SignalSpy {
        id: seekSpy
        signalName: "seekRequested"
    }

    SignalSpy {
        id: buttonSpy
    }

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
        backend.language = "en"
        stage.requestActivate()
        tryCompare(stage, "active", true)
    }

    function script(rows) {
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages(rows, rows.length)
        backend.reload()
    }

    // A strip over row 0, a voice note with `peaks`, watched by the seek spy.
    function strip(properties, peaks) {
        script([Rows.voice(t, false, { voice_peaks: peaks || [] })])
        const made = createTemporaryObject(stripComponent, stage.contentItem,
            Object.assign({ backend: backend, messageIndex: 0, x: 20, y: 20 }, properties || {}))
        seekSpy.clear()
        seekSpy.target = made
        return made
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found !== null, "no " + name)
        return found
    }

    // The 32 bars as the waveform draws them, left to right: where and whether played.
    function bars(item) {
        const waveform = child(item, "waveform")
        const found = []
        for (let k = 0; k < waveform.barCount; ++k)
            found.push({ rect: waveform.barRect(k), played: waveform.barPlayed(k) })
        return found
    }

    // The window's picture now.
    function picture() {
        return grabImage(stage.contentItem)
    }

    // The colour drawn at (x, y) of `item` in the window's picture `image`.
    function drawnAt(image, item, x, y) {
        const at = item.mapToItem(stage.contentItem, x, y)
        return image.pixel(Math.floor(at.x), Math.floor(at.y))
    }

    // `colour` drawn at `opacity` over `under`.
    function blended(colour, opacity, under) {
        const c = Qt.color(colour)
        const u = Qt.color(under)
        return Qt.rgba(c.r * opacity + u.r * (1 - opacity), c.g * opacity + u.g * (1 - opacity),
                       c.b * opacity + u.b * (1 - opacity), 1)
    }

    function compareColour(actual, expected, what) {
        const e = Qt.color(expected)
        const near = (a, b) => Math.abs(a - b) <= 3 / 255
        verify(near(actual.r, e.r) && near(actual.g, e.g) && near(actual.b, e.b),
               what + ": " + actual + " instead of " + e)
    }

    function lastSeek() {
        return seekSpy.signalArguments[seekSpy.count - 1][0]
    }

    // Bars.

    function test_played_bars_follow_the_progress_data() {
        return [
            { tag: "0", progress: 0, played: 1 },
            { tag: "1/31", progress: 1 / 31, played: 2 },
            { tag: "0.5", progress: 0.5, played: 16 },
            { tag: "1", progress: 1, played: 32 },
        ]
    }

    function test_played_bars_follow_the_progress(data) {
        const made = strip({ progress: data.progress, accentColor: "#4DA3FF",
                             secondaryColor: "#A9B7CB" }, [40, 40, 40])
        const all = bars(made)
        compare(all.length, 32)
        const waveform = child(made, "waveform")
        waitForRendering(made)
        const image = picture()
        for (let k = 0; k < 32; ++k) {
            const played = k < data.played
            compare(all[k].played, played, "bar " + k)
            const rect = all[k].rect
            compareColour(drawnAt(image, waveform, rect.x + rect.width / 2,
                                  rect.y + rect.height / 2),
                          played ? "#4DA3FF" : blended("#A9B7CB", 0.48, stage.color), "bar " + k)
        }
    }

    function test_bar_heights_clamp_the_scaled_peaks() {
        const peaks = [0, 4, 32, 33, 255, -7]
        const made = strip({}, peaks)
        const all = bars(made)
        const expected = [3, 3, 23.68, 24, 24, 3]
        for (let k = 0; k < expected.length; ++k) {
            fuzzyCompare(all[k].rect.height, expected[k], 1e-9, "peak " + peaks[k])
            fuzzyCompare(all[k].rect.y, (28 - expected[k]) / 2, 1e-9, "centred, peak " + peaks[k])
        }
        // Past the scripted peaks the double answers 3, which scales below the floor.
        compare(all[31].rect.height, 3)
        // What is drawn: the background just above a bar of 3 and within the tallest.
        const waveform = child(made, "waveform")
        waitForRendering(made)
        const image = picture()
        const low = all[0].rect
        const high = all[4].rect
        compareColour(drawnAt(image, waveform, low.x + low.width / 2, low.y - 2), stage.color,
                      "above 3")
        compareColour(drawnAt(image, waveform, high.x + high.width / 2, high.y + 1.5),
                      blended("#A9B7CB", 0.48, stage.color), "top of 24")
    }

    function test_bar_widths_share_the_waveform_data() {
        return [
            { tag: "widest in a bubble", width: 340, bar: 5.4375 },
            { tag: "implicit", width: 350, bar: 5.75 },
            { tag: "waveform 62 wide", width: 166, bar: 0 },
            { tag: "narrower still", width: 120, bar: 0 },
        ]
    }

    function test_bar_widths_share_the_waveform(data) {
        const made = strip({ width: data.width })
        const all = bars(made)
        for (let k = 0; k < all.length; ++k) {
            fuzzyCompare(all[k].rect.width, data.bar, 1e-9)
            fuzzyCompare(all[k].rect.x, k * (data.bar + 2), 1e-9)
        }
        if (data.bar > 0)
            fuzzyCompare(child(made, "waveform").width, 32 * data.bar + 62, 1e-9)
    }

    // Input no backend gives, drawn all the same: no peaks, more peaks than bars, peaks and
    // progress that are no numbers.
    function test_the_waveform_draws_bad_input_safely_data() {
        const many = []
        for (let i = 0; i < 500; ++i)
            many.push(100)
        return [
            { tag: "no peaks", peaks: [], progress: 0.5, height: 3, played: 16 },
            { tag: "more peaks than bars", peaks: many, progress: 1, height: 24, played: 32 },
            { tag: "peaks that are no numbers", peaks: [NaN, NaN], progress: 0, height: 3,
              played: 1 },
            { tag: "progress no number", peaks: [20], progress: NaN, height: 14.8, played: 0 },
            { tag: "progress below 0", peaks: [20], progress: -0.5, height: 14.8, played: 0 },
            { tag: "progress infinite", peaks: [20], progress: Infinity, height: 14.8, played: 32 },
        ]
    }

    function test_the_waveform_draws_bad_input_safely(data) {
        const waveform = createTemporaryObject(waveformComponent, stage.contentItem,
                                               { x: 20, y: 20, width: 300, height: 28 })
        waveform.peaks = data.peaks
        waveform.progress = data.progress
        compare(waveform.barCount, 32)
        fuzzyCompare(waveform.barRect(0).height, data.height, 1e-9)
        let played = 0
        for (let k = 0; k < waveform.barCount; ++k)
            played += waveform.barPlayed(k) ? 1 : 0
        compare(played, data.played)
        compare(waveform.barRect(-1).width, 0, "no bar before the first")
        compare(waveform.barRect(32).width, 0, "no bar after the last")
        compare(waveform.barPlayed(32), false)
        waitForRendering(waveform)
        const rect = waveform.barRect(0)
        compareColour(drawnAt(picture(), waveform, rect.x + rect.width / 2, 14),
                      data.played > 0 ? waveform.playedColor
                                      : blended(waveform.unplayedColor, 0.48, stage.color),
                      "bar 0")
    }

    // The picture follows the progress as a bar turns, and the focus frame with the focus.
    function test_the_picture_follows_the_progress_and_the_focus() {
        const made = strip({ progress: 0, primaryColor: "#FFFFFF", accentColor: "#4DA3FF",
                             secondaryColor: "#A9B7CB" })
        const waveform = child(made, "waveform")
        const rect = bars(made)[10].rect
        const centre = image => drawnAt(image, waveform, rect.x + rect.width / 2,
                                        rect.y + rect.height / 2)
        waitForRendering(made)
        compareColour(centre(picture()), blended("#A9B7CB", 0.48, stage.color), "at 0")
        made.progress = 10 / 31
        waitForRendering(made)
        compareColour(centre(picture()), "#4DA3FF", "at 10/31")
        compareColour(drawnAt(picture(), waveform, waveform.width / 2, 0.5), stage.color,
                      "no frame")
        child(made, "voiceSeek").forceActiveFocus()
        waitForRendering(made)
        compareColour(drawnAt(picture(), waveform, waveform.width / 2, 0.5), "#FFFFFF", "frame")
    }

    function test_a_hidden_strip_has_no_bars_and_reads_no_peaks() {
        script([Rows.voice(t, false, { voice_peaks: [9] })])
        backend.clear_reads()
        const made = createTemporaryObject(stripComponent, stage.contentItem,
                                           { backend: backend, messageIndex: 0, visible: false })
        compare(made.peaks.length, 0)
        compare(backend.reads("message_voice_peak"), 0)
        made.visible = true
        compare(made.peaks.length, 32)
        compare(backend.reads("message_voice_peak"), 32)
        made.progress = 0.5
        made.playing = true
        made.playbackSpeed = 2
        compare(backend.reads("message_voice_peak"), 32)
        made.contentStamp = "2"
        compare(backend.reads("message_voice_peak"), 64)
        made.visible = false
        compare(made.peaks.length, 0)
    }

    // Seeking.

    function test_the_pointer_seeks_only_with_the_button_held() {
        const made = strip({ progress: 0.3 })
        const seek = child(made, "voiceSeek")
        mouseMove(seek, seek.width / 2, seek.height / 2)
        compare(seekSpy.count, 0, "hover seeks nothing")
        mousePress(seek, 0, seek.height / 2)
        compare(seekSpy.count, 1)
        compare(lastSeek(), 0)
        mouseMove(seek, seek.width / 4, seek.height / 2)
        // Pointer positions are whole pixels.
        fuzzyCompare(lastSeek(), 0.25, 1 / seek.width)
        mouseMove(seek, seek.width + 80, seek.height / 2)
        compare(lastSeek(), 1)
        mouseRelease(seek, seek.width + 80, seek.height / 2)
        const count = seekSpy.count
        mouseMove(seek, 10, seek.height / 2)
        compare(seekSpy.count, count, "no seek after the release")
    }

    function test_keys_step_from_the_hosts_progress_data() {
        return [
            { tag: "Right at 0.98", progress: 0.98, key: Qt.Key_Right, value: 1 },
            { tag: "Left at 0.02", progress: 0.02, key: Qt.Key_Left, value: 0 },
            { tag: "Right at 1", progress: 1, key: Qt.Key_Right, value: 1 },
            { tag: "Left at 0.5", progress: 0.5, key: Qt.Key_Left, value: 0.45 },
            { tag: "Home", progress: 0.6, key: Qt.Key_Home, value: 0 },
            { tag: "End", progress: 0.6, key: Qt.Key_End, value: 1 },
        ]
    }

    function test_keys_step_from_the_hosts_progress(data) {
        const made = strip({ progress: data.progress })
        const seek = child(made, "voiceSeek")
        seek.forceActiveFocus()
        keyClick(data.key)
        compare(seekSpy.count, 1)
        fuzzyCompare(lastSeek(), data.value, 1e-9)
        // The next step starts again from the host's value, not from the last request.
        keyClick(data.key)
        compare(seekSpy.count, 2)
        fuzzyCompare(lastSeek(), data.value, 1e-9)
    }

    function test_the_waveform_is_the_one_slider() {
        const made = strip({ progress: 0.5 })
        const seek = child(made, "voiceSeek")
        compare(a11y.role(seek), "Slider")
        compare(a11y.name(seek), "Playback position")
        verify(a11y.perform(seek, "Increase"))
        fuzzyCompare(lastSeek(), 0.55, 1e-9)
        verify(a11y.perform(seek, "Decrease"))
        fuzzyCompare(lastSeek(), 0.45, 1e-9)
        for (const [progress, text] of [[0, "0%"], [0.125, "13%"], [1, "100%"]]) {
            made.progress = progress
            compare(a11y.description(seek), text)
        }
    }

    // Buttons.

    function test_the_speed_button_data() {
        return [
            { tag: "1.0", speed: 1.0, text: "1×", name: "Playback speed 1×", accent: false },
            { tag: "1.5", speed: 1.5, text: "1.5×", name: "Playback speed 1.5×", accent: true },
            { tag: "2.0", speed: 2.0, text: "2×", name: "Playback speed 2×", accent: true },
        ]
    }

    function test_the_speed_button(data) {
        const made = strip({ playbackSpeed: data.speed, primaryColor: "#FFFFFF",
                             accentColor: "#4DA3FF", secondaryColor: "#A9B7CB" })
        const button = child(made, "speedButton")
        const text = child(made, "speedText")
        const area = child(made, "voiceSpeed")
        const colour = data.accent ? "#4DA3FF" : "#A9B7CB"
        compare(text.text, data.text)
        verify(Qt.colorEqual(text.color, colour))
        verify(Qt.colorEqual(button.border.color, colour))
        compare(button.border.width, 1)
        compare(a11y.name(area), data.name)
        area.forceActiveFocus()
        verify(Qt.colorEqual(button.border.color, "#FFFFFF"))
        compare(button.border.width, 2)
    }

    function test_the_buttons_answer_click_keys_and_press_action_data() {
        return [
            { tag: "play", area: "voicePlay", signal: "playRequested" },
            { tag: "speed", area: "voiceSpeed", signal: "speedRequested" },
        ]
    }

    function test_the_buttons_answer_click_keys_and_press_action(data) {
        const made = strip()
        const area = child(made, data.area)
        const spy = buttonSpy
        spy.clear()
        spy.target = made
        spy.signalName = data.signal
        mouseClick(area, 2, 2)
        compare(spy.count, 1, "a click, also in a corner")
        area.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        compare(spy.count, 3)
        keyClick(Qt.Key_Enter)
        compare(spy.count, 3, "the keypad Enter is not theirs")
        verify(a11y.press(area))
        compare(spy.count, 4)
        compare(seekSpy.count, 0)
    }

    function test_the_play_button_shows_the_state() {
        const made = strip({ playLabel: "Play", pauseLabel: "Pause" })
        const glyph = child(made, "playGlyph")
        const area = child(made, "voicePlay")
        compare(glyph.text, "▶")
        compare(glyph.font.pixelSize, 15)
        compare(glyph.anchors.horizontalCenterOffset, 1)
        compare(a11y.name(area), "Play")
        made.playing = true
        compare(glyph.text, "Ⅱ")
        compare(glyph.font.pixelSize, 14)
        compare(glyph.anchors.horizontalCenterOffset, 0)
        compare(a11y.name(area), "Pause")
    }

    // Inside the bubble.

    function test_the_duration_label_drops_the_play_glyph_data() {
        return [
            { tag: "glyph, blanks and a tab", body: "▶ \t Голосовое сообщение · 00:07",
              label: "Голосовое сообщение · 00:07" },
            { tag: "a blank before the glyph", body: " ▶ x", label: " ▶ x" },
            { tag: "the glyph alone", body: "▶", label: "" },
        ]
    }

    function test_the_duration_label_drops_the_play_glyph(data) {
        script([Rows.voice(t, false, { body: data.body })])
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 800, height: 400 })
        host.load()
        const row = host.row(0)
        compare(child(row, "voiceNote").durationLabel, data.label)
        compare(child(row, "durationText").text, data.label)
    }

    function test_a_voice_row_reads_its_peaks_once_per_stamp() {
        script([Rows.voice(t, false, { voice_peaks: [10, 20] }),
                Rows.text(t + Rows.minute, true, "ok")])
        backend.clear_reads()
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 800, height: 400 })
        host.load()
        compare(backend.reads("message_voice_peak"), 32, "only the voice row has bars")
        host.row(0).voiceProgress = 0.7
        compare(backend.reads("message_voice_peak"), 32)
        host.restamp(0, "changed")
        compare(backend.reads("message_voice_peak"), 64)
        fuzzyCompare(bars(child(host.row(0), "voiceNote"))[1].rect.height, 14.8, 1e-9)
    }

    function test_a_transcript_appears_with_the_revision() {
        script([Rows.voice(t, false)])
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 800, height: 400 })
        host.load()
        const row = host.row(0)
        const bubble = child(row, "bubble")
        compare(findChild(row, "transcriptView"), null, "no transcript, nothing made for one")
        compare(bubble.height, 74)
        // The transcript is stored; no stamp changes, only the revision.
        script([Rows.voice(t, false, { transcript: "раз <b>два</b>" })])
        backend.transcript_revision = backend.transcript_revision + 1
        const view = child(row, "transcriptView")
        verify(view.visible)
        compare(view.text, "раз <b>два</b>")
        compare(view.textFormat, Text.PlainText)
        compare(view.mapToItem(bubble, 0, 0), Qt.point(12, 54))
        compare(view.width, bubble.width - 24)
        compare(bubble.height, 74 + view.implicitHeight + 14)
    }

    // Under the pointer the transcript turns into its selectable editor, which draws the same
    // text in the same place, and back when the pointer leaves.
    function test_the_pointer_makes_the_transcript_selectable() {
        const words = "Встречаемся у входа в десять, я возьму ключи и документы для всех"
        script([Rows.voice(t, false, { transcript: words })])
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 800, height: 400 })
        host.load()
        const row = host.row(0)
        const bubble = child(row, "bubble")
        const view = child(row, "transcriptView")
        const height = bubble.height
        // The transcript's lines as drawn, pixel by pixel.
        const drawn = () => {
            const image = picture()
            const pixels = []
            for (let y = 0; y < view.height; ++y) {
                for (let x = 0; x < view.width; ++x)
                    pixels.push(String(drawnAt(image, view, x, y)))
            }
            return pixels
        }
        waitForRendering(bubble)
        const before = drawn()
        const editor = TextBody.transcript(testCase, row)
        verify(!view.visible)
        compare(editor.text, words)
        compare(editor.textFormat, TextEdit.PlainText)
        verify(editor.readOnly)
        compare(editor.implicitHeight, view.implicitHeight)
        compare(editor.lineCount, view.lineCount)
        compare(bubble.height, height)
        waitForRendering(bubble)
        const after = drawn()
        verify(after.some(pixel => pixel !== after[0]), "text is drawn")
        verify(after.every((pixel, at) => pixel === before[at]), "the editor draws what the text drew")
        mouseMove(stage.contentItem, 880, 580)
        tryVerify(() => findChild(row, "transcript") === null)
        verify(view.visible)
    }
}
