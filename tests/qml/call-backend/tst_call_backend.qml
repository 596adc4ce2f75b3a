import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat

// The call overlay and the call timers over the real backend and the devserver, with the
// bridge's scripted calls: an outgoing call from dialling to its end, a call that fails, a
// call refused before it starts, and an offer that rings in a conversation not open.
ZbTestCase {
    id: testCase
    name: "CallBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    // Every phase the backend showed since the window opened.
    property var phases: []

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        calls.reset()
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        if (window !== null) {
            // A call still running is ended, so its worker is done before the next test.
            if (backend.call_active) {
                calls.finish_session("")
                tryVerify(() => !backend.call_active, 5000)
            }
            window.destroy()
        }
        window = null
        wait(0)
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        backend.reduced_motion = true
        phases = []
        backend.call_phaseChanged.connect(() => phases.push(backend.call_phase))
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        const item = NewChat.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function indexOf(title) {
        for (let index = 0; index < backend.conversation_count; ++index) {
            if (backend.conversation_title_at(index) === title)
                return index
        }
        fail("no conversation " + title)
    }

    function select(title) {
        const index = indexOf(title)
        backend.select_conversation(index)
        compare(backend.selected_title, title)
        return backend.conversation_id_at(index)
    }

    // The backdrop is made when the overlay first shows: one not made yet is not shown.
    function overlayShown() {
        const backdrop = NewChat.named(window.contentItem, "callBackdrop")
        return backdrop !== null && backdrop.visible
    }

    function awaitSounds(expected) {
        tryVerify(() => calls.sounds().length >= expected.length, 8000,
                  "sounds: " + calls.sounds().join(", "))
        compare(calls.sounds(), expected)
    }

    // Waits for the outcome's sound `last` after one or more rings; nothing else sounds.
    function awaitOutcomeAfterRings(last) {
        tryVerify(() => calls.sounds().indexOf(last) >= 0, 8000,
                  "sounds: " + calls.sounds().join(", "))
        wait(400)
        const heard = calls.sounds()
        compare(heard[heard.length - 1], last, heard.join(", "))
        compare(heard.indexOf(last), heard.length - 1, "one " + last + ": " + heard.join(", "))
        verify(heard.length >= 2, heard.join(", "))
        for (const kind of heard.slice(0, -1))
            compare(kind, "call_ring", heard.join(", "))
    }

    function test_an_outgoing_call_from_dialling_to_its_end() {
        ok(fixture.seed_conversation("Борис", 2))
        openWindow()
        select("Борис")
        backend.toggle_call()
        compare(backend.call_phase, "dialing")
        verify(overlayShown())
        compare(part("callTitle").text, "Борис")
        compare(part("callPhaseLine").text, "Вызываем собеседника…")
        tryVerify(() => calls.sent_kinds().indexOf("call_offer") >= 0, 5000)
        // The ring reaches the speaker; ringing is no part of the call's length.
        awaitSounds(["call_ring"])
        wait(1200)
        compare(window.callSeconds, 0)
        compare(part("callPhaseLine").text, "Вызываем собеседника…")

        calls.connect_session(true)
        tryCompare(backend, "call_phase", "connected", 3000)
        compare(part("callPhaseLine").text, "Соединение установлено · 00:00")
        tryCompare(window, "callSeconds", 1, 3000)
        compare(part("callPhaseLine").text, "Соединение установлено · 00:01")
        verify(part("muteButton").parent.visible)

        mouseClick(part("hangupMouse"))
        compare(backend.call_phase, "ending")
        tryVerify(() => !backend.call_active, 5000)
        compare(backend.call_phase, "ended")
        verify(!overlayShown())
        awaitOutcomeAfterRings("call_end")
        verify(window.callSeconds >= 1, "the clock keeps its count: " + window.callSeconds)
        verify(phases.indexOf("network_error") < 0 && phases.indexOf("privacy_error") < 0,
               phases.join(" "))
    }

    function test_a_session_that_fails_ends_in_its_error() {
        ok(fixture.seed_conversation("Борис", 1))
        openWindow()
        select("Борис")
        const statuses = []
        backend.statusChanged.connect(() => statuses.push(backend.status))
        backend.toggle_call()
        verify(overlayShown())
        awaitSounds(["call_ring"])
        calls.finish_session("Соединение потеряно. Позвоните ещё раз")
        tryVerify(() => !backend.call_active, 5000)
        compare(backend.call_phase, "network_error")
        verify(statuses.indexOf("Ошибка звонка: Соединение потеряно. Позвоните ещё раз") >= 0,
               statuses.join(" | "))
        verify(!overlayShown())
        awaitOutcomeAfterRings("error")
        verify(phases.indexOf("ended") < 0, phases.join(" "))
    }

    function test_a_call_in_a_group_is_refused_before_it_starts() {
        ok(fixture.seed_conversation("Борис", 1))
        ok(calls.seed_group("Команда"))
        openWindow()
        select("Команда")
        backend.toggle_call()
        compare(backend.call_phase, "privacy_error")
        verify(!backend.call_active)
        verify(!overlayShown())
        awaitSounds(["error"])
        wait(400)
        compare(calls.sounds(), ["error"])
        compare(calls.sent_kinds(), [])
    }

    function test_an_offer_in_a_conversation_not_open_rings_over_the_window() {
        ok(fixture.seed_conversation("Борис", 1))
        ok(fixture.seed_conversation("Вера", 1))
        openWindow()
        const ringing = select("Вера")
        select("Борис")
        verify(!overlayShown())
        // The offer arrives in Вера's chat while Борис's is open; the next reload finds it.
        ok(fixture.seed_received("call_offer", calls.live_offer(ringing)))
        backend.select_conversation(indexOf("Борис"))
        tryVerify(() => backend.incoming_call, 5000)
        compare(backend.selected_title, "Вера")
        verify(overlayShown())
        compare(part("callTitle").text, "Вера")
        compare(part("callAvatar").initials, "ВЕ")
        compare(part("callPhaseLine").text, "Входящий аудиозвонок")
        compare(backend.call_phase, "incoming")
        awaitSounds(["call_ring"])

        mouseClick(part("hangupMouse"))
        verify(!backend.incoming_call)
        compare(backend.call_phase, "declined")
        verify(!overlayShown())
        tryVerify(() => calls.sent_kinds().indexOf("call_reject") >= 0, 5000,
                  calls.sent_kinds().join(", "))
        awaitOutcomeAfterRings("call_end")
    }
}
