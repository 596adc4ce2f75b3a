import QtQuick
import QtMultimedia

// Voice playback through the window's one player, with the speed every note shares. The player
// is made on first use, so a window that plays nothing opens no sound device; tests put a
// recording stand-in there first. Rows are named by their index in the backend's list, whose
// note the backend loads and publishes.
QtObject {
    id: voice

    required property var backend

    // The player, null until a note is first played.
    property var player: null
    property real speed: 1.0
    readonly property real outputVolume: Math.min(1.0, backend.voice_volume / 100.0)
    readonly property var speeds: [1.0, 1.5, 2.0]

    function madePlayer() {
        if (player === null)
            player = playerComponent.createObject(voice)
        return player
    }

    function playingAt(index) {
        return backend.voice_player_index === index && player !== null
               && player.playbackState === MediaPlayer.PlayingState
    }

    function progressAt(index) {
        return backend.voice_player_index === index && player !== null
               && player.duration > 0 ? player.position / player.duration : 0
    }

    // Pauses or resumes the loaded note; any other note stops the player and is fetched.
    function toggle(index) {
        const playing = madePlayer()
        if (backend.voice_player_index === index && backend.voice_player_source.length > 0) {
            if (playing.playbackState === MediaPlayer.PlayingState)
                playing.pause()
            else
                playing.play()
            return
        }
        playing.stop()
        backend.play_voice(index)
    }

    // A published note starts at the shared speed. The backend publishes "" before a note whose
    // address equals the last one, so a note asked for again starts on the second change. Only
    // a local file plays: the notes are decrypted into the media cache, never streamed.
    function startPublished() {
        const source = backend.voice_player_source
        if (!source.startsWith("file:"))
            return
        const playing = madePlayer()
        playing.source = source
        playing.playbackRate = speed
        playing.play()
    }

    function seek(index, fraction) {
        if (backend.voice_player_index !== index || player === null || !(player.duration > 0))
            return
        const clamped = Math.min(1, Math.max(0, fraction))
        player.position = Math.round(clamped * player.duration)
    }

    // The next of the speeds for every note; a note that plays changes speed at once.
    function cycleSpeed() {
        const current = speeds.findIndex(each => Math.abs(each - speed) < 0.01)
        speed = current < 0 ? speeds[0] : speeds[(current + 1) % speeds.length]
        if (player !== null)
            player.playbackRate = speed
    }

    readonly property Component playerComponent: Component {
        MediaPlayer {
            audioOutput: AudioOutput {
                volume: voice.outputVolume
            }
        }
    }

    readonly property Connections published: Connections {
        target: voice.backend

        function onVoice_player_sourceChanged() {
            voice.startPublished()
        }
    }
}
