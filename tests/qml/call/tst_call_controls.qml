import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "Call.js" as Call

// The call buttons as the user meets them: which show in each phase and in what order, what
// each asks of the backend, their keys, pointer and accessibility, their press and hover
// feedback, and the microphone switch's two faces.
ZbTestCase {
    id: testCase
    name: "CallControls"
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

    // The column of a face: the face's parent.
    function column(face) {
        return part(face).parent
    }

    // What the interface asked of the backend, the sounds of the window's timers left out.
    function actions() {
        return backend.calls().filter(call => call.name !== "play_ui_sound"
                                              && call.name !== "refresh_call_state")
                              .map(call => call.name)
    }

    function shownColumns() {
        return ["muteButton", "answerButton", "hangupButton"].filter(name => column(name).visible)
    }

    function test_the_columns_of_each_phase_data() {
        return [
            { tag: "incoming", flags: { incoming_call: true, call_phase: "incoming" },
              columns: ["answerButton", "hangupButton"], label: "Отклонить",
              name: "Отклонить звонок", acts: "reject_incoming_call" },
            { tag: "dialing", flags: { call_active: true, call_phase: "dialing" },
              columns: ["muteButton", "hangupButton"], label: "Завершить",
              name: "Завершить звонок", acts: "toggle_call" },
            { tag: "connecting", flags: { call_active: true, call_phase: "connecting" },
              columns: ["muteButton", "hangupButton"], label: "Завершить",
              name: "Завершить звонок", acts: "toggle_call" },
            { tag: "connected", flags: { call_active: true, call_phase: "connected" },
              columns: ["muteButton", "hangupButton"], label: "Завершить",
              name: "Завершить звонок", acts: "toggle_call" },
            { tag: "ending", flags: { call_active: true, call_phase: "ending" },
              columns: ["muteButton", "hangupButton"], label: "Завершить",
              name: "Завершить звонок", acts: "toggle_call" },
            { tag: "declined while stopping", flags: { call_active: true,
              call_phase: "declined" }, columns: ["muteButton", "hangupButton"],
              label: "Завершить", name: "Завершить звонок", acts: "toggle_call" },
            { tag: "active and incoming", flags: { call_active: true, incoming_call: true,
              call_phase: "connected" }, columns: ["muteButton", "answerButton", "hangupButton"],
              label: "Отклонить", name: "Отклонить звонок", acts: "reject_incoming_call" },
        ]
    }

    function test_the_columns_of_each_phase(data) {
        show(data.flags)
        compare(shownColumns(), data.columns)
        compare(part("hangupButtonLabel").text, data.label)
        compare(a11y.name(part("hangupMouse")), data.name)
        // Left to right, 28 apart, the group centred on the card.
        const row = part("callControls")
        let right = null
        for (const name of data.columns) {
            const shown = column(name)
            if (right !== null)
                compare(shown.x - right, 28, name)
            right = shown.x + shown.width
        }
        compare(row.width, right)
        const card = part("callCard")
        const centre = row.mapToItem(card, row.width / 2, 0).x
        verify(Math.abs(centre - card.width / 2) < 0.5, "centred at " + centre)
        backend.clear_calls()
        mouseClick(part("hangupMouse"))
        compare(actions(), [data.acts])
    }

    // The handler asks whether the call still rings at the click, not at the last repaint.
    function test_decline_or_end_reads_the_flag_at_the_click_data() {
        return [
            { tag: "rings at the click", before: false, atClick: true,
              acts: "reject_incoming_call" },
            { tag: "stopped ringing just before", before: true, atClick: false,
              acts: "toggle_call" },
        ]
    }

    function test_decline_or_end_reads_the_flag_at_the_click(data) {
        show({ call_active: true, incoming_call: data.before })
        const area = part("hangupMouse")
        mousePress(area)
        backend.incoming_call = data.atClick
        backend.clear_calls()
        mouseRelease(area)
        compare(actions(), [data.acts])
    }

    function test_answer_resets_the_clock_before_it_answers() {
        show(Call.kSituations.incoming)
        window.callSeconds = 42
        const seen = []
        backend.script_handler("answer_incoming_call", () => seen.push(window.callSeconds))
        backend.clear_calls()
        mouseClick(part("answerMouse"))
        compare(seen, [0])
        compare(actions(), ["answer_incoming_call"])
        compare(window.callSeconds, 0)
    }

    function test_answering_swaps_answer_for_the_microphone() {
        show(Call.kSituations.incoming)
        backend.script_handler("answer_incoming_call", () => {
            backend.call_active = true
            backend.incoming_call = false
            backend.call_phase = "connected"
        })
        mouseClick(part("answerMouse"))
        compare(shownColumns(), ["muteButton", "hangupButton"])
        verify(part("callBackdrop").visible)
        compare(part("hangupButtonLabel").text, "Завершить")
    }

    function test_mute_asks_the_backend() {
        show(Call.kSituations.connected)
        backend.clear_calls()
        mouseClick(part("muteMouse"))
        compare(actions(), ["toggle_call_mute"])
        compare(backend.call_muted, false, "the face follows the backend, not the click")
    }

    function test_the_microphone_faces_data() {
        return [
            { tag: "on", muted: false, fill: "#293847", icon: "mic.svg", label: "Микрофон",
              labelEn: "Microphone", name: "Выключить микрофон", nameEn: "Mute microphone" },
            { tag: "off", muted: true, fill: "#ffffff", icon: "volume-x.svg", label: "Включить",
              labelEn: "Unmute", name: "Включить микрофон", nameEn: "Unmute microphone" },
        ]
    }

    function test_the_microphone_faces(data) {
        show({ call_active: true, call_muted: data.muted })
        const face = part("muteButton")
        tryVerify(() => Qt.colorEqual(face.color, data.fill), 1000)
        compare(String(part("muteButtonIcon").source), window.iconRoot + data.icon)
        compare(part("muteButtonLabel").text, data.label)
        compare(a11y.name(part("muteMouse")), data.name)
        backend.language = "en"
        compare(part("muteButtonLabel").text, data.labelEn)
        compare(a11y.name(part("muteMouse")), data.nameEn)
    }

    function test_the_fixed_faces_data() {
        return [
            { tag: "answer", face: "answerButton", fill: "#36a66a", icon: "phone.svg",
              label: ["Ответить", "Answer"], name: ["Ответить", "Answer"] },
            { tag: "decline", face: "hangupButton", fill: "#e85b5b", icon: "x.svg",
              label: ["Отклонить", "Decline"], name: ["Отклонить звонок", "Decline call"] },
        ]
    }

    function test_the_fixed_faces(data) {
        show(Call.kSituations.incoming)
        const face = part(data.face)
        verify(Qt.colorEqual(face.color, data.fill))
        compare([face.width, face.height, face.radius], [62, 62, 31])
        compare(String(part(data.face + "Icon").source), window.iconRoot + data.icon)
        const label = part(data.face + "Label")
        compare(label.text, data.label[0])
        compare(label.font.pixelSize, 11)
        verify(Qt.colorEqual(label.color, "#b8c4cf"))
        compare(a11y.name(part(data.face.replace("Button", "Mouse"))), data.name[0])
        backend.language = "en"
        compare(label.text, data.label[1])
        compare(a11y.name(part(data.face.replace("Button", "Mouse"))), data.name[1])
    }

    function test_the_microphone_fill_fades_only_with_motion_data() {
        return [{ tag: "reduced", reduced: true }, { tag: "full", reduced: false }]
    }

    function test_the_microphone_fill_fades_only_with_motion(data) {
        backend.reduced_motion = data.reduced
        show(Call.kSituations.connected)
        const face = part("muteButton")
        tryVerify(() => Qt.colorEqual(face.color, "#293847"), 1000)
        backend.call_muted = true
        wait(40)
        compare(Qt.colorEqual(face.color, "#ffffff"), data.reduced, String(face.color))
        tryVerify(() => Qt.colorEqual(face.color, "#ffffff"), 1000)
    }

    function test_the_keys_data() {
        return [
            { tag: "Space", key: Qt.Key_Space, modifiers: Qt.NoModifier, acts: true },
            { tag: "Return", key: Qt.Key_Return, modifiers: Qt.NoModifier, acts: true },
            { tag: "keypad Enter", key: Qt.Key_Enter, modifiers: Qt.KeypadModifier, acts: false },
            { tag: "letter", key: Qt.Key_A, modifiers: Qt.NoModifier, acts: false },
        ]
    }

    // Tab walks the shown faces in order; each one's key acts as its click.
    function test_the_keys(data) {
        show({ call_active: true, incoming_call: true })
        const expected = { muteMouse: "toggle_call_mute", answerMouse: "answer_incoming_call",
                           hangupMouse: "reject_incoming_call" }
        for (const name of ["muteMouse", "answerMouse", "hangupMouse"]) {
            keyClick(Qt.Key_Tab)
            verify(part(name).activeFocus, name + " has the focus")
            backend.clear_calls()
            keyClick(data.key, data.modifiers)
            compare(actions(), data.acts ? [expected[name]] : [], name)
        }
        keyClick(Qt.Key_Tab)
        verify(part("muteMouse").activeFocus, "the chain stays on the overlay")
    }

    function test_the_pointer_buttons_data() {
        return [
            { tag: "left", button: Qt.LeftButton, acts: true },
            { tag: "right", button: Qt.RightButton, acts: false },
            { tag: "middle", button: Qt.MiddleButton, acts: false },
        ]
    }

    function test_the_pointer_buttons(data) {
        show({ call_active: true, incoming_call: true })
        backend.clear_calls()
        for (const name of ["muteMouse", "answerMouse", "hangupMouse"])
            mouseClick(part(name), 31, 31, data.button)
        compare(actions(), data.acts ? ["toggle_call_mute", "answer_incoming_call",
                                        "reject_incoming_call"] : [])
    }

    function test_the_corners_of_a_face_are_its_area() {
        show(Call.kSituations.connected)
        backend.clear_calls()
        mouseClick(part("hangupMouse"), 1, 1)
        compare(actions(), ["toggle_call"])
    }

    function test_the_press_action_does_what_a_click_does() {
        show({ call_active: true, incoming_call: true })
        backend.clear_calls()
        for (const name of ["muteMouse", "answerMouse", "hangupMouse"]) {
            compare(a11y.role(part(name)), "Button")
            verify(a11y.press(part(name)), name)
        }
        compare(actions(), ["toggle_call_mute", "answer_incoming_call", "reject_incoming_call"])
    }

    function test_press_and_hover_scales_data() {
        return [
            { tag: "mute", face: "muteButton", hover: 1.05 },
            { tag: "answer", face: "answerButton", hover: 1.06 },
            { tag: "decline", face: "hangupButton", hover: 1.06 },
        ]
    }

    function test_press_and_hover_scales(data) {
        backend.reduced_motion = false
        show({ call_active: true, incoming_call: true })
        const face = part(data.face)
        const area = part(data.face.replace("Button", "Mouse"))
        mouseMove(area, 31, 31)
        tryCompare(face, "scale", data.hover, 1000)
        mousePress(area, 31, 31)
        tryCompare(face, "scale", 0.9, 1000)
        mouseRelease(area, 31, 31, Qt.LeftButton)
        tryCompare(face, "scale", data.hover, 1000)
        mouseMove(window.contentItem, 5, 5)
        tryCompare(face, "scale", 1, 1000)
    }

    function test_no_scale_under_reduced_motion() {
        show({ call_active: true, incoming_call: true })
        for (const name of ["muteButton", "answerButton", "hangupButton"]) {
            const area = part(name.replace("Button", "Mouse"))
            mouseMove(area, 31, 31)
            compare(part(name).scale, 1, name + " under the pointer")
            mousePress(area, 31, 31)
            compare(part(name).scale, 1, name + " pressed")
            // Leaving before the release cancels the click.
            mouseMove(window.contentItem, 5, 5)
            mouseRelease(window.contentItem, 5, 5)
        }
    }
}
