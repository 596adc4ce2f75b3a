import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat

// What a call leaves in the conversation and in the call banner, on the caller's and on the
// callee's side, over the real backend with the bridge's scripted calls: each event a side
// sends is stored back as its own message, the other side's as received ones. A call that is
// answered and ended, and one that rings out; the clock counts from the connection.
ZbTestCase {
    id: testCase
    name: "CallRows"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property string chat: ""

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        calls.reset()
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
        ok(fixture.seed_conversation("Борис", 0))
    }

    function cleanup() {
        if (window !== null) {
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
        window.width = 1200
        window.height = 800
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
        reload()
        chat = backend.selected_conversation_id
    }

    function part(item, name) {
        const found = NewChat.named(item, name)
        verify(found !== null, name)
        return found
    }

    // Reads the store again, as the sync pass that brings an event does.
    function reload() {
        for (let index = 0; index < backend.conversation_count; ++index) {
            if (backend.conversation_title_at(index) === "Борис") {
                backend.select_conversation(index)
                return
            }
        }
        fail("no conversation Борис")
    }

    // The call rows on screen, oldest first: [title, subtitle] each; null while a row is not
    // made yet.
    function callRows() {
        const list = part(window.contentItem, "messages")
        list.forceLayout()
        const rows = []
        for (let index = 0; index < backend.message_count; ++index) {
            const row = list.itemAtIndex(index)
            if (row === null)
                return null
            if (!row.callEvent)
                continue
            const call = part(row, "callRow")
            rows.push([part(call, "titleText").text,
                       part(call, "subtitleText").visible ? part(call, "subtitleText").text : ""])
        }
        return rows
    }

    function awaitRows(expected) {
        tryVerify(() => JSON.stringify(callRows()) === JSON.stringify(expected), 5000,
                  JSON.stringify(callRows()))
    }

    function banner() {
        return part(window.contentItem, "callBanner")
    }

    function bannerTexts() {
        return [part(banner(), "callBannerTitle").text, part(banner(), "callBannerDetail").text]
    }

    // The outcome stays a while and then goes by itself, with nobody closing it.
    function awaitBannerGone() {
        tryVerify(() => !banner().shown, 6500 + 2000 * processEnvironment.slowdown,
                  bannerTexts().join(" · "))
        tryCompare(banner(), "height", 0)
    }

    // The peer answers, the audio link comes up, and the call runs for `seconds` by its clock,
    // which has not counted the ringing.
    function connectFor(seconds) {
        tryCompare(backend, "call_phase", "connected", 5000)
        compare(window.callSeconds, 0, "nothing counted before the connection")
        tryCompare(window, "callSeconds", seconds, 1000 * seconds + 2000)
        compare(part(window.contentItem, "callPhaseLine").text,
                "Соединение установлено · " + window.formatDuration(seconds))
    }

    // The call's length on its hang-up row, which counts from the answer: the clock's count
    // and the moments between the answer and the connection, to the whole seconds the rows'
    // stored times keep.
    function verifyLength(clock) {
        const last = backend.message_count - 1
        compare(backend.message_content_kind(last), "call_hangup")
        const length = backend.message_call_duration(last)
        verify(length >= clock && length <= clock + 2,
               "length " + length + " against the clock " + clock)
        return window.formatDuration(length)
    }

    function test_the_caller_of_a_call_answered_and_ended_by_the_peer() {
        openWindow()
        backend.toggle_call()
        tryVerify(() => calls.sent_kinds().indexOf("call_offer") >= 0, 5000)
        reload()
        awaitRows([["Исходящий аудиозвонок", "Ожидаем ответа"]])
        wait(1200)
        compare(part(window.contentItem, "callPhaseLine").text, "Вызываем собеседника…")

        ok(calls.peer_controls("answer"))
        reload()
        tryCompare(backend, "call_phase", "connecting", 3000)
        calls.connect_session(true)
        connectFor(2)
        // The peer's hang-up arrives; the session takes longer to close than an outcome
        // stays, which must not leave the outcome standing.
        calls.close_sessions_late(7000)
        ok(calls.peer_controls("hangup"))
        reload()
        tryCompare(backend, "call_phase", "ended", 3000)
        verify(backend.call_active)
        tryVerify(() => !backend.call_active, 10000)
        compare(backend.call_phase, "ended")
        compare(bannerTexts(), ["Нет активного звонка", "Защищённый аудиоканал закрыт"])
        const length = verifyLength(window.callSeconds)
        awaitRows([["Исходящий аудиозвонок", "Звонок принят"], ["Звонок принят", ""],
                   ["Звонок завершён", "Длительность " + length]])
        backend.language = "en"
        awaitRows([["Outgoing audio call", "Call accepted"], ["Call accepted", ""],
                   ["Call ended", "Duration " + length]])
        awaitBannerGone()
    }

    function test_the_callee_of_a_call_answered_and_ended_here() {
        openWindow()
        ok(calls.peer_offers(chat, 60000))
        reload()
        tryVerify(() => backend.incoming_call, 3000)
        awaitRows([["Входящий аудиозвонок", "Ответить"]])
        mouseClick(part(window.contentItem, "answerMouse"))
        tryVerify(() => calls.sent_kinds().indexOf("call_answer") >= 0, 5000)
        calls.connect_session(true)
        connectFor(2)
        mouseClick(part(window.contentItem, "hangupMouse"))
        tryVerify(() => !backend.call_active, 5000)
        compare(backend.call_phase, "ended")
        compare(bannerTexts(), ["Нет активного звонка", "Защищённый аудиоканал закрыт"])
        tryVerify(() => calls.sent_kinds().indexOf("call_hangup") >= 0, 5000)
        reload()
        const length = verifyLength(window.callSeconds)
        awaitRows([["Входящий аудиозвонок", "Звонок принят"], ["Звонок принят", ""],
                   ["Звонок завершён", "Длительность " + length]])
        awaitBannerGone()
    }

    function test_the_callee_of_a_call_that_rang_out() {
        openWindow()
        ok(calls.peer_offers(chat, 1500))
        reload()
        tryVerify(() => backend.incoming_call, 3000)
        awaitRows([["Входящий аудиозвонок", "Ответить"]])
        const row = () => part(part(window.contentItem, "messages").itemAtIndex(
                                   backend.message_count - 1), "callAction")
        verify(row().enabled)
        // The offer lapses: the window stops ringing by itself, with no sync pass.
        tryCompare(backend, "call_phase", "missed", 4000)
        verify(!backend.incoming_call)
        compare(bannerTexts(), ["Пропущенный звонок", "Вы не ответили на входящий звонок"])
        awaitRows([["Входящий аудиозвонок", "Пропущенный звонок"]])
        verify(!row().enabled, "a call that rang out cannot be answered")
        backend.language = "en"
        compare(bannerTexts()[0], "Missed call")
        awaitRows([["Incoming audio call", "Missed call"]])
        awaitBannerGone()
    }

    function test_the_caller_of_a_call_that_rang_out() {
        openWindow()
        backend.toggle_call()
        tryVerify(() => calls.sent_kinds().indexOf("call_offer") >= 0, 5000)
        reload()
        awaitRows([["Исходящий аудиозвонок", "Ожидаем ответа"]])
        // A minute passes with nobody answering.
        calls.shift_clock(60000)
        tryVerify(() => !backend.call_active, 5000)
        compare(backend.call_phase, "missed")
        compare(bannerTexts(), ["Не удалось дозвониться", "Собеседник не ответил или недоступен"])
        awaitRows([["Исходящий аудиозвонок", "Нет ответа"]])
        compare(window.callSeconds, 0, "a call that never connected has no length")
        backend.language = "en"
        compare(bannerTexts()[0], "No answer")
        awaitRows([["Outgoing audio call", "No answer"]])
        awaitBannerGone()
    }
}
