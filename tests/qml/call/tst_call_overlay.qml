import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "Call.js" as Call

// The call overlay as the user sees it: when it covers the window, its colours by the call's
// direction, the phase line with the clock, the state of both microphones, the title and the
// initials, its pulses and entrance, its size, and what the walkers find on it.
ZbTestCase {
    id: testCase
    name: "CallOverlay"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
    }

    // Sets the call flags and lets the card's positioners place what they now show.
    function show(flags) {
        Call.show(backend, flags)
        for (const name of ["callColumn", "callControls", "muteButton", "answerButton",
                            "hangupButton"]) {
            const item = name.endsWith("Button") ? part(name).parent : part(name)
            if (isPolishScheduled(item))
                verify(waitForItemPolished(item))
        }
    }

    function part(name) {
        const item = NewChat.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function colourIs(actual, expected, what) {
        verify(Qt.colorEqual(actual, expected), what + ": " + actual + " instead of " + expected)
    }

    function test_visibility_data() {
        const rows = []
        for (const activated of [false, true]) {
            for (const active of [false, true]) {
                for (const incoming of [false, true])
                    rows.push({ tag: [activated, active, incoming].map(Number).join(""),
                                activated: activated, active: active, incoming: incoming })
            }
        }
        return rows
    }

    // activated × call_active × incoming_call, after a first showing has made the overlay.
    function test_visibility(data) {
        show({ call_active: true })
        backend.activated = data.activated
        backend.call_active = data.active
        backend.incoming_call = data.incoming
        const shown = data.activated && (data.active || data.incoming)
        compare(part("callBackdrop").visible, shown)
        compare(MainWindow.itemNamed(window, "callLayer").visible, shown)
        compare(part("callCard").opacity, shown ? 1 : 0)
    }

    function test_colours_follow_the_direction_data() {
        return [
            { tag: "incoming", active: false, incoming: true, backdrop: "#f0172e32",
              border: "#397e70", halo: "#254d45", phase: "accent" },
            { tag: "call", active: true, incoming: false, backdrop: "#f012202e",
              border: "#31526d", halo: "#233e55", phase: "#b8c4cf" },
            { tag: "answered, still incoming", active: true, incoming: true,
              backdrop: "#f0172e32", border: "#397e70", halo: "#254d45", phase: "accent" },
        ]
    }

    function test_colours_follow_the_direction(data) {
        show({ call_active: data.active, incoming_call: data.incoming })
        tryVerify(() => Qt.colorEqual(part("callBackdrop").color, data.backdrop), 1000)
        colourIs(part("callCard").border.color, data.border, "border")
        colourIs(part("callHalo").color, data.halo, "halo")
        colourIs(part("callPhaseLine").color, data.phase === "accent" ? window.accent : data.phase,
                 "phase line")
        // Fixed colours, whatever the theme.
        backend.theme = "dark"
        colourIs(part("callCard").color, "#e6172a3a", "card")
        colourIs(part("callCard").border.color, data.border, "border, dark")
        if (data.phase === "accent")
            colourIs(part("callPhaseLine").color, "#8291FF", "phase line, dark")
    }

    function test_the_backdrop_colour_animates_even_under_reduced_motion_data() {
        return [{ tag: "reduced", reduced: true }, { tag: "full", reduced: false }]
    }

    function test_the_backdrop_colour_animates_even_under_reduced_motion(data) {
        backend.reduced_motion = data.reduced
        show({ call_active: true, incoming_call: true })
        tryVerify(() => Qt.colorEqual(part("callBackdrop").color, "#f0172e32"), 1000)
        const started = Date.now()
        backend.incoming_call = false
        colourIs(part("callBackdrop").color, "#f0172e32", "the fade starts at the old colour")
        tryVerify(() => Qt.colorEqual(part("callBackdrop").color, "#f012202e"), 1000)
        const took = Date.now() - started
        // Frames and polling blur the span; the two durations stay apart.
        verify(data.reduced ? took < 180 : took >= 180 && took < 800, "faded in " + took + " ms")
    }

    function test_the_phase_line_data() {
        return [
            { tag: "incoming", flags: { incoming_call: true, call_state: "Нет активного звонка" },
              seconds: 9, language: "ru", text: "Входящий аудиозвонок" },
            { tag: "incoming, English", flags: { incoming_call: true }, seconds: 0,
              language: "en", text: "Incoming audio call" },
            { tag: "incoming while active", flags: { incoming_call: true, call_active: true,
              call_state: "Соединение установлено" }, seconds: 5, language: "ru",
              text: "Входящий аудиозвонок" },
            // The clock counts from the connection: a ringing call shows none.
            { tag: "dialing", flags: { call_active: true, call_phase: "dialing",
              call_state: "Вызываем собеседника…" }, seconds: 0, language: "ru",
              text: "Вызываем собеседника…" },
            { tag: "the peer answered", flags: { call_active: true, call_phase: "connecting",
              call_state: "Собеседник ответил" }, seconds: 0, language: "ru",
              text: "Собеседник ответил" },
            { tag: "connected this moment", flags: { call_active: true, call_phase: "connected",
              call_state: "Соединение установлено" }, seconds: 0, language: "ru",
              text: "Соединение установлено · 00:00" },
            { tag: "connected, English", flags: { call_active: true, call_phase: "connected",
              call_state: "Соединение установлено" }, seconds: 65, language: "en",
              text: "Соединение установлено · 01:05" },
            { tag: "an hour", flags: { call_active: true, call_phase: "connected",
              call_state: "Соединение установлено" }, seconds: 3600, language: "ru",
              text: "Соединение установлено · 60:00" },
            { tag: "closing after the connection", flags: { call_active: true,
              call_phase: "ending", call_state: "Завершаем звонок…" }, seconds: 12,
              language: "ru", text: "Завершаем звонок… · 00:12" },
        ]
    }

    function test_the_phase_line(data) {
        backend.language = data.language
        show(data.flags)
        // The count of this call so far: starting it set it to 0.
        window.callSeconds = data.seconds
        compare(part("callPhaseLine").text, data.text)
    }

    function test_the_clock_runs_in_the_phase_line() {
        show(Call.kSituations.connected)
        window.callSeconds = 59
        compare(part("callPhaseLine").text, "Соединение установлено · 00:59")
        window.callSeconds = 60
        compare(part("callPhaseLine").text, "Соединение установлено · 01:00")
    }

    function test_the_voice_status_data() {
        const red = "#ff9aa2"
        const green = "#6fc9a8"
        const grey = "#8e9ba8"
        return [
            { tag: "silent", flags: {}, ru: "Собеседник не говорит",
              en: "The contact is silent", colour: grey },
            { tag: "speaking", flags: { call_peer_speaking: true }, ru: "Собеседник говорит",
              en: "The contact is speaking", colour: green },
            { tag: "peer muted", flags: { call_peer_muted: true },
              ru: "Собеседник выключил микрофон", en: "The contact is muted", colour: red },
            { tag: "muted", flags: { call_muted: true }, ru: "Ваш микрофон выключен",
              en: "Your microphone is muted", colour: red },
            { tag: "muted while the peer speaks", flags: { call_muted: true,
              call_peer_speaking: true }, ru: "Ваш микрофон выключен",
              en: "Your microphone is muted", colour: green },
            { tag: "peer muted and speaking", flags: { call_peer_muted: true,
              call_peer_speaking: true }, ru: "Собеседник выключил микрофон",
              en: "The contact is muted", colour: green },
            { tag: "both muted", flags: { call_muted: true, call_peer_muted: true },
              ru: "Ваш микрофон выключен", en: "Your microphone is muted", colour: red },
        ]
    }

    function test_the_voice_status(data) {
        const flags = Object.assign({ call_active: true }, data.flags)
        show(flags)
        const line = part("callVoiceStatus")
        verify(line.visible)
        compare(line.text, data.ru)
        colourIs(line.color, data.colour, "colour")
        backend.language = "en"
        compare(line.text, data.en)
    }

    function test_the_voice_status_is_hidden_while_only_ringing() {
        show(Call.kSituations.incoming)
        verify(!part("callVoiceStatus").visible)
        backend.call_active = true
        verify(part("callVoiceStatus").visible)
    }

    function test_title_and_initials_data() {
        return [
            { tag: "empty", title: "", shown: "Защищённый звонок", shownEn: "Secure call",
              initials: "?" },
            { tag: "two letters", title: "ab", shown: "ab", initials: "AB" },
            { tag: "one letter", title: "я", shown: "я", initials: "Я" },
            { tag: "beyond the BMP first", title: "😀x", shown: "😀x", initials: "😀" },
            { tag: "beyond the BMP second", title: "a😀", shown: "a😀", initials: "A" },
            { tag: "a name", title: "Анна Смирнова", shown: "Анна Смирнова", initials: "АН" },
        ]
    }

    function test_title_and_initials(data) {
        backend.selected_title = data.title
        show(Call.kSituations.incoming)
        compare(part("callTitle").text, data.shown)
        compare(part("callAvatar").initials, data.initials)
        backend.language = "en"
        compare(part("callTitle").text, data.shownEn || data.shown)
    }

    // Another conversation opened while a call rings or runs leaves the card naming the call's.
    function test_the_title_stays_with_the_call() {
        backend.selected_title = "Боб"
        show(Call.kSituations.incoming)
        backend.selected_title = "Вера"
        compare(part("callTitle").text, "Боб")
        compare(part("callAvatar").initials, window.initialsOf("Боб", "?"))
        // Answered: the same call runs on.
        show(Call.kSituations.connected)
        backend.selected_title = "Кэрол"
        compare(part("callTitle").text, "Боб")
        // Over; the next call is the one in the chat open now.
        backend.call_active = false
        backend.incoming_call = false
        show(Call.kSituations.dialing)
        compare(part("callTitle").text, "Кэрол")
    }

    // Which loops run in each situation: the halo while a call rings, the ring while the
    // other party speaks; none under reduced motion.
    function test_the_loops_data() {
        const rows = []
        const situations = [
            { tag: "incoming", flags: Call.kSituations.incoming, halo: true, ring: false },
            { tag: "dialing", flags: Call.kSituations.dialing, halo: true, ring: false },
            { tag: "dialing, peer speaking", flags: Object.assign({ call_peer_speaking: true },
                                                                  Call.kSituations.dialing),
              halo: true, ring: true },
            { tag: "connecting", flags: { call_active: true, call_phase: "connecting" },
              halo: false, ring: false },
            { tag: "connected, peer speaking", flags: Call.kSituations.connected, halo: false,
              ring: true },
            { tag: "answered, still incoming", flags: { call_active: true, incoming_call: true,
              call_phase: "connected" }, halo: true, ring: false },
            { tag: "ending", flags: { call_active: true, call_phase: "ending" }, halo: false,
              ring: false },
        ]
        for (const situation of situations) {
            for (const reduced of [false, true])
                rows.push(Object.assign({}, situation, {
                    tag: situation.tag + (reduced ? ", reduced" : ""), reduced: reduced }))
        }
        return rows
    }

    function test_the_loops(data) {
        backend.reduced_motion = data.reduced
        show(data.flags)
        const halo = part("callHalo").pulse
        const ring = part("callSpeakingRing")
        compare(halo.running, data.halo && !data.reduced, "halo")
        compare(ring.growth.running, data.ring && !data.reduced, "growth")
        compare(ring.fade.running, data.ring && !data.reduced, "fade")
        if (data.reduced) {
            wait(100)
            compare(part("callHalo").scale, 1)
            compare(ring.scale, 1)
            compare(part("callAvatar").scale, 1)
            compare(ring.opacity, data.ring ? 0.75 : 0)
        }
        colourIs(ring.border.color, data.ring ? "#6fc9a8" : "#31526d", "ring border")
        tryVerify(() => Qt.colorEqual(part("callAvatar").avatarColor,
                                      data.ring ? "#34745f" : "#2b5278"), 1000)
    }

    function test_the_halo_pulses_from_where_it_stands() {
        backend.reduced_motion = false
        show(Call.kSituations.dialing)
        const halo = part("callHalo")
        tryVerify(() => halo.scale > 1.03, 1000)
        backend.reduced_motion = true
        const stopped = halo.scale
        verify(stopped > 1.03)
        wait(200)
        compare(halo.scale, stopped, "the pulse stops where it stood")
        backend.call_phase = "connected"
        backend.reduced_motion = false
        wait(100)
        compare(halo.scale, stopped, "an ended pulse leaves the halo as it was")
    }

    function test_the_ring_throbs_while_the_peer_speaks() {
        backend.reduced_motion = false
        show(Call.kSituations.connected)
        const ring = part("callSpeakingRing")
        tryVerify(() => ring.scale > 1.05 && ring.opacity < 0.6, 1000)
        tryCompare(part("callAvatar"), "scale", 1.04, 1000)
        backend.call_peer_speaking = false
        compare(ring.opacity, 0)
        tryCompare(part("callAvatar"), "scale", 1, 1000)
    }

    function test_the_card_grows_only_on_entry() {
        backend.reduced_motion = false
        show(Call.kSituations.incoming)
        const card = part("callCard")
        verify(card.scale < 1, "starts small: " + card.scale)
        tryCompare(card, "scale", 1, 1000)
        // Answering: active before the offer clears, so the card stays as it is.
        backend.call_active = true
        backend.incoming_call = false
        compare(card.scale, 1)
        wait(50)
        compare(card.scale, 1)
    }

    function test_the_card_stands_still_under_reduced_motion() {
        show(Call.kSituations.incoming)
        const card = part("callCard")
        compare(card.scale, 1)
        backend.incoming_call = false
        backend.incoming_call = true
        compare(card.scale, 1)
    }

    function test_the_card_size_data() {
        return [
            { tag: "minimum", width: 780, height: 520, card: [520, 456] },
            { tag: "default", width: 1180, height: 760, card: [520, 640] },
            { tag: "large", width: 1600, height: 1000, card: [520, 640] },
        ]
    }

    function test_the_card_size(data) {
        window.width = data.width
        window.height = data.height
        show(Call.kSituations.connected)
        const card = part("callCard")
        compare([card.width, card.height], data.card)
        compare(card.radius, 28)
        const centre = card.mapToItem(window.contentItem, card.width / 2, card.height / 2)
        compare([centre.x, centre.y], [data.width / 2, data.height / 2])
    }

    // An item's rectangle in another item's coordinates, the transforms between them included.
    function box(item, within) {
        const from = item.mapToItem(within, 0, 0)
        const to = item.mapToItem(within, item.width, item.height)
        return { left: from.x, top: from.y, right: to.x, bottom: to.y,
                 width: to.x - from.x, height: to.y - from.y }
    }

    function inside(inner, outer, what) {
        const slack = 0.01
        verify(inner.left >= -slack && inner.top >= -slack && inner.right <= outer.width + slack
               && inner.bottom <= outer.height + slack,
               what + " at " + JSON.stringify(inner) + " leaves " + outer.width + " x "
               + outer.height)
    }

    function test_the_card_holds_all_it_shows_data() {
        const rows = []
        for (const size of [{ tag: "minimum", width: 780, height: 520, fits: false },
                            { tag: "default", width: 1180, height: 760, fits: true }]) {
            for (const situation of ["incoming", "dialing", "connected", "muted"]) {
                for (const language of ["ru", "en"]) {
                    const tag = [situation, size.tag, language].join(", ")
                    rows.push(Object.assign({}, size, { tag: tag, situation: situation,
                                                        language: language }))
                }
            }
        }
        return rows
    }

    // A low window draws the card's content smaller, as one piece, so that the call buttons
    // and their labels stay on the card; a window where the column fits draws it as laid out.
    function test_the_card_holds_all_it_shows(data) {
        window.width = data.width
        window.height = data.height
        backend.language = data.language
        show(Call.kSituations[data.situation])
        const card = part("callCard")
        const column = part("callColumn")
        const fit = part("callContent").fit
        if (data.fits) {
            compare(fit, 1)
            const laidOut = box(column, card)
            compare([laidOut.left, laidOut.top, laidOut.right, laidOut.bottom],
                    [38, 38, card.width - 38, card.height - 38])
        } else {
            verify(fit < 1, "drawn at " + fit)
            // Just small enough: the column's content fills the card less its margins.
            const controls = box(part("callControls"), card)
            verify(Math.abs(controls.bottom - (card.height - 38)) < 0.5,
                   "the buttons end at " + controls.bottom)
        }
        let faces = 0
        for (const name of ["muteButton", "answerButton", "hangupButton"]) {
            if (!part(name).parent.visible)
                continue
            ++faces
            const face = box(part(name), card)
            compare(Math.round(face.width), Math.round(62 * fit), name + " width")
            compare(Math.round(face.height), Math.round(62 * fit), name + " height")
            for (const item of [part(name), part(name + "Label")]) {
                verify(item.visible, item.objectName)
                inside(box(item, card), card, item.objectName + " on the card")
                inside(box(item, window.contentItem), window.contentItem,
                       item.objectName + " in the window")
            }
        }
        compare(faces, 2, "faces shown")
        // The halo and the avatar keep their places relative to each other.
        const halo = box(part("callHalo"), card)
        const avatarBox = part("callAvatarBox")
        const avatar = box(avatarBox, card)
        compare(Math.round(halo.width), Math.round(188 * fit))
        compare(Math.round(avatar.width), Math.round(136 * fit))
        verify(Math.abs((halo.left + halo.right) - (avatar.left + avatar.right)) < 0.5,
               "the halo centred under the avatar")
        const laidOutOffset = 78 + 94 - (column.y + avatarBox.y + 68)
        const drawnOffset = (halo.top + halo.bottom - avatar.top - avatar.bottom) / 2
        verify(Math.abs(drawnOffset - laidOutOffset * fit) < 0.5,
               "the halo " + drawnOffset + " below the avatar's centre")
    }

    // At the smallest window the faces still answer the keyboard, the pointer at their centre
    // and the accessibility press.
    function test_the_buttons_act_at_the_minimum_size() {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
        show({ call_active: true, incoming_call: true })
        verify(part("callContent").fit < 1)
        const expected = { muteMouse: "toggle_call_mute", answerMouse: "answer_incoming_call",
                           hangupMouse: "reject_incoming_call" }
        const actions = () => backend.calls().filter(call => call.name !== "play_ui_sound"
                                                             && call.name !== "refresh_call_state")
                                             .map(call => call.name)
        for (const name of ["muteMouse", "answerMouse", "hangupMouse"]) {
            keyClick(Qt.Key_Tab)
            verify(part(name).activeFocus, name + " has the focus")
            backend.clear_calls()
            keyClick(Qt.Key_Space)
            const area = part(name)
            const centre = area.mapToItem(window.contentItem, area.width / 2, area.height / 2)
            verify(centre.x < window.width && centre.y < window.height, name + " in the window")
            mouseClick(window.contentItem, centre.x, centre.y)
            verify(a11y.press(area), name)
            compare(actions(), [expected[name], expected[name], expected[name]], name)
        }
    }

    function test_a_long_title_runs_past_the_card() {
        backend.selected_title = "Очень длинное название беседы, которое никак не помещается"
        show(Call.kSituations.incoming)
        const card = part("callCard")
        const title = part("callTitle")
        const left = title.mapToItem(card, 0, 0).x
        const right = title.mapToItem(card, title.width, 0).x
        verify(left < 0 && right > card.width, "from " + left + " to " + right)
        compare(Math.round(left + right), Math.round(card.width), "centred")
        verify(!title.truncated)
        compare(title.lineCount, 1)
    }

    function test_the_fixed_texts_follow_the_language_data() {
        return [
            { tag: "ru", language: "ru", label: "ЗАЩИЩЕНО E2EE",
              note: "Ключ звонка создан только на ваших устройствах" },
            { tag: "en", language: "en", label: "SECURED WITH E2EE",
              note: "The call key exists only on your devices" },
        ]
    }

    function test_the_fixed_texts_follow_the_language(data) {
        backend.language = data.language
        show(Call.kSituations.connected)
        const row = part("callEncryptionRow")
        compare(row.children[1].text, data.label)
        compare(String(row.children[0].source),
                "qrc:/qt/qml/Zembrik/Spike/assets/icons/shield-check.svg")
        compare(part("callKeyNote").text, data.note)
    }

    // The overlay does nothing with the pointer: a click on the card or the backdrop leaves
    // the call alone.
    function test_clicks_beside_the_buttons_do_nothing() {
        show(Call.kSituations.incoming)
        backend.clear_calls()
        mouseClick(window.contentItem, 10, 10)
        const card = part("callCard")
        mouseClick(card, 30, 30)
        mouseClick(card, card.width / 2, 60)
        compare(backend.calls().filter(call => call.name !== "play_ui_sound"), [])
    }

    function test_the_walkers_pass_data() {
        const rows = Object.keys(Call.kSituations).map(name => ({ tag: name,
                                                                  flags: Call.kSituations[name] }))
        for (const phase of ["connecting", "ending", "ended"])
            rows.push({ tag: phase, flags: { call_active: true, call_phase: phase } })
        rows.push({ tag: "answered, still incoming", flags: { call_active: true,
                                                              incoming_call: true,
                                                              call_phase: "connected" } })
        return rows
    }

    function test_the_walkers_pass(data) {
        const mark = "<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">"
        backend.fill_texts(mark)
        const flags = Object.assign({}, data.flags)
        delete flags.call_state
        show(flags)
        compare(part("callTitle").text, mark)
        verify(part("callPhaseLine").text.indexOf(data.flags.incoming_call ? "Входящий" : mark)
               === 0)
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y,
                                                         [part("callAvatar").initials]),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
        wait(200)
        compare(networkSpy.refused(), [])
    }
}
