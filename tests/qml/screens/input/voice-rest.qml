import QtQml
import "Input.js" as Input

// Voice rows at rest: the strips with their waveforms, durations and speed buttons, one with
// its transcript.
QtObject {
    function prepare(backend, window) {
        Input.build(backend, window)
    }
}
