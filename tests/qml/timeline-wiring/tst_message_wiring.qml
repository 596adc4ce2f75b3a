import QtQuick
import QtMultimedia
import QtTest
import Zembrik.Spike
import "../services"
import "../support/MainWindow.js" as MainWindow
import "../timeline"
import "../timeline/Timeline.js" as Timeline
import "../actions/Actions.js" as Actions

// What the list gives every message row and what it does with each request of a row.
TimelineCase {
    id: wiringCase
    name: "MessageWiring"
    rowCount: 6

    function row(index) {
        const item = messages.itemAtIndex(index)
        verify(item !== null, "row " + index)
        return item
    }

    // A stand-in for the window's player that plays nothing.
    function recordingPlayer() {
        return createTemporaryObject(playerComponent, wiringCase)
    }

    Component {
        id: playerComponent
        RecordingPlayer {}
    }

    // The colour pairs, dark first, and the palette colours.
    function colours() {
        return [
            { name: "incomingColor", dark: "#182438", light: "#FFFFFF" },
            { name: "outgoingColor", dark: "#244A73", light: "#DCEEFF" },
            { name: "raisedColor", dark: "#18253A", light: "#FFFFFF" },
            { name: "outgoingMetadataColor", dark: "#BED4E8", light: "#465D72" },
            { name: "accentForegroundColor", dark: "#0A1020", light: "#FFFFFF" },
            { name: "accentColor", dark: "#4DA3FF", light: "#147DD1" },
            { name: "successColor", dark: "#76C7A2", light: "#177A55" },
            { name: "errorColor", dark: "#FF6B78", light: "#C6283D" },
            { name: "mediaOutlineColor", dark: "#1AFFFFFF", light: "#1A000000" },
            { name: "lineColor", palette: "line" },
            { name: "primaryColor", palette: "textPrimary" },
            { name: "secondaryColor", palette: "textSecondary" },
        ]
    }

    // Every window with a row is costly, so one window checks the whole table.
    function test_colours_follow_the_theme() {
        setUp()
        for (const theme of ["dark", "light"]) {
            backend.theme = theme
            for (const entry of colours()) {
                const wanted = entry.palette !== undefined ? window[entry.palette] : entry[theme]
                verify(Qt.colorEqual(row(0).style[entry.name], wanted),
                       theme + " " + entry.name + ": " + row(0).style[entry.name] + " for " + wanted)
            }
        }
    }

    function labels() {
        return [
            { name: "voiceMessageLabel", ru: "Голосовое сообщение", en: "Voice message" },
            { name: "playLabel", ru: "Воспроизвести", en: "Play" },
            { name: "pauseLabel", ru: "Приостановить", en: "Pause" },
            { name: "seekLabel", ru: "Позиция воспроизведения", en: "Playback position" },
            { name: "speedLabel", ru: "Скорость воспроизведения", en: "Playback speed" },
            { name: "failedLabel", ru: "не отправлено", en: "not sent" },
            { name: "editedLabel", ru: "изменено", en: "edited" },
            { name: "incomingCallLabel", ru: "Входящий аудиозвонок", en: "Incoming audio call" },
            { name: "outgoingCallLabel", ru: "Исходящий аудиозвонок", en: "Outgoing audio call" },
            { name: "answerLabel", ru: "Ответить", en: "Answer" },
            { name: "waitingLabel", ru: "Ожидаем ответа", en: "Waiting for answer" },
            { name: "acceptedLabel", ru: "Звонок принят", en: "Call accepted" },
            { name: "declinedLabel", ru: "Звонок отклонён", en: "Call declined" },
            { name: "endedLabel", ru: "Звонок завершён", en: "Call ended" },
            { name: "callEventLabel", ru: "Событие звонка", en: "Call event" },
            { name: "noAnswerLabel", ru: "Нет ответа", en: "No answer" },
            { name: "cancelledLabel", ru: "Отменён", en: "Cancelled" },
            { name: "missedCallLabel", ru: "Пропущенный звонок", en: "Missed call" },
            { name: "callDurationLabel", ru: "Длительность", en: "Duration" },
            { name: "moreLabel", ru: "Действия с сообщением", en: "Message actions" },
            { name: "attachmentActionLabel", ru: "Сохранить файл", en: "Save file" },
        ]
    }

    function test_labels_follow_the_language() {
        setUp()
        for (const language of ["ru", "en"]) {
            backend.language = language
            for (const entry of labels())
                compare(row(0).style[entry.name], entry[language], language + " " + entry.name)
        }
    }

    function test_layout_and_motion_inputs() {
        setUp()
        compare(row(0).backend, backend)
        backend.reduced_motion = false
        compare(row(0).reducedMotion, false)
        backend.reduced_motion = true
        compare(row(0).reducedMotion, true)
        window.width = 900
        tryCompare(row(0), "compactLayout", true)
        window.width = 1180
        tryCompare(row(0), "compactLayout", false)
    }

    function test_the_voice_state_is_that_of_the_players_row() {
        setUp()
        const player = recordingPlayer()
        window.voice.player = player
        player.duration = 4000
        player.position = 1000
        player.playbackState = MediaPlayer.PlayingState
        backend.voice_player_index = 2
        compare(row(2).voicePlaying, true)
        compare(row(2).voiceProgress, 0.25)
        compare(row(1).voicePlaying, false)
        compare(row(1).voiceProgress, 0)
        player.playbackState = MediaPlayer.PausedState
        compare(row(2).voicePlaying, false)
        compare(row(2).voiceProgress, 0.25)
        window.voice.speed = 1.5
        compare(row(4).voiceSpeed, 1.5)
    }

    function test_each_request_reaches_its_handler_data() {
        return [
            { tag: "media attachment", fields: { attachment_media_kind: "image" },
              act: item => item.attachmentRequested(2),
              calls: [["open_attachment", 2]] },
            { tag: "voice", act: item => item.voiceRequested(2), calls: [["play_voice", 2]] },
            { tag: "call", act: item => item.callRequested(2), calls: [["answer_call", 2]] },
            { tag: "reply jump", act: item => item.replyNavigateRequested(2),
              calls: [["load_reply_target", 2]] },
        ]
    }

    function test_each_request_reaches_its_handler(data) {
        setUp()
        window.voice.player = recordingPlayer()
        if (data.fields !== undefined) {
            show(Timeline.textRows(0, rowCount, data.fields))
            settle()
        }
        backend.clear_calls()
        data.act(row(2))
        compare(backend.calls().map(call => [call.name].concat(call.arguments)), data.calls)
    }

    function test_a_file_attachment_opens_the_save_dialog() {
        setUp()
        show(Timeline.textRows(0, rowCount, { attachment_name: "отчёт.pdf" }))
        settle()
        const saver = MainWindow.popupNamed(window, "attachmentSaver")
        row(3).attachmentRequested(3)
        compare(window.attachmentSaveIndex, 3)
        verify(String(saver.selectedFile).endsWith("/отчёт.pdf"), saver.selectedFile)
        compare(calls("open_attachment"), [])
        saver.close()
    }

    function test_the_speed_request_cycles_the_shared_speed() {
        setUp()
        row(1).voiceSpeedRequested()
        compare(window.voice.speed, 1.5)
        row(4).voiceSpeedRequested()
        compare(window.voice.speed, 2.0)
    }

    function test_a_seek_moves_the_loaded_note() {
        setUp()
        const player = recordingPlayer()
        window.voice.player = player
        player.duration = 2000
        backend.voice_player_index = 1
        row(1).voiceSeekRequested(1, 0.5)
        compare(player.position, 1000)
        row(2).voiceSeekRequested(2, 0.9)
        compare(player.position, 1000)
    }

    function test_a_reply_request_sets_the_reply_and_focuses_the_composer() {
        setUp()
        row(4).replyRequested(4, "Сообщение 4")
        compare(window.replyEventId, Timeline.eventId(4))
        compare(window.replyPreview, "Сообщение 4")
        verify(window.composer.activeFocus)
    }

    // A row's request for its actions opens the one menu for that row below its bubble;
    // closing it by Escape gives the focus back to that row, Reply hands it to the composer.
    function test_a_rows_actions_open_the_menu_and_the_focus_comes_back() {
        setUp()
        const menu = MainWindow.popupNamed(window, "messageActionMenu")
        const bubble = row(3).focusSurface
        row(3).actionsRequested(3, "", bubble)
        tryVerify(() => menu.opened)
        compare(menu.eventId, Timeline.eventId(3))
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu.visible)
        verify(row(3).focusSurface.activeFocus)

        row(1).actionsRequested(1, "", row(1).focusSurface)
        tryVerify(() => menu.opened)
        compare(menu.eventId, Timeline.eventId(1))
        const reply = Actions.item(menu, "Ответить")
        verify(reply !== null && reply.visible)
        reply.triggered()
        tryVerify(() => !menu.visible)
        compare(window.replyEventId, Timeline.eventId(1))
        verify(window.composer.activeFocus)
    }

    function test_answering_a_call_row_resets_the_call_clock_first() {
        setUp()
        window.callSeconds = 42
        let seen = -1
        backend.script_handler("answer_call", () => { seen = window.callSeconds })
        row(3).callRequested(3)
        compare(seen, 0)
        compare(calls("answer_call"), [[3]])
    }

    function test_links_open_only_in_their_checked_form_data() {
        return [
            { tag: "web link", link: "https://example.org", opens: ["https://example.org"] },
            { tag: "padded", link: " https://example.org ", opens: ["https://example.org"] },
            { tag: "non-ASCII host and path", link: "https://пример.рф/путь",
              opens: ["https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C"] },
            { tag: "mail", link: "mailto:ab@example.org", opens: ["mailto:ab@example.org"] },
            { tag: "backslash before @", link: "https://good.example\\@evil.example",
              opens: [] },
            { tag: "host after a user", link: "https://good.example@evil.example", opens: [] },
            { tag: "user and password", link: "https://u:p@example.org", opens: [] },
            { tag: "mail without @", link: "mailto:ab", opens: [] },
            { tag: "script", link: "javascript:alert(1)", opens: [] },
            { tag: "local file", link: "file:///etc/passwd", opens: [] },
            { tag: "control character", link: "https://exa\u0085mple.org", opens: [] },
            { tag: "empty", link: "", opens: [] },
        ]
    }

    function test_links_open_only_in_their_checked_form(data) {
        setUp()
        urlRecorder.clear()
        backend.clear_reads()
        row(0).linkRequested(data.link)
        compare(urlRecorder.opened(), data.opens)
        compare(backend.reads("is_safe_external_link"), 1)
    }

    // The opener refuses what the check refuses, also when the window's check is bypassed.
    function test_the_opener_has_its_own_check() {
        setUp()
        urlRecorder.clear()
        backend.script_result("is_safe_external_link", true)
        for (const link of ["javascript:alert(1)", "https://u:p@example.org", "mailto:ab"])
            row(0).linkRequested(link)
        compare(urlRecorder.opened(), [])
        compare(LinkOpener.open(" https://example.org/a b "), false)
        compare(LinkOpener.open(" https://example.org/ "), true)
        compare(urlRecorder.opened(), ["https://example.org/"])
    }
}
