import QtQuick
import QtTest

// The action button's gesture: press, drags to cancel and to lock, release, click, the system's
// cancel and the keyboard; the recording row with its clock, hint and Cancel control; the
// button's looks and animations.
ComposerCase {
    name: "Recording"

    function button() {
        return part("actionButton")
    }

    function mouse() {
        return part("actionMouse")
    }

    function backendCalls() {
        return callNames().filter(name => name !== "play_ui_sound")
    }

    function test_a_press_with_text_starts_nothing_and_the_click_sends() {
        backend.script_result("send_message", true)
        recorderStarts()
        reply("evt-1", "текст")
        typeInto("привет")
        mousePress(mouse(), 20, 20)
        compare(backendCalls(), [])
        compare(window.replyEventId, "evt-1")
        mouseRelease(mouse(), 20, 20)
        compare(calls("send_reply"), [["evt-1", "привет"]])
        compare(calls("start_voice_recording"), [])
    }

    function test_a_press_on_an_empty_composer_starts() {
        recorderStarts()
        reply("evt-1", "текст")
        window.recordingElapsedMs = 4500
        typeInto("  ")
        mousePress(mouse(), 12, 30)
        compare(backendCalls(), ["start_voice_recording"])
        compare(window.replyEventId, "")
        compare(window.replyPreview, "")
        compare(window.recordingElapsedMs, 0)
        compare(window.recordPressX, 12)
        compare(window.recordPressY, 30)
        verify(!window.recordLocked)
        verify(part("recordingRow").visible)
        compare(part("recordingClock").text, "00:00.0")
        // The button moves back to the centre once the reply is gone.
        compare(offsetFromSurface(button()), 0)
        mouseRelease(mouse(), 12, 30)
        compare(backendCalls(), ["start_voice_recording", "finish_voice_recording"])
    }

    // Drags from the press point (20, 20): the strict thresholds, lock over cancel and the
    // lock's one way.
    function test_drags_data() {
        return [
            { tag: "88 px left", moves: [[-88, 0]], cancelling: false, locked: false },
            { tag: "89 px left", moves: [[-89, 0]], cancelling: true, locked: false },
            { tag: "back within 88 px", moves: [[-100, 0], [-88, 0]], cancelling: false,
              locked: false },
            { tag: "72 px up", moves: [[0, -72]], cancelling: false, locked: false },
            { tag: "73 px up", moves: [[0, -73]], cancelling: false, locked: true },
            { tag: "left and up at once", moves: [[-100, -100]], cancelling: false,
              locked: true },
            { tag: "locked, then left", moves: [[0, -80], [-120, 0]], cancelling: false,
              locked: true },
            { tag: "armed, then up", moves: [[-100, 0], [-100, -80]], cancelling: false,
              locked: true },
        ]
    }

    function test_drags(data) {
        recorderStarts()
        mousePress(mouse(), 20, 20)
        for (const [dx, dy] of data.moves)
            mouseMove(mouse(), 20 + dx, 20 + dy, -1, Qt.LeftButton)
        compare(window.recordCancelling, data.cancelling)
        compare(window.recordLocked, data.locked)
        const hint = part("recordingHint")
        compare(hint.text, data.locked ? "Запись закреплена"
                         : data.cancelling ? "Отпустите для отмены"
                                           : "↑ для фиксации · ← отмена")
        verify(Qt.colorEqual(hint.color, data.cancelling ? "#ff8991" : window.textSecondary))
        verify(Qt.colorEqual(button().color, data.cancelling ? "#d95361" : "#e1606a"))
        compare(part("cancelRecording").visible, data.locked)
        const [dx, dy] = data.moves[data.moves.length - 1]
        mouseRelease(mouse(), 20 + dx, 20 + dy)
        // The release carries out the armed cancel, finishes a held recording and leaves a
        // locked one running.
        compare(calls("cancel_voice_recording").length, data.cancelling ? 1 : 0)
        compare(calls("finish_voice_recording").length, data.cancelling || data.locked ? 0 : 1)
        verify(!window.recordCancelling)
        compare(window.recordLocked, data.locked)
    }

    function test_moves_without_a_recording_change_nothing() {
        mousePress(mouse(), 20, 20)
        compare(calls("start_voice_recording").length, 1)
        mouseMove(mouse(), -100, -100, -1, Qt.LeftButton)
        mouseRelease(mouse(), -100, -100)
        verify(!window.recordLocked && !window.recordCancelling)
        compare(backendCalls(), ["start_voice_recording"])
        verify(!part("recordingRow").visible)
    }

    function test_the_system_cancels_the_press_data() {
        return [
            { tag: "holding", locked: false, cancels: 1 },
            { tag: "locked", locked: true, cancels: 0 },
        ]
    }

    function test_the_system_cancels_the_press(data) {
        recorderStarts()
        mousePress(mouse(), 20, 20)
        mouseMove(mouse(), -80, data.locked ? -80 : 20, -1, Qt.LeftButton)
        // The pointer's grab is taken away before the release.
        mouse().canceled()
        compare(calls("cancel_voice_recording").length, data.cancels)
        verify(!window.recordCancelling)
        compare(calls("finish_voice_recording"), [])
    }

    function test_a_press_on_a_locked_recording_finishes_it() {
        recorderStarts()
        mousePress(mouse(), 20, 20)
        mouseMove(mouse(), 20, -60, -1, Qt.LeftButton)
        mouseRelease(mouse(), 20, -60)
        verify(window.recordLocked)
        backend.clear_calls()
        // The backend is still finishing when the release and the click come.
        mousePress(mouse(), 20, 20)
        compare(backendCalls(), ["finish_voice_recording"])
        verify(!window.recordLocked)
        mouseRelease(mouse(), 20, 20)
        compare(backendCalls(), ["finish_voice_recording", "finish_voice_recording"])
    }

    function test_locked_release_over_the_button_clicks_and_finishes() {
        recorderStarts()
        mousePress(mouse(), 20, 20)
        mouseMove(mouse(), 20, -60, -1, Qt.LeftButton)
        mouseMove(mouse(), 20, 20, -1, Qt.LeftButton)
        mouseRelease(mouse(), 20, 20)
        compare(backendCalls(), ["start_voice_recording", "finish_voice_recording"])
        verify(!window.recordLocked)
    }

    function test_cancel_control_data() {
        return [
            { tag: "click", key: 0 },
            { tag: "Space", key: Qt.Key_Space },
            { tag: "Return", key: Qt.Key_Return },
        ]
    }

    function test_cancel_control(data) {
        recorderStarts()
        mouse().forceActiveFocus()
        keyClick(Qt.Key_Space)
        verify(window.recordLocked)
        const cancel = part("cancelRecordingMouse")
        verify(cancel.visible)
        compare(cancel.Accessible.name, "Отменить запись")
        compare(part("cancelRecording").width, 72)
        compare(part("cancelRecording").height, 44)
        // In the tab order the Cancel control comes right before the button.
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        verify(cancel.activeFocus)
        verify(Qt.colorEqual(part("cancelRecording").color, window.accent))
        if (data.key === 0)
            mouseClick(cancel)
        else
            keyClick(data.key)
        verify(!window.recordLocked)
        compare(backendCalls(), ["start_voice_recording", "cancel_voice_recording"])
    }

    function test_keyboard_data() {
        return [
            { tag: "Space with text", key: Qt.Key_Space, text: "привет",
              expected: ["send_reply"] },
            { tag: "Return with text", key: Qt.Key_Return, text: "привет",
              expected: ["send_reply"] },
            { tag: "Space, empty and idle", key: Qt.Key_Space, text: "",
              expected: ["start_voice_recording"], locked: true },
            { tag: "Return, empty and idle", key: Qt.Key_Return, text: "",
              expected: ["start_voice_recording"], locked: true },
            { tag: "Space, locked", key: Qt.Key_Space, text: "", state: "locked",
              expected: ["finish_voice_recording"], locked: false },
            { tag: "Return, locked", key: Qt.Key_Return, text: "", state: "locked",
              expected: ["finish_voice_recording"], locked: false },
            { tag: "Space, held", key: Qt.Key_Space, text: "", state: "held", expected: [],
              locked: false },
            { tag: "Return, held", key: Qt.Key_Return, text: "", state: "held", expected: [],
              locked: false },
        ]
    }

    function test_keyboard(data) {
        backend.script_result("send_reply", true)
        recorderStarts()
        reply("evt-1", "текст")
        typeInto(data.text)
        if (data.state !== undefined) {
            backend.recording = true
            window.recordLocked = data.state === "locked"
        }
        window.recordingElapsedMs = 700
        backend.clear_calls()
        mouse().forceActiveFocus()
        verify(Qt.colorEqual(button().border.color, window.textPrimary))
        compare(button().border.width, 2)
        keyClick(data.key)
        compare(backendCalls(), data.expected)
        if (data.locked !== undefined)
            compare(window.recordLocked, data.locked)
        if (data.expected[0] === "start_voice_recording") {
            compare(window.replyEventId, "")
            compare(window.recordingElapsedMs, 0)
            verify(part("cancelRecording").visible)
        }
    }

    function test_the_disabled_button_data() {
        return [
            { tag: "no conversations", chats: 0 },
            { tag: "encryption not ready", e2ee: false },
            { tag: "busy", busy: true },
        ]
    }

    function test_the_disabled_button(data) {
        // Leaving the open chat saves its draft; only what the button does counts here.
        if (data.chats === 0)
            noChats()
        backend.clear_calls()
        backend.e2ee_ready = data.e2ee !== false
        backend.busy = data.busy === true
        const area = mouse()
        verify(!area.enabled)
        compare(area.cursorShape, Qt.ArrowCursor)
        mousePress(area, 20, 20)
        mouseRelease(area, 20, 20)
        area.forceActiveFocus()
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(backend.calls(), [])
    }

    function test_refusals_and_failures_leave_nothing_locked_data() {
        return [
            { tag: "refused keyboard start", path: "keyboard" },
            { tag: "refused press", path: "press" },
            { tag: "recorder failure while locked", path: "failure" },
        ]
    }

    function test_refusals_and_failures_leave_nothing_locked(data) {
        if (data.path === "failure") {
            recorderStarts()
            mouse().forceActiveFocus()
            keyClick(Qt.Key_Space)
            verify(window.recordLocked)
            backend.recording = false
        } else if (data.path === "keyboard") {
            mouse().forceActiveFocus()
            keyClick(Qt.Key_Space)
        } else {
            mousePress(mouse(), 20, 20)
            mouseMove(mouse(), -90, 20, -1, Qt.LeftButton)
            mouseRelease(mouse(), -90, 20)
        }
        verify(!window.recordLocked)
        verify(!window.recordCancelling)
        verify(part("micActionIcon").opacity === 1)
        compare(mouse().Accessible.name, "Записать голосовое")
        // The next press holds again rather than recording locked.
        recorderStarts()
        backend.clear_calls()
        mousePress(mouse(), 20, 20)
        verify(!window.recordLocked)
        mouseRelease(mouse(), 20, 20)
        compare(backendCalls(), ["start_voice_recording", "finish_voice_recording"])
    }

    function test_the_clock() {
        recorderStarts()
        window.recordingElapsedMs = 3000
        mousePress(mouse(), 20, 20)
        const clock = part("recordingClock")
        compare(clock.text, "00:00.0")
        const timer = part("composerStrip").recordingClockTimer
        compare(timer.interval, 100)
        verify(timer.running)
        timer.running = false
        for (let i = 0; i < 9; ++i)
            timer.triggered()
        compare(clock.text, "00:00.9")
        timer.triggered()
        compare(clock.text, "00:01")
        compare(clock.font.pixelSize, 14)
        compare(clock.font.weight, Font.DemiBold)
        mouseRelease(mouse(), 20, 20)
    }

    function test_the_clock_runs_while_recording() {
        const timer = part("composerStrip").recordingClockTimer
        verify(!timer.running)
        backend.recording = true
        verify(timer.running)
        tryVerify(() => window.recordingElapsedMs >= 200, 2000)
        backend.recording = false
        verify(!timer.running)
        const kept = window.recordingElapsedMs
        wait(150)
        compare(window.recordingElapsedMs, kept)
    }

    function test_button_looks_data() {
        return [
            { tag: "empty", text: "", color: "accent", icon: "mic",
              name: ["Записать голосовое", "Record voice message"] },
            { tag: "with text", text: "привет", color: "accent", icon: "send",
              name: ["Отправить сообщение", "Send message"] },
            { tag: "a byte order mark only", text: "\uFEFF", color: "accent", icon: "mic",
              name: ["Записать голосовое", "Record voice message"] },
            { tag: "a next-line character only", text: "\u0085", color: "accent", icon: "mic",
              name: ["Записать голосовое", "Record voice message"] },
            { tag: "held", text: "", recording: true, color: "#e1606a", icon: "mic",
              name: ["Записать голосовое", "Record voice message"] },
            { tag: "cancel armed", text: "", recording: true, cancelling: true,
              color: "#d95361", icon: "mic", name: ["Записать голосовое", "Record voice message"] },
            { tag: "locked", text: "", recording: true, locked: true, color: "#e1606a",
              icon: "send", name: ["Отправить голосовое", "Send voice message"] },
            { tag: "locked with text", text: "привет", recording: true, locked: true,
              color: "#e1606a", icon: "send", name: ["Отправить сообщение", "Send message"] },
        ]
    }

    function test_button_looks(data) {
        typeInto(data.text)
        backend.recording = data.recording === true
        window.recordLocked = data.locked === true
        window.recordCancelling = data.cancelling === true
        const expected = data.color === "accent" ? window.accent : data.color
        verify(Qt.colorEqual(button().color, expected), String(button().color))
        compare(button().border.width, 0)
        compare(part("micActionIcon").opacity, data.icon === "mic" ? 1 : 0)
        compare(part("sendActionIcon").opacity, data.icon === "send" ? 1 : 0)
        verify(String(part("micActionIcon").source).endsWith("/mic-primary.svg"))
        verify(String(part("sendActionIcon").source).endsWith("/send.svg"))
        compare(mouse().Accessible.name, data.name[0])
        backend.language = "en"
        compare(mouse().Accessible.name, data.name[1])
        verify(mouse().preventStealing)
        verify(mouse().activeFocusOnTab)
        verify(mouse().hoverEnabled)
    }

    function test_hover_colour() {
        mouseMove(mouse(), 20, 20)
        tryVerify(() => Qt.colorEqual(button().color, "#4aa3f4"))
    }

    function test_motion_data() {
        return [
            { tag: "full motion", reduced: false },
            { tag: "reduced motion", reduced: true },
        ]
    }

    // Pressing enlarges, a locked recording breathes, the dot pulses and the hidden icon sits
    // small and turned; none of it under reduced motion.
    function test_motion(data) {
        backend.reduced_motion = data.reduced
        recorderStarts()
        const micIcon = part("micActionIcon")
        const sendIcon = part("sendActionIcon")
        tryCompare(sendIcon, "scale", data.reduced ? 1 : 0.65)
        tryCompare(sendIcon, "rotation", data.reduced ? 0 : 35)
        compare(micIcon.rotation, 0)
        mousePress(mouse(), 20, 20)
        tryCompare(button(), "scale", data.reduced ? 1 : 1.12)
        const dot = part("recordingDot")
        if (data.reduced) {
            wait(300)
            compare(dot.opacity, 1)
        } else {
            tryVerify(() => dot.opacity < 0.6)
        }
        mouseMove(mouse(), 20, -60, -1, Qt.LeftButton)
        tryCompare(button(), "scale", 1)
        mouseRelease(mouse(), 20, -60)
        verify(window.recordLocked)
        if (data.reduced) {
            wait(300)
            compare(button().breath, 1)
        } else {
            tryVerify(() => button().breath > 1.02)
        }
        // With the send icon in, the microphone is the one hidden.
        tryCompare(micIcon, "scale", data.reduced ? 1 : 0.65)
        tryCompare(micIcon, "rotation", data.reduced ? 0 : -35)
        tryCompare(sendIcon, "scale", 1)
        tryCompare(sendIcon, "rotation", 0)
        // The recording ends: no breathing or pulse is left behind.
        backend.recording = false
        compare(button().breath, 1)
        compare(dot.opacity, 1)
    }
}
