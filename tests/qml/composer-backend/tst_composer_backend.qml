import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow

// The composer over the real backend: sending and replying with Return, the refusal of a long
// text, notes kept in Saved Messages, voice notes recorded with the action button on the WAV
// microphone, and a call started in a group ending in the error banner.
ZbTestCase {
    id: testCase
    name: "ComposerBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var statuses: []

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
        audio.clear()
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => !backend.recording && !backend.busy, 20000)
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
        statuses = []
        backend.statusChanged.connect(() => statuses.push(backend.status))
        window.requestActivate()
        tryVerify(() => window.active)
        tryVerify(() => backend.e2ee_ready, 10000)
    }

    // A part of the composer strip.
    function part(name) {
        const strip = MainWindow.named(window.contentItem, "composerStrip")
        const item = MainWindow.named(strip, name)
        verify(item !== null, name)
        return item
    }

    function pane(name) {
        const item = MainWindow.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    // Waits for `status` among the statuses shown since `from`.
    function awaitStatus(status, from) {
        tryVerify(() => statuses.indexOf(status, from) >= 0, 20000,
                  "waiting for \"" + status + "\"; seen: " + statuses.slice(from).join(" | "))
    }

    function type(text) {
        const composer = part("composer")
        composer.text = text
        composer.cursorPosition = composer.length
        composer.forceActiveFocus()
        return composer
    }

    // A direct chat with a peer that the server knows, so that messages are delivered.
    function deliverableChat() {
        ok(fixture.seed_peers(1))
        openWindow()
        const from = statuses.length
        backend.create_direct(fixture.peer_id(0), "Боб")
        awaitStatus("Прямой чат создан", from)
        tryVerify(() => !backend.busy, 20000)
    }

    // The note's length is the samples the microphone gave, all of them at once; the recorder
    // also refuses a press held for less than 0.9 s, so the press lasts a second.
    function holdDown() {
        tryVerify(() => audio.spoken(), 10000)
        wait(1000)
    }

    // The requests that carry messages or files; the sync loop's own polls are not counted.
    function deliveries() {
        return fixture.server_log().split("\n").filter(
            line => line.indexOf("/v1/blobs") >= 0 || line.indexOf("/v2/events") >= 0)
    }

    function test_return_sends_and_the_delivery_follows() {
        deliverableChat()
        const rows = backend.message_count
        const composer = type("  hi  ")
        const from = statuses.length
        keyClick(Qt.Key_Return)
        compare(backend.message_count, rows + 1)
        compare(backend.message_at(rows), "hi")
        verify(backend.message_is_pending(rows))
        compare(composer.text, "")
        compare(statuses[from], "Сообщение сохранено · отправляем…")
        tryVerify(() => audio.played().indexOf("message_out") >= 0, 5000)
        awaitStatus("Сообщение доставлено в облако", from)
        tryVerify(() => !backend.message_is_pending(backend.message_count - 1), 10000)
        compare(audio.played(), ["message_out"])
    }

    function test_a_reply_to_a_seeded_message() {
        ok(fixture.seed_conversation("Боб", 0))
        ok(fixture.seed_received("text", "Когда встречаемся?"))
        openWindow()
        compare(backend.message_count, 1)
        window.replyEventId = backend.message_event_id(0)
        window.replyPreview = backend.message_plain_text(0)
        verify(part("replyStrip").visible)
        const from = statuses.length
        type("В десять")
        keyClick(Qt.Key_Return)
        compare(statuses[from], "Ответ сохранён · отправляем…")
        verify(!part("replyStrip").visible)
        compare(window.replyEventId, "")
        compare(part("composer").text, "")
        compare(backend.message_count, 2)
        tryVerify(() => audio.played().indexOf("message_out") >= 0, 5000)
    }

    function test_a_text_over_4096_bytes_stays() {
        ok(fixture.seed_conversation("Боб", 0))
        openWindow()
        const text = "ж".repeat(2048) + "x"
        const composer = type(text)
        const from = statuses.length
        keyClick(Qt.Key_Return)
        compare(statuses[from], "Сообщение длиннее 4096 байт")
        compare(composer.text, text)
        compare(backend.message_count, 0)
        wait(300)
        compare(audio.played(), [])
    }

    function test_saved_messages_keep_texts_and_voice_notes_on_this_device() {
        openWindow()
        mouseClick(pane("savedMessagesMouse"))
        compare(backend.selected_title, "Избранное")
        tryVerify(() => !backend.busy, 10000)
        const before = deliveries()
        type("Купить хлеб")
        let from = statuses.length
        keyClick(Qt.Key_Return)
        compare(statuses[from], "Сохранено в Избранное")
        compare(backend.message_count, 1)
        tryVerify(() => audio.played().indexOf("message_out") >= 0, 5000)
        // A note held for 1.5 s and released.
        audio.speak(1500)
        from = statuses.length
        const button = part("actionMouse")
        mousePress(button, 20, 20)
        verify(backend.recording, backend.status)
        holdDown()
        mouseRelease(button, 20, 20)
        tryVerify(() => !backend.recording, 20000)
        awaitStatus("Сохранено в Избранное", from)
        compare(backend.message_count, 2)
        verify(backend.message_is_voice(1))
        // No sound server runs here: a stand-in takes the window's player's place and is told
        // what to play.
        const player = Qt.createQmlObject("import QtQml; QtObject { property url source; "
            + "property real playbackRate; property int plays: 0; function play() { plays += 1 } "
            + "function stop() {} }", testCase)
        window.voice.player = player
        backend.play_voice(1)
        tryCompare(player, "plays", 1, 10000, backend.status)
        verify(String(player.source).startsWith("file:"), player.source)
        compare(backend.voice_player_index, 1)
        compare(deliveries(), before, "nothing of the notes reached the server")
        player.destroy()
    }

    function test_recordings_data() {
        return [
            { tag: "held 2.3 s", speak: 2300, gesture: "hold",
              status: "Голосовое доставлено в облако · 2.3 с", note: true },
            { tag: "held 0.8 s", speak: 800, gesture: "hold", status: "Голосовое слишком короткое",
              note: false },
            { tag: "slid left", speak: 2300, gesture: "slide", status: "Запись отменена",
              note: false },
            { tag: "locked, then Cancel", speak: 2300, gesture: "lock", status: "Запись отменена",
              note: false },
        ]
    }

    function test_recordings(data) {
        deliverableChat()
        const rows = backend.message_count
        const sent = deliveries().length
        audio.speak(data.speak)
        const button = part("actionMouse")
        const from = statuses.length
        mousePress(button, 20, 20)
        verify(backend.recording, backend.status)
        verify(part("recordingRow").visible)
        holdDown()
        if (data.gesture === "hold") {
            mouseRelease(button, 20, 20)
        } else if (data.gesture === "slide") {
            mouseMove(button, -80, 20, -1, Qt.LeftButton)
            verify(window.recordCancelling)
            mouseRelease(button, -80, 20)
        } else {
            mouseMove(button, 20, -60, -1, Qt.LeftButton)
            mouseRelease(button, 20, -60)
            verify(window.recordLocked && backend.recording)
            mouseClick(part("cancelRecordingMouse"))
        }
        tryVerify(() => !backend.recording, 20000)
        awaitStatus(data.status, from)
        verify(!part("recordingRow").visible)
        verify(!window.recordLocked && !window.recordCancelling)
        compare(backend.message_count, rows + (data.note ? 1 : 0))
        compare(deliveries().length > sent, data.note)
    }

    function test_a_call_in_a_group_fails_with_the_error_banner() {
        ok(fixture.seed_peers(2))
        openWindow()
        const from = statuses.length
        backend.create_group(fixture.peer_id(0) + "," + fixture.peer_id(1), "Команда")
        awaitStatus("Защищённая группа создана", from)
        tryVerify(() => !backend.busy, 20000)
        audio.clear()
        mouseClick(pane("callMouse"))
        compare(backend.call_phase, "privacy_error")
        verify(!backend.call_active)
        const banner = pane("callBanner")
        tryCompare(banner, "height", 64)
        compare(banner.look, "error")
        compare(pane("callBannerTitle").text, "Ошибка приватности")
        verify(backend.call_detail.length > 0)
        compare(pane("callBannerDetail").text, backend.call_detail)
        verify(pane("bannerCloseButton").visible)
        tryVerify(() => audio.played().length > 0, 5000)
        wait(400)
        compare(audio.played(), ["error"])
        mouseClick(pane("bannerCloseButton"))
        compare(backend.call_phase, "idle")
        tryCompare(banner, "height", 0)
    }
}
