import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow

// The window's call timers in real time: the ring and when it stops, the phase watcher's end
// and error sounds with the feedback timer behind them, and the clock and the state poll.
// Times are read from the moments the backend double is called.
ZbTestCase {
    id: testCase
    name: "CallTimers"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    // The backend calls of the timers since the window was made: {name, argument, at}, with
    // `at` in milliseconds since `origin`.
    property var log: []
    property real origin: 0

    function setUp() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        startLog()
    }

    function startLog() {
        log = []
        origin = Date.now()
        for (const name of ["play_ui_sound", "refresh_call_state", "dismiss_call_feedback"]) {
            backend.script_handler(name, argument => {
                log.push({ name: name, argument: argument, at: Date.now() - origin })
            })
        }
    }

    function sounds() {
        return log.filter(entry => entry.name === "play_ui_sound")
    }

    function named(name) {
        return log.filter(entry => entry.name === name)
    }

    function timer(name) {
        const timers = MainWindow.childOf(window, child => child.phaseWatcher !== undefined)
        verify(timers !== null)
        for (const key in timers) {
            const value = timers[key]
            if (value !== null && typeof value === "object" && value.objectName === name)
                return value
        }
        fail("no timer " + name)
    }

    // Moments are loose by a scheduler's slack, never early; the slack grows with the build's
    // slowdown.
    function near(at, expected, what) {
        verify(at >= expected - 30 && at <= expected + 250 * processEnvironment.slowdown,
               what + " at " + at + " ms, expected about " + expected)
    }

    // With no call and no offer the window sleeps: no repeating timer of it runs, before a
    // call or after one has come and gone. An offer wakes the watcher and rings at once.
    function test_an_idle_window_runs_no_repeating_timer() {
        wait(300)
        compare(timerProbe.running_repeating(window), [])
        const offered = Date.now() - origin
        backend.incoming_call = true
        backend.call_phase = "incoming"
        verify(timer("callPhaseWatcher").running, "the offer wakes the watcher")
        tryVerify(() => sounds().length === 1, 1000)
        compare(sounds()[0].argument, "call_ring")
        verify(sounds()[0].at - offered <= 150 * processEnvironment.slowdown,
               "rings " + (sounds()[0].at - offered) + " ms after the offer")
        backend.incoming_call = false
        backend.call_phase = "missed"
        tryVerify(() => sounds().length === 2, 1000)
        compare(sounds()[1].argument, "call_end")
        backend.call_phase = "idle"
        tryCompare(window, "previousCallPhase", "idle", 1000)
        compare(timerProbe.running_repeating(window), [])
    }

    function test_dialing_rings_at_once_and_every_2200_ms() {
        backend.call_phase = "dialing"
        wait(4500)
        backend.call_phase = "connecting"
        wait(2400)
        const rings = sounds().map(entry => entry.argument)
        compare(rings, ["call_ring", "call_ring", "call_ring"])
        const at = sounds().map(entry => entry.at)
        near(at[0], 0, "first ring")
        near(at[1], 2200, "second ring")
        near(at[2], 4400, "third ring")
    }

    function test_a_lapsed_offer_stops_the_ring_at_once() {
        backend.incoming_call = true
        backend.call_phase = "incoming"
        // The timer starts, and rings, as the event loop next turns.
        tryVerify(() => sounds().length === 1, 100)
        compare(sounds()[0].argument, "call_ring")
        wait(300)
        // The offer lapses: the flag clears while the phase still reads "incoming".
        backend.incoming_call = false
        verify(!timer("callRingTimer").running)
        wait(2300)
        compare(sounds().length, 1, "no ring after the offer lapsed")
        // The next reload sets the phase back to idle: that plays nothing either.
        backend.call_phase = "idle"
        wait(400)
        compare(sounds().length, 1)
        compare(named("dismiss_call_feedback"), [])
    }

    function test_a_phase_that_stays_ringing_keeps_the_cycle() {
        backend.call_phase = "dialing"
        wait(500)
        backend.incoming_call = true
        backend.call_phase = "incoming"
        wait(300)
        compare(sounds().length, 1, "no second ring at the change")
    }

    function test_the_watcher_data() {
        return [
            { tag: "ended", phase: "ended", sound: "call_end" },
            { tag: "declined", phase: "declined", sound: "call_end" },
            { tag: "missed", phase: "missed", sound: "call_end" },
            { tag: "privacy_error", phase: "privacy_error", sound: "error" },
            { tag: "network_error", phase: "network_error", sound: "error" },
            { tag: "ending", phase: "ending", sound: "" },
            { tag: "connecting", phase: "connecting", sound: "" },
            { tag: "connected", phase: "connected", sound: "" },
            { tag: "unknown", phase: "on_hold", sound: "" },
        ]
    }

    function test_the_watcher(data) {
        wait(200)
        startLog()
        backend.call_phase = data.phase
        wait(400)
        compare(sounds().map(entry => entry.argument), data.sound ? [data.sound] : [])
        if (data.sound)
            verify(sounds()[0].at <= 200, "seen at the next tick: " + sounds()[0].at)
        compare(window.previousCallPhase, data.phase)
        compare(timer("callFeedbackTimer").running, data.sound.length > 0)
        backend.call_phase = "idle"
        wait(400)
        compare(sounds().length, data.sound ? 1 : 0, "the return to idle is silent")
    }

    function test_two_outcomes_sound_twice_and_clear_once_after_the_second() {
        backend.call_phase = "declined"
        wait(1000)
        backend.call_phase = "missed"
        const second = Date.now() - origin
        tryVerify(() => named("dismiss_call_feedback").length > 0, 8000)
        wait(300)
        compare(sounds().map(entry => entry.argument), ["call_end", "call_end"])
        const dismissals = named("dismiss_call_feedback")
        compare(dismissals.length, 1)
        near(dismissals[0].at, second + 6500, "the feedback clears")
        verify(!timer("callFeedbackTimer").running)
    }

    function test_an_outcome_left_and_resumed_within_a_tick_sounds_once() {
        backend.call_phase = "privacy_error"
        wait(300)
        // Away and back before the next tick: the watcher never sees the change.
        backend.call_phase = "dialing"
        backend.call_phase = "privacy_error"
        wait(400)
        compare(sounds().map(entry => entry.argument), ["error"])
    }

    function test_a_phase_at_creation_is_seen_at_the_first_tick() {
        // Made in this very event, before any tick of the new window's watcher.
        const component = Qt.createComponent(MainWindow.kMainDocument)
        const fresh = createTemporaryObject(component, testCase)
        const freshBackend = MainWindow.backendOf(fresh)
        const made = Date.now()
        const heard = []
        freshBackend.script_handler("play_ui_sound", kind => heard.push([kind, Date.now() - made]))
        freshBackend.call_phase = "network_error"
        tryVerify(() => heard.length > 0, 1000)
        compare(heard[0][0], "error")
        near(heard[0][1], 150, "the first tick")
    }

    // The poll runs through the whole call; the clock counts the connected call alone, from 0
    // for every call, one interval after the connection, and keeps its count after the call.
    function test_the_clock_counts_from_the_connection_and_keeps_the_count() {
        window.callSeconds = 17
        backend.call_phase = "dialing"
        const started = Date.now() - origin
        backend.call_active = true
        compare(window.callSeconds, 0, "a new call counts from 0")
        tryVerify(() => named("refresh_call_state").length > 0, 1000)
        near(named("refresh_call_state")[0].at, started + 400, "first poll")
        backend.call_phase = "connecting"
        wait(1200)
        compare(window.callSeconds, 0, "ringing and setting up are not counted")
        backend.call_phase = "connected"
        const connected = Date.now() - origin
        tryCompare(window, "callSeconds", 1, 1500)
        near(Date.now() - origin, connected + 1000, "first clock tick")
        wait(1100)
        compare(window.callSeconds, 2)
        backend.call_phase = "ending"
        verify(!timer("callClockTimer").running, "a closing call is not counted")
        const polls = named("refresh_call_state").length
        verify(polls >= 9 && polls <= 10, polls + " polls in 3.9 s")
        backend.call_active = false
        verify(!timer("callStatePollTimer").running)
        wait(1200)
        compare(window.callSeconds, 2, "the count stays after the call")
        compare(named("refresh_call_state").length, polls)
    }

    function test_a_new_call_restarts_the_intervals() {
        backend.call_phase = "connected"
        backend.call_active = true
        wait(700)
        backend.call_active = false
        const restarted = Date.now() - origin
        backend.call_active = true
        tryCompare(window, "callSeconds", 1, 1500)
        near(Date.now() - origin, restarted + 1000, "the tick after the restart")
    }

    // An outcome that arrives while the session still closes (the peer hung up) is cleared
    // 6.5 s after the session has ended, not while it still runs, where clearing changes
    // nothing; one that arrives with the session's end is cleared 6.5 s after it.
    function test_an_outcome_clears_after_the_session_has_ended_data() {
        return [
            { tag: "the peer hung up", phase: "ended", closing: 1500 },
            { tag: "the peer declined", phase: "declined", closing: 1500 },
            { tag: "the offer lapsed", phase: "missed", closing: 800 },
            { tag: "the session ended with it", phase: "ended", closing: 0 },
        ]
    }

    function test_an_outcome_clears_after_the_session_has_ended(data) {
        backend.call_phase = "connected"
        backend.call_active = true
        wait(300)
        backend.script_handler("dismiss_call_feedback", () => {
            log.push({ name: "dismiss_call_feedback", at: Date.now() - origin })
            if (!backend.call_active)
                backend.call_phase = "idle"
        })
        backend.call_phase = data.phase
        wait(data.closing)
        const ended = Date.now() - origin
        backend.call_active = false
        tryCompare(backend, "call_phase", "idle", 8000 + 1000 * processEnvironment.slowdown)
        const dismissals = named("dismiss_call_feedback")
        near(dismissals[dismissals.length - 1].at, ended + 6500, "the outcome clears")
        compare(sounds().map(entry => entry.argument), ["call_end"])
    }

    function test_the_timers_run_while_the_window_is_minimised() {
        window.showMinimized()
        backend.call_phase = "dialing"
        backend.call_active = true
        wait(2500)
        backend.call_phase = "connected"
        wait(1200)
        backend.call_phase = "ended"
        backend.call_active = false
        wait(300)
        compare(sounds().map(entry => entry.argument), ["call_ring", "call_ring", "call_end"])
        verify(named("refresh_call_state").length >= 8)
        compare(window.callSeconds, 1)
        verify(timer("callFeedbackTimer").running)
    }
}
