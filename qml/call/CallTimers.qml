import QtQuick

// The window's call timers, which drive every call screen and run whether or not the overlay
// or the window is shown: the call clock, the state poll, the ring, the phase watcher with the
// end and error sounds, and the timer that clears a finished call's outcome.
QtObject {
    id: timers

    required property var window
    readonly property var backend: window.chatBackend

    // An unanswered offer that lapses or is withdrawn clears `incoming_call` but leaves the
    // phase at "incoming" until the next reload, so the ring needs both.
    readonly property bool ringing: backend.call_phase === "dialing"
                                    || (backend.call_phase === "incoming"
                                        && backend.incoming_call)

    // The call's length counts from the connection: not while it rings or while the audio
    // link is still being set up, and not while it closes.
    readonly property Timer clock: Timer {
        objectName: "callClockTimer"
        interval: 1000
        repeat: true
        running: timers.backend.call_active && timers.backend.call_phase === "connected"
        onTriggered: timers.window.callSeconds += 1
    }

    // Every call counts from 0, however it began. A call's outcome can arrive while its
    // session still closes, when clearing it changes nothing; the outcome is cleared 6.5 s
    // after the session has ended instead, so it never stays until closed by hand.
    readonly property Connections calls: Connections {
        target: timers.backend
        function onCall_activeChanged() {
            if (timers.backend.call_active)
                timers.window.callSeconds = 0
            else if (timers.finished(timers.backend.call_phase))
                callFeedbackTimer.restart()
        }
    }

    function finished(phase) {
        return ["ended", "declined", "missed", "privacy_error", "network_error"].indexOf(phase) >= 0
    }

    readonly property Timer statePoll: Timer {
        objectName: "callStatePollTimer"
        interval: 400
        repeat: true
        running: timers.backend.call_active
        onTriggered: timers.backend.refresh_call_state()
    }

    readonly property Timer ring: Timer {
        objectName: "callRingTimer"
        interval: 2200
        repeat: true
        triggeredOnStart: true
        running: timers.ringing
        onTriggered: timers.backend.play_ui_sound("call_ring")
    }

    readonly property Timer feedback: Timer {
        id: callFeedbackTimer
        objectName: "callFeedbackTimer"
        interval: 6500
        onTriggered: timers.backend.dismiss_call_feedback()
    }

    // Samples the phase: a phase that comes and goes between two ticks is never seen, and the
    // same outcome twice without another phase between sounds once. It sleeps while nothing can
    // change the phase (idle, seen as idle, no offer and no call); the phase's or the offer's
    // change wakes it, and its first tick comes one interval later, as it would have come.
    readonly property Timer phaseWatcher: Timer {
        objectName: "callPhaseWatcher"
        interval: 150
        repeat: true
        running: timers.backend.call_phase !== "idle" || timers.window.previousCallPhase !== "idle"
                 || timers.backend.incoming_call || timers.backend.call_active
        onTriggered: {
            const phase = timers.backend.call_phase
            if (timers.window.previousCallPhase === phase)
                return
            timers.window.previousCallPhase = phase
            if (phase === "ended" || phase === "declined" || phase === "missed") {
                timers.backend.play_ui_sound("call_end")
                callFeedbackTimer.restart()
            } else if (phase === "privacy_error" || phase === "network_error") {
                timers.backend.play_ui_sound("error")
                callFeedbackTimer.restart()
            }
        }
    }
}
