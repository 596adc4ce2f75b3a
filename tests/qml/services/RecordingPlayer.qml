import QtQuick
import QtMultimedia

// A media player that plays nothing: it keeps the state, position and rate a real player
// would show and writes every play, pause and stop to its log with the source and rate it
// had at that moment.
QtObject {
    property int playbackState: MediaPlayer.StoppedState
    property int position: 0
    property int duration: 0
    property real playbackRate: 1.0
    property url source: ""
    property var log: []

    function write(entry) {
        log = log.concat([entry])
    }

    function play() {
        write({ action: "play", source: String(source), rate: playbackRate })
        playbackState = MediaPlayer.PlayingState
    }

    function pause() {
        write({ action: "pause" })
        playbackState = MediaPlayer.PausedState
    }

    function stop() {
        write({ action: "stop" })
        playbackState = MediaPlayer.StoppedState
        position = 0
    }

    function actions() {
        return log.map(entry => entry.action)
    }
}
