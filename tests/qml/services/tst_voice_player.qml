import QtQuick
import QtTest
import QtMultimedia
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Services.js" as Services

// The window's one voice player over the double and a recording player: what a press on a
// note does, the automatic start, seeking, the shared speed, the volume, and which row shows
// as playing while rows come and go.
ZbTestCase {
    id: testCase
    name: "VoicePlayer"
    when: windowShown

    readonly property string noteA: "file:///cache/media/a.wav"
    readonly property string noteB: "file:///cache/media/b.wav"

    property var window: null
    property var backend: null
    property var player: null

    Component {
        id: playerComponent
        RecordingPlayer {}
    }

    function setUp() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        player = createTemporaryObject(playerComponent, testCase)
        window.voice.player = player
        // Ten rows; the voice notes are at 3 and 5. play_voice marks the note as being fetched.
        Services.showConversation(backend, "chat", Services.rows("e", 10, index => (
            { is_voice: index === 3 || index === 5 })))
        backend.script_handler("play_voice", index => { backend.voice_player_index = index })
        backend.clear_calls()
    }

    function playVoiceCalls() {
        return Services.callsOf(backend, "play_voice")
    }

    // Note A at row 3 fetched and playing.
    function playA() {
        window.voice.toggle(3)
        Services.publishVoice(backend, noteA)
        compare(window.voice.playingAt(3), true)
        player.log = []
        backend.clear_calls()
    }

    function test_toggle_data() {
        return [
            { tag: "loaded and playing", state: MediaPlayer.PlayingState, row: 3,
              actions: ["pause"], fetched: [] },
            { tag: "loaded and paused", state: MediaPlayer.PausedState, row: 3,
              actions: ["play"], fetched: [] },
            { tag: "loaded and stopped", state: MediaPlayer.StoppedState, row: 3,
              actions: ["play"], fetched: [] },
            { tag: "another note", state: MediaPlayer.PlayingState, row: 5,
              actions: ["stop"], fetched: [[5]] },
        ]
    }

    function test_toggle(data) {
        playA()
        player.playbackState = data.state
        window.voice.toggle(data.row)
        compare(player.actions(), data.actions)
        compare(playVoiceCalls(), data.fetched)
    }

    function test_a_note_not_yet_published_is_fetched_again() {
        window.voice.toggle(3)
        // Fetching: the index is set, nothing published yet.
        window.voice.toggle(3)
        compare(player.actions(), ["stop", "stop"])
        compare(playVoiceCalls(), [[3], [3]])
    }

    function test_the_automatic_start_sets_the_rate_before_playing() {
        window.voice.speed = 1.5
        window.voice.toggle(3)
        Services.publishVoice(backend, noteA)
        compare(player.log[player.log.length - 1], { action: "play", source: noteA, rate: 1.5 })
        compare(window.voice.playingAt(3), true)
    }

    function test_sources_that_start_nothing_data() {
        return [
            { tag: "empty", source: "" },
            { tag: "not a file", source: "https://example.invalid/a.wav" },
            { tag: "a marker", source: "marker" },
        ]
    }

    function test_sources_that_start_nothing(data) {
        playA()
        backend.voice_player_source = data.source
        compare(player.actions(), [])
    }

    function test_seek_data() {
        return [
            { tag: "middle", row: 3, duration: 2000, fraction: 0.25, position: 500 },
            { tag: "below the start", row: 3, duration: 2000, fraction: -0.5, position: 0 },
            { tag: "past the end", row: 3, duration: 2000, fraction: 1.5, position: 2000 },
            { tag: "rounded to a millisecond", row: 3, duration: 1001, fraction: 0.3333,
              position: 334 },
            { tag: "another note", row: 5, duration: 2000, fraction: 0.5, position: 700 },
            { tag: "duration unknown", row: 3, duration: 0, fraction: 0.5, position: 700 },
        ]
    }

    function test_seek(data) {
        playA()
        player.duration = data.duration
        player.position = 700
        window.voice.seek(data.row, data.fraction)
        compare(player.position, data.position)
        // A seek neither plays nor pauses.
        compare(player.actions(), [])
        compare(player.playbackState, MediaPlayer.PlayingState)
    }

    function test_progress_belongs_to_the_loaded_row() {
        playA()
        player.duration = 2000
        player.position = 500
        compare(window.voice.progressAt(3), 0.25)
        compare(window.voice.progressAt(5), 0)
        player.duration = 0
        compare(window.voice.progressAt(3), 0)
    }

    function test_speed_cycle_data() {
        return [
            { tag: "from 1.0 three times", start: 1.0, steps: [1.5, 2.0, 1.0] },
            { tag: "from 1.2", start: 1.2, steps: [1.0, 1.5] },
            { tag: "from 1.005", start: 1.005, steps: [1.5] },
            { tag: "from 1.495", start: 1.495, steps: [2.0] },
        ]
    }

    function test_speed_cycle(data) {
        playA()
        window.voice.speed = data.start
        for (const speed of data.steps) {
            window.voice.cycleSpeed()
            compare(window.voice.speed, speed)
            // The playing note changes speed at once, without a restart.
            compare(player.playbackRate, speed)
        }
        compare(player.actions(), [])
    }

    function test_the_next_note_starts_at_the_shared_speed() {
        playA()
        window.voice.cycleSpeed()
        window.voice.toggle(5)
        Services.publishVoice(backend, noteB)
        compare(player.log[player.log.length - 1], { action: "play", source: noteB, rate: 1.5 })
    }

    function test_volume_data() {
        return [
            { tag: "50", percent: 50, volume: 0.5 },
            { tag: "100", percent: 100, volume: 1.0 },
            { tag: "150", percent: 150, volume: 1.0 },
            { tag: "200", percent: 200, volume: 1.0 },
        ]
    }

    function test_volume(data) {
        backend.voice_volume = data.percent
        compare(window.voice.outputVolume, data.volume)
    }

    function test_the_playing_note_keeps_its_row_when_older_rows_arrive() {
        playA()
        const current = Services.rows("e", 10, index => ({ is_voice: index === 3 }))
        backend.script_messages(Services.rows("old", 50).concat(current), 60)
        backend.reload()
        compare(window.voice.playingAt(3), false)
        compare(window.voice.playingAt(53), true)
        window.voice.toggle(53)
        compare(player.actions(), ["pause"])
        compare(playVoiceCalls(), [])
    }

    function test_no_row_plays_in_another_conversation() {
        playA()
        Services.showConversation(backend, "other", Services.rows("o", 10))
        for (let index = 0; index < backend.message_count; ++index)
            compare(window.voice.playingAt(index), false, "row " + index)
        // The note itself plays on: selecting a conversation stops nothing.
        compare(player.playbackState, MediaPlayer.PlayingState)
    }

    function test_a_failed_fetch_leaves_no_row_playing() {
        playA()
        window.voice.toggle(5)
        backend.voice_player_index = -1
        for (let index = 0; index < backend.message_count; ++index)
            compare(window.voice.playingAt(index), false, "row " + index)
    }

    function test_a_note_asked_for_again_plays_after_another_failed() {
        playA()
        window.voice.toggle(5)
        backend.voice_player_index = -1
        window.voice.toggle(3)
        Services.publishVoice(backend, noteA)
        compare(player.actions(), ["stop", "stop", "play"])
        compare(player.log[2].source, noteA)
        compare(window.voice.playingAt(3), true)
    }
}
