import QtQuick
import QtMultimedia
import QtTest
import "../../support"
import "../../support/MainWindow.js" as MainWindow

// The window's own player, not a stand-in: a cached voice note, a generated tone, plays on the
// default audio output from its start to its end at the note's volume and speed.
ZbTestCase {
    id: testCase
    name: "VoiceOutput"
    width: 400
    height: 400
    when: windowShown

    readonly property int toneMs: 600

    property var window: null

    MediaDevices {
        id: devices
    }

    function ok(error) {
        compare(error, "", error)
    }

    function cleanup() {
        if (window !== null)
            window.destroy()
        window = null
        wait(0)
    }

    function test_a_cached_note_plays_to_its_end_on_the_default_output() {
        if (devices.audioOutputs.length === 0)
            skip("no audio output: the window's player cannot play here")
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
        ok(fixture.seed_conversation("Борис", 0))
        ok(fixture.seed_received_voice(toneMs, [4, 8, 12]))
        ok(fixture.cache_last_voice(fixture.tone_wav(toneMs)))
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        const backend = MainWindow.backendOf(window)
        tryCompare(backend, "message_count", 1, 20000)

        window.voice.toggle(0)
        tryVerify(() => window.voice.player !== null
                  && window.voice.player.playbackState === MediaPlayer.PlayingState, 20000,
                  "the note starts")
        const player = window.voice.player
        verify(String(player.source).startsWith("file:"), player.source)
        compare(window.voice.playingAt(0), true)
        compare(player.playbackRate, 1.0)
        compare(player.audioOutput.volume, 1.0)
        compare(player.audioOutput.device, devices.defaultAudioOutput)
        tryVerify(() => Math.abs(player.duration - toneMs) <= 30, 5000,
                  "the tone's length is known")

        tryCompare(player, "mediaStatus", MediaPlayer.EndOfMedia, 10000)
        compare(player.error, MediaPlayer.NoError, player.errorString)
        compare(player.playbackState, MediaPlayer.StoppedState)
        compare(window.voice.playingAt(0), false)
    }
}
